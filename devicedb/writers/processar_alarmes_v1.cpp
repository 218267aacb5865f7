/*
 * Queues single events and stores them in batches from a worker pass. The hand-off methods fill
 * input_ under SecaoCritica, and Processar swaps that queue into a local one, so the database work
 * runs without holding the lock. Bind fills one prepared insert per event, the commit lambda
 * tracks up to which event the rows are durable, and Requeue returns the rest when a pass breaks
 * off. Step records what is about to run, so it must come before the call it describes: the log
 * lines of a failure take their place from it.
 */
#include "devicedb/writers/processar_alarmes_v1.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/config/common_functions.h"
#include "common/db/funcoes_comuns_db.h"
#include "devicedb/writers/alarm_writers.h"
#include "platform/firebird/error.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;

// CODIGO, MOTORISTA, HODOMETRO and HORIMETRO are sent as null: the key comes from the database.
const char* const kSqlInsertEvent =
    "INSERT INTO ALARMES_TEMPOREAL (CODIGO, IDENTIFICADOR_TECNOLOGIA, IDENTIFICADOR_EVENTO,"
    " IDENTIFICADOR_DISPOSITIVO, NUMERO_SERIE, DATAHORA, LONGITUDE, LATITUDE, VELOCIDADE,"
    " SINALGPS, DIRECAO, INFORMACAO_ADICIONAL, MOTORISTA, HODOMETRO, HORIMETRO) VALUES (:CODIGO,"
    " :IDENTIFICADOR_TECNOLOGIA, :IDENTIFICADOR_EVENTO, :IDENTIFICADOR_DISPOSITIVO, :NUMERO_SERIE,"
    " :DATAHORA, :LONGITUDE, :LATITUDE, :VELOCIDADE, :SINALGPS, :DIRECAO, :INFORMACAO_ADICIONAL,"
    " :MOTORISTA, :HODOMETRO, :HORIMETRO)";

std::string Describe(const TProcessarAlarmes::TEventosRecebidos& event) {
  return fmt::format("[{}] evento {} tecnologia {} dispositivo {} de {}", event.NumeroSerie,
                     event.IdentificadorEvento, event.Tecnologia, event.IdentificadorDispositivo,
                     common::DateTimeToStrSec(event.DataHora));
}

}  // namespace

TProcessarAlarmes::TProcessarAlarmes(WorkerEnvironment environment, NewAlarms new_alarms)
    : TProcessar(std::move(environment), "TProcessarAlarmes"), new_alarms_(std::move(new_alarms)) {}

// The worker is stopped and joined first, because its passes use members that are destroyed after
// this body. Events still queued by then are only counted in the log, not stored.
TProcessarAlarmes::~TProcessarAlarmes() {
  Finalizar();
  Join();
  std::lock_guard lock(SecaoCritica);
  if (!input_.empty())
    Log().AdicionarFmt(false, TLogLevel::stError, "{} eventos descartados no encerramento",
                       input_.size());
}

void TProcessarAlarmes::AddRequestItem(RequestItem item) {
  // The cast gives null both for an absent record and for one of another type, so either case ends
  // in the same log line and nothing is queued.
  const auto* position = dynamic_cast<const TLocalizacaoAVLS*>(item.Record("Posicao"));
  if (position == nullptr) {
    Log().AdicionarFmt(false, TLogLevel::stError,
                       "InserirEvento de {} sem posição: evento {} de {} descartado", item.sender,
                       item.Text("IdentificadorEvento"), item.Text("NumeroSerie"));
    return;
  }
  InserirEvento(item.Text("NumeroSerie"), item.Text("Tecnologia"),
                item.Text("IdentificadorDispositivo"), item.Text("IdentificadorEvento"), *position,
                item.Text("InformacaoAdicional"));
}

void TProcessarAlarmes::InserirEvento(const std::string& NumeroSerie,
                                      const std::string& Tecnologia,
                                      const std::string& IdentificadorDispositivo,
                                      const std::string& IdentificadorEvento,
                                      const TLocalizacaoAVLS& Posicao,
                                      const std::string& InformacaoAdicional) {
  // The event is built before the lock is taken, so callers block the worker only for the push and
  // the new count.
  TEventosRecebidos event;
  event.NumeroSerie = NumeroSerie;
  event.Tecnologia = Tecnologia;
  event.IdentificadorDispositivo = IdentificadorDispositivo;
  event.IdentificadorEvento = IdentificadorEvento;
  event.DataHora = Posicao.DataHora;
  event.Direcao = Posicao.Direcao;
  event.Latitude = Posicao.Latitude;
  event.Longitude = Posicao.Longitude;
  event.Velocidade = Posicao.Velocidade;
  event.SinalGPS = Posicao.SinalGPS;
  event.InformacaoAdicional = InformacaoAdicional;
  {
    std::lock_guard lock(SecaoCritica);
    input_.push_back(std::move(event));
    TotalEspera = static_cast<int32_t>(input_.size());
  }
  StartOneSecondPasses(*this);
}

std::size_t TProcessarAlarmes::PendingEvents() {
  std::lock_guard lock(SecaoCritica);
  return input_.size();
}

void TProcessarAlarmes::InicializarVariaveis() {
  TProcessar::InicializarVariaveis();
  SetParametrosConexao(transaction_);
}

void TProcessarAlarmes::FreeResources() {
  // The insert was prepared on transaction_, so it has to go before the transaction is rolled back
  // and destroyed.
  insert_.reset();
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

void TProcessarAlarmes::Step(const char* text) {
  step_.assign(text);
  if (LogsAt(TLogLevel::stDebug))
    Log().Adicionar("TProcessarAlarmes.Processar - " + step_, false, TLogLevel::stDebug);
}

void TProcessarAlarmes::Bind(const TEventosRecebidos& event) {
  fb::Query& insert = *insert_;
  // The one statement serves all events, so the values of the previous event are cleared before
  // the new ones are set.
  insert.ClearParams();
  insert.ParamByName("CODIGO").SetNull();
  insert.ParamByName("MOTORISTA").SetNull();
  insert.ParamByName("HODOMETRO").SetNull();
  insert.ParamByName("HORIMETRO").SetNull();
  insert.ParamByName("DATAHORA").SetDateTime(event.DataHora);
  insert.ParamByName("DIRECAO").SetInteger(event.Direcao);
  insert.ParamByName("IDENTIFICADOR_TECNOLOGIA").SetString(event.Tecnologia);
  insert.ParamByName("IDENTIFICADOR_EVENTO").SetString(event.IdentificadorEvento);
  insert.ParamByName("IDENTIFICADOR_DISPOSITIVO").SetString(event.IdentificadorDispositivo);
  insert.ParamByName("NUMERO_SERIE").SetString(event.NumeroSerie);
  insert.ParamByName("LONGITUDE").SetInteger(event.Longitude);
  insert.ParamByName("LATITUDE").SetInteger(event.Latitude);
  insert.ParamByName("VELOCIDADE").SetInteger(event.Velocidade);
  insert.ParamByName("SINALGPS").SetInteger(event.SinalGPS);
  // An empty text is stored as null, so the column does not tell an empty text from a missing one.
  if (event.InformacaoAdicional.empty())
    insert.ParamByName("INFORMACAO_ADICIONAL").SetNull();
  else
    insert.ParamByName("INFORMACAO_ADICIONAL").SetString(event.InformacaoAdicional);
}

void TProcessarAlarmes::Requeue(std::deque<TEventosRecebidos>& events,
                                const std::deque<bool>& dropped, std::size_t first,
                                bool count_attempt) {
  std::vector<TEventosRecebidos> back;
  for (std::size_t i = first; i < events.size(); ++i) {
    if (dropped[i]) continue;
    TEventosRecebidos& event = events[i];
    // The count travels with the event through the queue: the first and second failure put it back
    // with 1 and 2, the third makes it 3 and drops it. With count_attempt false the count stays as
    // it was.
    if (count_attempt && ++event.failed_commits >= kMaxCommitAttempts) {
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "Evento descartado após {} falhas de commit: {}", event.failed_commits,
                         Describe(event));
      continue;
    }
    back.push_back(std::move(event));
  }
  if (back.empty()) return;
  Log().AdicionarFmt(false, TLogLevel::stError, "{} eventos voltam à fila", back.size());
  std::lock_guard lock(SecaoCritica);
  // Inserting the whole block at the front keeps the old order and places it before events that
  // arrived during the pass.
  input_.insert(input_.begin(), std::make_move_iterator(back.begin()),
                std::make_move_iterator(back.end()));
  TotalEspera = static_cast<int32_t>(input_.size());
}

void TProcessarAlarmes::Processar() {
  std::deque<TEventosRecebidos> events;
  {
    std::lock_guard lock(SecaoCritica);
    events.swap(input_);
    TotalEspera = 0;
  }
  if (events.empty()) {
    ++passes_;
    return;
  }

  const std::size_t count = events.size();
  std::deque<bool> dropped(count, false);
  std::size_t uncommitted_from = 0;  // the first event whose row is not committed yet
  bool executed_since_commit = false;
  bool committed_any = false;
  bool failed = false;
  // Moves the restart point only after the commit has returned. If the commit throws,
  // uncommitted_from still names the first event of the failed batch, and Requeue starts there.
  auto commit = [&](std::size_t next, bool retain) {
    if (retain)
      transaction_->CommitRetaining();
    else if (transaction_->InTransaction())
      transaction_->Commit();
    // Set only when an insert succeeded since the last commit, so a pass whose events were all
    // refused commits nothing of note and does not call new_alarms_.
    committed_any = committed_any || executed_since_commit;
    executed_since_commit = false;
    uncommitted_from = next;
  };
  try {
    Step("Abrindo Transação");
    // Transaction and insert are created when absent and kept between passes, so a pass normally
    // reuses the prepared statement.
    if (!transaction_) SetParametrosConexao(transaction_);
    if (!transaction_->InTransaction()) AbrirTransacao(*transaction_);
    Step("CriarComando");
    if (!insert_) SetParametrosConsulta(insert_, *transaction_, kSqlInsertEvent);
    for (std::size_t i = 0; i < count; ++i) {
      TotalExecutando = static_cast<int32_t>(count - i);
      const TEventosRecebidos& event = events[i];
      try {
        Step("Parametrizar");
        Bind(event);
        Step("ExecutarComando");
        insert_->ExecQuery();
        executed_since_commit = true;
      } catch (const std::exception& e) {
        // Without the connection or the transaction the uncommitted rows are gone too.
        if (fb::ClassifyError(e) == fb::ErrorKind::LostConnection ||
            !transaction_->InTransaction())
          throw;
        // A refused insert undoes only itself: the rows before it stay in the transaction.
        LogWriterFailure(Log(), Environment().main_log, e, "TProcessarAlarmes." + step_);
        Log().AdicionarFmt(false, TLogLevel::stError, "Evento descartado: {}", Describe(event));
        // The mark keeps a refused event from returning to the queue if a later commit of the same
        // batch fails.
        dropped[i] = true;
      }
      // With 1200 events the commits fall after index 500 (501 events), after index 1000 (500
      // more) and at the end (199). A failure at index 700 therefore sends back the events from
      // 501 on. A refused event at such an index still reaches this test.
      if (i > 0 && i % kCommitEvery == 0) {
        Step("CommitRetaining");
        commit(i + 1, true);
      }
    }
    Step("Commit");
    commit(count, false);
  } catch (const std::exception& e) {
    failed = true;
    LogWriterFailure(Log(), Environment().main_log, e, "TProcessarAlarmes." + step_);
    common::ReverterTransacao(transaction_.get());
    Requeue(events, dropped, uncommitted_from,
            fb::ClassifyError(e) != fb::ErrorKind::LostConnection);
  }
  TotalExecutando = 0;
  // Assigned directly, so this step is named in later error lines but writes no debug line of its
  // own.
  step_ = "Liberar CommandInserirEvento";
  if (insert_) LimparConsulta(insert_.get());
  if (committed_any) {
    Step("ProcessarAlarmesNovos");
    if (new_alarms_) new_alarms_();
  }
  // After a failure the returned events wait for the next regular pass; running at once would
  // repeat the failing work without a pause.
  if (!failed) RunNextPassAtOnceIf(PendingEvents() > 0);
  ++passes_;
}

}  // namespace quorvel::devicedb
