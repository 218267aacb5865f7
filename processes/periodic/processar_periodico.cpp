/*
 * Moves pending tracking points from the buffer into RASTREAMENTO_PERIODICO and passes them on to
 * the sectors, report and alarms callbacks. Execute loops on the worker thread: Pass fills a batch
 * from the waiting list, then from ReadBuffer, and Write stores it and deletes the buffer rows.
 * When no read is due and nothing waits, ApagarPeriodicos uses the time to purge expired records
 * vehicle by vehicle. held_ and ListaEmEspera are changed under SecaoCritica: a code stays in
 * held_ from reading until Write is done with its batch or the pass fails.
 */
#include "processes/periodic/processar_periodico.h"

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "common/worker/worker_summary.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::processes {
namespace {

using common::TLogLevel;
using platform::TDateTime;
using platform::firebird::Field;
using platform::firebird::Query;

constexpr const char* kBuffer =
    "SELECT CODIGO, INSERIR_PERIODICO, CODIGOULTIMOPERIODICO, CODIGOVEICULO, CODIGODISPOSITIVO, "
    "DATAHORA, DATAHORA_GMT, LONGITUDE, LATITUDE, NUMERO_SERIE, PLACA, SINALGPS, SINALCELULAR, "
    "VELOCIDADE, HODOMETRO, HODOMETRO_SOBRA, HORIMETRO, PARADO, DIRECAO, TIPO "
    "FROM RASTREAMENTO_PERIODICO_PENDENTE ORDER BY CODIGO";
// Removes the given row and the vehicle's lower codes as well, so points must be written in
// ascending order: storing row 12 before row 10 of one vehicle would delete 10 while it is still
// unwritten.
constexpr const char* kDelete =
    "DELETE FROM RASTREAMENTO_PERIODICO_TEMP WHERE CODIGOVEICULO = :CODIGOVEICULO "
    "AND CODIGO <= :CODIGO";
constexpr const char* kUpdate =
    "UPDATE RASTREAMENTO_PERIODICO SET CODIGOVEICULO = :CODIGOVEICULO, CODIGODISPOSITIVO = "
    ":CODIGODISPOSITIVO, DATAHORA = :DATAHORA, DATAHORA_GMT = :DATAHORA_GMT, LONGITUDE = "
    ":LONGITUDE, LATITUDE = :LATITUDE, VELOCIDADE = :VELOCIDADE, SINALCELULAR = :SINALCELULAR, "
    "SINALGPS = :SINALGPS, PARADO = :PARADO, DIRECAO = :DIRECAO, HODOMETRO = :HODOMETRO, "
    "HODOMETRO_SOBRA = :HODOMETRO_SOBRA, HORIMETRO = :HORIMETRO, TIPO = :TIPO WHERE CODIGO = :CODIGO";
constexpr const char* kInsert =
    "INSERT INTO RASTREAMENTO_PERIODICO (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, DATAHORA_GMT, "
    "LONGITUDE, LATITUDE, SINALGPS, SINALCELULAR, VELOCIDADE, HODOMETRO, HODOMETRO_SOBRA, "
    "HORIMETRO, PARADO, DIRECAO, UF, CIDADE, BAIRRO, ENDERECO, TIPO) VALUES (:CODIGOVEICULO, "
    ":CODIGODISPOSITIVO, :DATAHORA, :DATAHORA_GMT, :LONGITUDE, :LATITUDE, :SINALGPS, "
    ":SINALCELULAR, :VELOCIDADE, :HODOMETRO, :HODOMETRO_SOBRA, :HORIMETRO, :PARADO, :DIRECAO, "
    ":UF, :CIDADE, :BAIRRO, :ENDERECO, :TIPO)";
constexpr const char* kPurge = "SELECT TOTAL_REMOVIDOS FROM APAGAR_PERIODICOS_VENCIDOS(:CODIGOVEICULO)";

// Null columns read as 0, so a missing CODIGOULTIMOPERIODICO looks like "no earlier record" and
// leads Write to insert.
int Int(const Field& f) { return f.IsNull() ? 0 : f.AsInteger(); }
TDateTime Date(const Field& f) { return f.IsNull() ? TDateTime() : f.AsDateTime(); }

void SetPosition(Query& q, const TPontoPeriodico& p) {
  q.ParamByName("CODIGOVEICULO").SetInteger(p.CodigoVeiculo);
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(p.CodigoAVL);
  q.ParamByName("DATAHORA").SetDateTime(p.DataHora);
  q.ParamByName("DATAHORA_GMT").SetDateTime(p.DataHoraGMT);
  q.ParamByName("LONGITUDE").SetInteger(p.Longitude);
  q.ParamByName("LATITUDE").SetInteger(p.Latitude);
  q.ParamByName("SINALGPS").SetInteger(p.SinalGPS);
  q.ParamByName("SINALCELULAR").SetInteger(p.SinalCelular);
  q.ParamByName("VELOCIDADE").SetInteger(p.Velocidade);
  q.ParamByName("HODOMETRO").SetInteger(static_cast<int32_t>(std::lround(p.Hodometro)));
  q.ParamByName("HODOMETRO_SOBRA").SetInteger(static_cast<int16_t>(p.HodometroSobra));
  q.ParamByName("HORIMETRO").SetInteger(p.Horimetro);
  q.ParamByName("PARADO").SetString(p.Parado);
  q.ParamByName("DIRECAO").SetInteger(p.Direcao);
  q.ParamByName("TIPO").SetString(p.Tipo);
}

}  // namespace

std::string TAgendaApagarPeriodico::ProximaAtualizacaoStr() const {
  const auto p = fProximaAtualizacao.ToParts();
  return fmt::format("{:02d}.{:02d} {:02d}:{:02d}:{:02d}", p.day, p.month, p.hour, p.minute,
                     p.second);
}

// TDateTime counts days, hence the division by the 1440 minutes of one. With 60 minutes, the
// default generator adds 0 to 59, so the purge falls 60 to 119 minutes ahead and vehicles added
// together spread out. Zero minutes skips the draw, where that generator would divide by zero, and
// makes the purge due at once.
void TAgendaApagarPeriodico::AgendarProximaAtualizacao(TDateTime agora, int minutos,
                                                       const std::function<int(int)>& random) {
  const int extra = minutos > 0 ? random(minutos) : 0;
  fProximaAtualizacao = TDateTime(agora.Value() + (minutos + extra) / 1440.0);
}

// The base class is built first, from `wiring` while it still holds its values; after the move,
// members must read wiring_ instead. The log pointer must be set.
TProcessarPeriodico::TProcessarPeriodico(Wiring wiring)
    : TProcessar("TProcessarPeriodico", *wiring.log,
                 wiring.clock ? *wiring.clock : platform::RealClock()),
      wiring_(std::move(wiring)),
      clock_(wiring_.clock ? *wiring_.clock : platform::RealClock()),
      log_(*wiring_.log) {
  if (!wiring_.random) {
    auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
    wiring_.random = [engine](int n) { return static_cast<int>((*engine)() % n); };
  }
  fProximaLimpezaPeriodicos = Agora();
  fUltimoReinicioLista = TDateTime(Agora().Value() + 1.0 / 24);
}

TProcessarPeriodico::~TProcessarPeriodico() {
  StopThread();
  log_.Adicionar("* * * * * DESTROY", false, TLogLevel::stDebug);
}

TDateTime TProcessarPeriodico::Agora() const { return TDateTime::FromLocal(clock_.Now()); }

void TProcessarPeriodico::BodyEnded() {
  if (wiring_.end_notice) wiring_.end_notice();
}

void TProcessarPeriodico::Finalizar() {
  if (Thread().StopRequested()) return;
  log_.Adicionar("* * * * FINALIZAR!!!!", true, TLogLevel::stDebug);
  Thread().RequestStop();
}

std::string TProcessarPeriodico::Resumo() const {
  return common::ResumoWorker("TProcessarPeriodico", executando_.load(),
                              static_cast<int>(EmEspera()));
}

std::size_t TProcessarPeriodico::EmEspera() const {
  std::lock_guard lock(SecaoCritica);
  return ListaEmEspera.size();
}

std::optional<TDateTime> TProcessarPeriodico::ProximaLimpeza(const std::string& serie) const {
  const auto it = agenda_.find(serie);
  if (it == agenda_.end()) return std::nullopt;
  return it->second.ProximaAtualizacao();
}

// Tells whether the buffer may be read. No earlier check, or one reset by a failure, means at
// once; a setting of 0 or a backlog means after more than 15 seconds; otherwise the configured
// minutes must have passed.
bool TProcessarPeriodico::LeituraDevida() const {
  if (!FUltimaVerificacao) return true;
  const auto since = clock_.SteadyNow() - *FUltimaVerificacao;
  const int minutes = wiring_.settings().TempoMaximoEsperaPeriodico;
  if (minutes == 0 || backlog_) return since > std::chrono::seconds(15);
  return since >= std::chrono::minutes(minutes);
}

void TProcessarPeriodico::Connect() {
  if (!FConexao) InicializarVariaveisBD();
}

// One turn per wake: a purge turn if there is nothing to do, else a Pass, whose result is the next
// wait. Pass and ApagarPeriodicos catch the errors of their database work; an exception that
// arrives here ends the loop.
void TProcessarPeriodico::Execute() {
  try {
    int wait_ms = 10;
    while (!Thread().StopRequested()) {
      Thread().SetInterval(wait_ms);
      Thread().Wait();
      if (Thread().StopRequested()) break;
      if (!LeituraDevida() && EmEspera() == 0) {
        ApagarPeriodicos();
        wait_ms = 1000;
        continue;
      }
      wait_ms = Pass();
    }
  } catch (const std::exception& e) {
    common::ReverterTransacao(FConexao.get());
    log_.AdicionarErroCritico(e, "ProcessarPeriodico.Execute", false);
  }
  EsvaziarAgenda();
  log_.Adicionar("Fechar ProcessarPeriodico.Execute", false, TLogLevel::stDebug);
}

void TProcessarPeriodico::ReadBuffer(std::vector<Pending>& batch, int batch_size) {
  const auto started = clock_.SteadyNow();
  FUltimaVerificacao = started;
  if (!FConexao->InTransaction()) FConexao->Start();
  Query q(FIBDataBase.get(), FConexao.get(), kBuffer);
  q.ExecQuery();
  int rows = 0, skipped = 0;
  // Rows are gathered here first, so the lock is not held while the database is read.
  std::vector<Pending> read;
  for (; !q.Eof() && !Thread().StopRequested(); q.Next()) {
    ++rows;
    Pending p;
    p.codigo = q.FieldByName("CODIGO").AsInt64();
    auto& t = p.ponto;
    t.CodigoVeiculo = Int(q.FieldByName("CODIGOVEICULO"));
    t.CodigoAVL = Int(q.FieldByName("CODIGODISPOSITIVO"));
    t.DataHora = Date(q.FieldByName("DATAHORA"));
    t.DataHoraGMT = Date(q.FieldByName("DATAHORA_GMT"));
    t.Identificador = fmt::format("{}_{}", t.CodigoVeiculo, t.CodigoAVL);
    t.Latitude = Int(q.FieldByName("LATITUDE"));
    t.Longitude = Int(q.FieldByName("LONGITUDE"));
    t.NumeroSerie = q.FieldByName("NUMERO_SERIE").AsString();
    t.Placa = q.FieldByName("PLACA").AsString();
    t.SinalCelular = Int(q.FieldByName("SINALCELULAR"));
    t.SinalGPS = Int(q.FieldByName("SINALGPS"));
    t.Velocidade = Int(q.FieldByName("VELOCIDADE"));
    t.Hodometro = Int(q.FieldByName("HODOMETRO"));
    t.HodometroSobra = Int(q.FieldByName("HODOMETRO_SOBRA"));
    t.Horimetro = Int(q.FieldByName("HORIMETRO"));
    t.Parado = q.FieldByName("PARADO").AsString();
    t.Direcao = Int(q.FieldByName("DIRECAO"));
    t.Tipo = q.FieldByName("TIPO").AsString();
    t.InserirPeriodico = q.FieldByName("INSERIR_PERIODICO").AsString();
    t.CodigoUltimoPeriodico = Int(q.FieldByName("CODIGOULTIMOPERIODICO"));
    read.push_back(std::move(p));
  }
  q.Close();
  FConexao->Commit();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - started)
                      .count();
  log_.Adicionar(fmt::format("Encontrado {:04d} Periódicos em {:02d}m:{:02d}s.{:03d}", rows,
                             ms / 60000, (ms / 1000) % 60, ms % 1000),
                 false, TLogLevel::stWarning);
  // More rows than one batch holds: LeituraDevida then uses its 15-second limit instead of the
  // configured minutes.
  backlog_ = rows > batch_size;
  FUltimaVerificacao = clock_.SteadyNow();
  std::lock_guard lock(SecaoCritica);
  for (auto& p : read) {
    // Still held from an earlier read: it is in this batch or waiting already.
    if (!held_.insert(p.codigo).second) {
      ++skipped;
      continue;
    }
    // The batch may come with points from the waiting list. With a batch size of 100, 30 already
    // in it and 250 new rows, 70 go into the batch and 180 wait.
    if (static_cast<int>(batch.size()) < batch_size)
      batch.push_back(std::move(p));
    else
      ListaEmEspera.push_back(std::move(p));
  }
  if (skipped > 0)
    log_.Adicionar(fmt::format("{} Periódicos já em processamento ignorados", skipped), false,
                   TLogLevel::stDebug);
}

void TProcessarPeriodico::AdicionarVeiculoLista(const TPontoPeriodico& ponto) {
  // A vehicle already in the agenda keeps its time; rescheduling at each point would push the
  // purge of a busy vehicle ever further ahead.
  if (agenda_.count(ponto.NumeroSerie)) return;
  auto [it, added] = agenda_.emplace(ponto.NumeroSerie, TAgendaApagarPeriodico(ponto.CodigoVeiculo));
  it->second.AgendarProximaAtualizacao(
      Agora(), wiring_.settings().TempoMinimoEsperaLimpezaPeriodico, wiring_.random);
  log_.Adicionar(fmt::format(" -> Adicionar veículo [{}] e Agendar Limpeza Periódico para {}",
                             ponto.NumeroSerie, it->second.ProximaAtualizacaoStr()),
                 false, TLogLevel::stWarning);
}

// Stores the batch and deletes its buffer rows in the same transactions, so after a rollback a
// point is either still in the buffer or fully stored. A stop request ends the loop between points
// and what was done is committed.
void TProcessarPeriodico::Write(const std::vector<Pending>& batch) {
  Query insert(FIBDataBase.get(), FConexao.get(), kInsert);
  Query update(FIBDataBase.get(), FConexao.get(), kUpdate);
  Query remove(FIBDataBase.get(), FConexao.get(), kDelete);
  int64_t inserted = 0, updated = 0, deleted = 0;
  for (std::size_t i = 0; i < batch.size() && !Thread().StopRequested(); ++i) {
    const auto& [codigo, p] = batch[i];
    if (!FConexao->InTransaction()) FConexao->Start();
    executando_ = static_cast<int>(batch.size() - i);
    AdicionarVeiculoLista(p);
    // A point that has no earlier record is inserted even if marked "F", because there would be no
    // row to update.
    if (p.InserirPeriodico == "T" || p.CodigoUltimoPeriodico == 0) {
      SetPosition(insert, p);
      insert.ParamByName("UF").SetString("");
      insert.ParamByName("CIDADE").SetString("");
      insert.ParamByName("BAIRRO").SetNull();
      insert.ParamByName("ENDERECO").SetString("");
      insert.ExecQuery();
      inserted += insert.RowsAffected();
    } else if (p.InserirPeriodico == "F") {
      SetPosition(update, p);
      update.ParamByName("CODIGO").SetInteger(p.CodigoUltimoPeriodico);
      update.ExecQuery();
      updated += update.RowsAffected();
    }
    remove.ParamByName("CODIGO").SetInt64(codigo);
    remove.ParamByName("CODIGOVEICULO").SetInteger(p.CodigoVeiculo);
    remove.ExecQuery();
    deleted += remove.RowsAffected();
    // Keeps transactions short: 1200 points are committed after 500, after 1000 and, by the commit
    // below the loop, at the end.
    if ((i + 1) % 500 == 0) FConexao->Commit();
  }
  if (FConexao->InTransaction()) FConexao->Commit();
  {
    // Released after the commit: the written rows are gone from the buffer by then, so the next
    // read does not meet them.
    std::lock_guard lock(SecaoCritica);
    for (const auto& p : batch) held_.erase(p.codigo);
  }
  log_.Adicionar(fmt::format("Foram inseridos {:02d}, atualizados {:02d} e {:02d} deletados de "
                             "periodicos temp",
                             inserted, updated, deleted),
                 true, TLogLevel::stDebug);
}

ListaPontoPeriodico TProcessarPeriodico::AsList(const std::vector<Pending>& batch) {
  ListaPontoPeriodico list;
  for (const auto& p : batch) list.Add() = p.ponto;
  return list;
}

int TProcessarPeriodico::Pass() {
  const PeriodicSettings settings = wiring_.settings();
  // At least 1, since a batch size of 0 would never take a point.
  const int batch_size = std::max(1, settings.MaxPeriodicosProcessados);
  std::vector<Pending> batch;
  std::string step = "Copiar Lista em Espera";
  try {
    Connect();
    {
      std::lock_guard lock(SecaoCritica);
      // Points waiting from an earlier read go first, which keeps the ascending codes that kDelete
      // relies on.
      while (static_cast<int>(batch.size()) < batch_size && !ListaEmEspera.empty()) {
        batch.push_back(std::move(ListaEmEspera.front()));
        ListaEmEspera.pop_front();
      }
    }
    if (static_cast<int>(batch.size()) < batch_size && LeituraDevida()) {
      step = "Ler Buffer";
      ReadBuffer(batch, batch_size);
    }
    log_.Adicionar(fmt::format("Total Periódicos Lidos: {} | Total para Executar: {}",
                               batch.size(), EmEspera()),
                   true, TLogLevel::stDebug);
    if (!batch.empty()) {
      log_.Adicionar(fmt::format("Atualizando {} periodicos", batch.size()), true,
                     TLogLevel::stDebug);
      const ListaPontoPeriodico list = AsList(batch);
      if (wiring_.sectors && settings.Setores) {
        // A failure in the sectors is logged and goes no further, so the points are still written
        // and passed to the other callbacks.
        try {
          if (wiring_.main_log)
            wiring_.main_log->Adicionar(
                fmt::format("Adicionando {} periodicos em Setores", batch.size()), false,
                TLogLevel::stDebug);
          wiring_.sectors(list);
        } catch (const std::exception& e) {
          log_.AdicionarErroCritico(e, "Inserção de Periodicos nos setores", false);
        }
      }
      step = "Gravar Periódicos";
      // Comes before the two callbacks below, which are not called if writing throws.
      Write(batch);
      step = "Enviar Periódicos";
      log_.Adicionar(fmt::format("Enviando {} Periódicos", batch.size()), false,
                     TLogLevel::stDebug);
      log_.Adicionar(fmt::format("EnviandoListaPeriodicos({})", batch.size()), true,
                     TLogLevel::stDebug);
      if (wiring_.report) wiring_.report(list);
      if (wiring_.alarms) wiring_.alarms(list);
    }
  } catch (const std::exception& e) {
    common::ReverterTransacao(FConexao.get());
    {
      std::lock_guard lock(SecaoCritica);
      // Their buffer rows stay and are read again.
      log_.Adicionar(fmt::format("{} Periódicos em memória descartados; serão lidos novamente",
                                 batch.size() + ListaEmEspera.size()),
                     false, TLogLevel::stError);
      // Both are emptied together: a code left in held_ would make ReadBuffer skip its row when it
      // is read again.
      ListaEmEspera.clear();
      held_.clear();
    }
    FUltimaVerificacao.reset();
    log_.AdicionarErroCritico(e, "TProcessarPeriodico.Execute: " + step, false);
    if (common::ExcecaoFinalizaThread(e)) Terminate();
    batch.clear();
  }
  executando_ = 0;
  const bool full = static_cast<int>(batch.size()) >= batch_size;
  // Sets the check 14 seconds back, so under the 15-second limit the buffer is read again in a
  // little over one second.
  if (full) FUltimaVerificacao = clock_.SteadyNow() - std::chrono::seconds(14);
  // 15 ms while a full batch, enough waiting points or a failure calls for another pass, else one
  // second.
  return full || static_cast<int>(EmEspera()) >= batch_size || !FUltimaVerificacao ? 15 : 1000;
}

void TProcessarPeriodico::EsvaziarAgenda() {
  agenda_.clear();
  // The cursor is a position in agenda_ and means nothing once that is empty.
  fListaAgendaPeriodicoUltimoLido = 0;
}

// Purges the expired records of due vehicles, going round the agenda from where the last call
// stopped. Runs on idle turns, at most one round and within a time budget.
void TProcessarPeriodico::ApagarPeriodicos() {
  const TDateTime agora = Agora();
  if (agora > fUltimoReinicioLista) {
    EsvaziarAgenda();
    // Two in the morning of the next day: floor drops the time, so 5 March 14:30 gives 6 March
    // 02:00. Vehicles return to the agenda when Write meets their points.
    fUltimoReinicioLista = TDateTime(std::floor(agora.Value()) + 1.0 + 2.0 / 24);
    return;
  }
  if (!(agora > fProximaLimpezaPeriodicos) || agenda_.empty()) return;
  try {
    Connect();
    const int minutes = wiring_.settings().TempoMaximoEsperaPeriodico;
    // Five minutes give 300 seconds, 0 gives the minimum of 15. The clock is looked at between
    // vehicles, so one long purge can run over.
    const auto budget = std::chrono::seconds(std::max(15, minutes * 60));
    const auto start = clock_.SteadyNow();
    // Holds if the loop throws: the next idle turn is later than this, so it tries again from the
    // same vehicle.
    fProximaLimpezaPeriodicos = agora;
    bool stopped_for_budget = false;
    const std::size_t total = agenda_.size();
    if (fListaAgendaPeriodicoUltimoLido >= total) fListaAgendaPeriodicoUltimoLido = 0;
    for (std::size_t visited = 0; visited < total && !Thread().StopRequested(); ++visited) {
      auto it = std::next(agenda_.begin(), static_cast<long>(fListaAgendaPeriodicoUltimoLido));
      auto& entry = it->second;
      if (Agora() > entry.ProximaAtualizacao()) {
        if (!FConexao->InTransaction()) FConexao->Start();
        log_.Adicionar(fmt::format(" -> [{:03d} de {:03d}] Apagando Periódicos Vencidos do "
                                   "veículo: {} [{}]",
                                   fListaAgendaPeriodicoUltimoLido + 1, total, it->first,
                                   entry.ProximaAtualizacaoStr()),
                       false, TLogLevel::stDebug);
        Query purge(FIBDataBase.get(), FConexao.get(), kPurge);
        purge.ParamByName("CODIGOVEICULO").SetInteger(entry.CodigoVeiculo());
        purge.ExecQuery();
        const int removed = purge.Eof() ? 0 : Int(purge.FieldByName("TOTAL_REMOVIDOS"));
        purge.Close();
        entry.AgendarProximaAtualizacao(
            Agora(), wiring_.settings().TempoMinimoEsperaLimpezaPeriodico, wiring_.random);
        log_.Adicionar(fmt::format(" | -> [{:03d} Apagados] Agendando Periódicos Vencidos do "
                                   "veículo: {} para {}",
                                   removed, it->first, entry.ProximaAtualizacaoStr()),
                       false, TLogLevel::stDebug);
        FConexao->Commit();
      }
      // Moves on whether or not the vehicle was due, and wraps: position 2 of 3 is followed by 0.
      fListaAgendaPeriodicoUltimoLido = (fListaAgendaPeriodicoUltimoLido + 1) % total;
      if (clock_.SteadyNow() - start >= budget) {
        // A date already past lets the next idle turn go on from the cursor at once; a finished
        // round waits a minute instead.
        fProximaLimpezaPeriodicos = TDateTime();
        stopped_for_budget = true;
        break;
      }
    }
    if (!stopped_for_budget) fProximaLimpezaPeriodicos = TDateTime(Agora().Value() + 1.0 / 1440);
    if (FConexao->InTransaction()) FConexao->Commit();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "Apagar Periódicos Vencidos", false);
    common::ReverterTransacao(FConexao.get());
    if (common::ExcecaoFinalizaThread(e)) Terminate();
  }
}

}  // namespace quorvel::processes
