/*
 * Keeps the running sector executions in executions_ and takes each from its start to its removal.
 * Macros and vehicle positions look for a held execution of the vehicle and may fall back on
 * LocalizarSetor, which starts executions from stored rows; Inicializar loads the open ones in
 * batches. ProcessarSetor consumes collection windows in order, burning checkpoints from the
 * vehicle's history, until none is left and the execution is inactive. The methods share one
 * transaction that inner calls join and commit, so a rollback undoes only the work since the last
 * commit.
 */
#include "processes/sectors/sector_executions.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"
#include "platform/firebird/transaction.h"
#include "processes/sectors/collection_window.h"
#include "processes/sectors/forecast.h"
#include "processes/sectors/non_conformities.h"
#include "processes/sectors/partials.h"

namespace quorvel::processes::sectors {

namespace {

using common::TLogLevel;

std::string D(TDateTime t) { return common::DateTimeToStrSec(t); }

// Prefix for the word "Ativo" in log lines, so an inactive execution reads "InAtivo".
const char* Ativo(bool ativo) { return ativo ? "" : "In"; }

}  // namespace

// The store is built on the same transaction that is kept in tr_, which is why Commit and Rollback
// here also cover what the store writes.
SectorExecutions::SectorExecutions(platform::firebird::Transaction& transaction,
                                   HistorySource& history, SectorOutputs outputs, SectorLogs logs,
                                   platform::Clock& clock, int max_dias_setores_antigos)
    : tr_(transaction),
      store_(transaction),
      history_(history),
      outputs_(std::move(outputs)),
      logs_(logs),
      clock_(clock),
      max_dias_(max_dias_setores_antigos) {}

// Milliseconds on the steady clock, used only to space the retries in attempts_. A change of the
// system time does not shorten or stretch the wait, but the value has no meaning as a date.
int64_t SectorExecutions::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

TDateTime SectorExecutions::Agora() const { return TDateTime::FromLocal(clock_.Now()); }

// Lets a method run alone or inside another one: it opens a transaction only when none is active,
// and otherwise joins the one in progress.
void SectorExecutions::StartIfNeeded() {
  if (!tr_.InTransaction()) tr_.Start();
}

// Committing with retaining keeps the transaction context open, so the caller can go on with its
// next statement. An inner method that commits also makes permanent what its caller wrote before
// the call.
void SectorExecutions::Commit() {
  if (tr_.InTransaction()) tr_.CommitRetaining();
}

// Replaces the whole status table that VerificaStatus searches. It has to run before macros are
// handled: with an empty table each code is classed as kFimColeta, so no macro could start or end
// anything.
void SectorExecutions::CarregarStatus() {
  logs_.setores.InicioProcedimento("TProcessarSetores.CarregarStatus");
  StartIfNeeded();
  status_ = store_.CarregarStatus();
  logs_.setores.Adicionar(fmt::format("{} Status Carregados", status_.size()));
  Commit();
  logs_.setores.TerminoProcedimento();
}

// ---------------------------------------------------------------- start of executions

void SectorExecutions::LocalizarSetor(int32_t setor, int32_t veiculo, TDateTime data_hora,
                                      const std::string& controle,
                                      const std::string& tipo_entrada) {
  // Works in two passes: first it starts the executions found for the vehicle, then it prepares
  // counters and forecast for the ones that were added. Errors are logged and rolled back here and
  // do not reach the caller.
  logs_.setores.InicioProcedimento(fmt::format(
      "LocalizarSetor (qryVerificarSetor) - CodigoSetor({}) CodigoVeiculo({}) Controle({}) Tipo "
      "Entrada({}) DataHora({})",
      setor, veiculo, controle, tipo_entrada, D(data_hora)));
  try {
    StartIfNeeded();
    const auto rows =
        store_.LocalizarSetores(veiculo, controle, tipo_entrada, data_hora, max_dias_, Agora());
    if (rows.empty()) {
      logs_.setores.Adicionar("Não encontrou setor para o veiculo!");
    } else {
      logs_.setores.Adicionar(fmt::format("Foram encontrados {} setores", rows.size()));
      // IniciarSetor appends only when it succeeds, so everything from this index on is new. With
      // 4 held and 2 started, the second pass visits indices 4 and 5 and leaves the older ones
      // alone.
      const std::size_t primeiro = executions_.size();
      for (const ExecutionRow& row : rows) {
        // Stopping here ends only the loading; executions started so far still get their counters
        // and forecast below.
        if (terminado_ && terminado_()) break;
        // An execution already held (a macro repeating its control) is not started twice.
        bool carregado = false;
        for (const auto& e : executions_)
          carregado = carregado || (e->CodigoSetorRealizado == row.CodigoSetorRealizado &&
                                    e->CodigoRota == row.CodigoRota);
        if (carregado) {
          logs_.setores.Adicionar(fmt::format("JÁ INICIADO - Setor Realizado({}) Rota({})",
                                              row.CodigoSetorRealizado, row.CodigoRota));
          continue;
        }
        logs_.setores.Adicionar(
            fmt::format("Iniciando Setor: [{}] {}", row.CodigoSetor, row.Descricao));
        // The copy is needed because the rows are const. The vehicle that was searched for
        // replaces the one in the row, and the new execution takes its vehicle from there.
        ExecutionRow r = row;
        r.CodigoVeiculo = veiculo;
        IniciarSetor(r);
      }
      for (std::size_t i = primeiro; i < executions_.size(); ++i) {
        TSetorRealizado& e = *executions_[i];
        QuantidadesPacman(e);
        // Without a forecast code the forecast is looked up or built. With one, the saved partials
        // are reloaded, but only once collection has begun, as there is nothing to measure before
        // that.
        if (e.CodigoPrevisao == 0)
          IniciaPrevisao(e);
        else if (e.InicioColetas.Value() != 0)
          AtualizarParciaisCalculadas(e);
      }
    }
    Commit();
  } catch (const std::exception& e) {
    logs_.principal.AdicionarErroCritico(e, "TProcessarSetores.LocalizarSetor()", false);
    logs_.setores.AdicionarErroCritico(e, "TProcessarSetores.LocalizarSetor()", false);
    if (tr_.InTransaction()) tr_.Rollback();
  }
  logs_.setores.TerminoProcedimento();
}

// Builds the execution from its row, ties it to a compliance record and loads its stored windows.
// It joins executions_ only as the last step, so an exception on the way leaves the list unchanged
// and gives false. CriarSetorCumprimento handles its own errors, so a failure there does not stop
// the start.
bool SectorExecutions::IniciarSetor(const ExecutionRow& row) {
  logs_.setores.InicioProcedimento(fmt::format("Iniciando setor({}) DataExecucao({}) Ativo({})",
                                               row.Descricao, D(row.DataExecucao),
                                               row.DataHoraFim.Value() == 0 ? "True" : "False"));
  try {
    auto e = std::make_unique<TSetorRealizado>();
    e->Descricao = row.Descricao;
    e->Apelido = row.Apelido;
    e->CodigoSetor = row.CodigoSetor;
    e->CodigoVeiculo = row.CodigoVeiculo;
    e->CodigoDispositivo = row.CodigoDispositivo;
    e->CodigoRota = row.CodigoRota;
    e->CodigoSetorRealizado = row.CodigoSetorRealizado;
    e->Placa = row.Placa;
    e->IdentificadorVeiculo = row.IdentificadorVeiculo;
    e->DataExecucao = row.DataExecucao;
    // A stored row without an end date is an execution still running; this is the only source of
    // the flag at load time.
    e->Ativo = row.DataHoraFim.Value() == 0;
    e->VerificaInconformidade = row.VerificaInconformidade;
    e->Controle = row.Controle;
    e->ChaveEstrangeira = row.ChaveEstrangeira;
    e->DataHoraSetorInicio = row.DataHoraInicio;
    e->DataHoraSetorFim = row.DataHoraFim;
    // Both marks begin at the sector's start. The stored windows below can move the known history
    // forward, so that points already handled are not taken as new.
    e->DataHoraUltimoHistoricoConhecido = row.DataHoraInicio;
    e->DataHoraUltimoStatusValido = row.DataHoraInicio;
    e->ProximaSequencia = 1;
    // The tolerances are stored with one whole day added, which is taken off here; zero means no
    // tolerance and stays zero. A stored 1.25 becomes 0.25, that is six hours.
    auto tolerancia = [](TDateTime t) {
      return t.Value() == 0 ? TDateTime() : TDateTime(t.Value() - 1.0);
    };
    e->ToleranciaTempoMin = tolerancia(row.ToleranciaTempoMin);
    e->ToleranciaTempoMax = tolerancia(row.ToleranciaTempoMax);
    e->ToleranciaDistMin = row.ToleranciaDistMin;
    e->ToleranciaDistMax = row.ToleranciaDistMax;
    // Must come after the sector, route, vehicle, date and active flag are set, since the search
    // for a record and the creation of one both use them.
    CriarSetorCumprimento(*e);
    e->GetParciaisExecutadas();
    e->GetParciaisPrevistas();
    logs_.setores.Adicionar(fmt::format(
        "IniciarSetor({}: {}) {}Ativo Rota({}): Veículo({}) SetorRealz({}) SetorCumpr({}) "
        "DtIni({}) DtFim({})",
        e->CodigoSetor, e->Descricao, Ativo(e->Ativo), e->CodigoRota, e->CodigoVeiculo,
        e->CodigoSetorRealizado, e->CodigoSetorCumprimento, D(e->DataHoraSetorInicio),
        D(e->DataHoraSetorFim)));

    const auto windows = store_.Coletas(e->CodigoSetorRealizado);
    if (!windows.empty()) {
      // The first window returned is taken as the earliest, so the collection start depends on the
      // order in which the store lists the windows.
      e->InicioColetas = windows.front().coleta.DataInicio;
      int abertas = 0, processadas = 0;
      for (const StoredWindow& w : windows) {
        // Processed windows go to a list of their own. ProcessarSetor works only through the open
        // list, so they are not burned a second time after a restart.
        auto& lista = w.processado ? e->GetListaColetaProcessada() : e->GetListaColeta();
        lista.Add() = w.coleta;
        (w.processado ? processadas : abertas)++;
        // Only an ended execution takes its collection end from the windows, as the latest end
        // date among them. While it is active, AtualizarSetor sets that date.
        if (!e->Ativo && w.coleta.DataFim > e->FimColetas) e->FimColetas = w.coleta.DataFim;
        // Each processed window with a history mark overwrites the one before, so the last in list
        // order wins, not the highest.
        if (w.processado && w.coleta.DataHistorico.Value() != 0)
          e->DataHoraUltimoHistoricoConhecido = w.coleta.DataHistorico;
      }
      const TDateTime ultima = windows.back().coleta.DataHistorico;
      // The last window may be unprocessed but partly burned, so its mark counts too if it is
      // later and lies before the sector's end. An active execution has an end of zero, so this
      // condition cannot hold for it.
      if (ultima > e->DataHoraUltimoHistoricoConhecido && ultima < e->DataHoraSetorFim)
        e->DataHoraUltimoHistoricoConhecido = ultima;
      logs_.setores.Adicionar(fmt::format(
          "Coletas em memória({}). Abertas ({}) e Processadas ({}) - UltimoHistorico ({})",
          e->Descricao, abertas, processadas, D(e->DataHoraUltimoHistoricoConhecido)));
    } else {
      logs_.setores.Adicionar("Não encontrou coletas --> Agendando proxima tentativa");
      // The windows may be stored later than the execution itself, so ProcessarSetor is made to
      // look again.
      AgendarTentativasCarregarColetas(e->CodigoSetorRealizado);
    }
    executions_.push_back(std::move(e));
    logs_.setores.TerminoProcedimento();
    return true;
  } catch (const std::exception& ex) {
    logs_.setores.AdicionarErroCritico(ex, "TPrcessarSetores.IniciarSetor()", false);
    logs_.setores.TerminoProcedimento();
    return false;
  }
}

// ---------------------------------------------------------------- compliance records

bool SectorExecutions::VerificarSetorCumprimento(TSetorRealizado& e) {
  // Looks up the compliance record for the sector, route and day, passing on whether visits are
  // kept apart, and links the execution to the record it finds. The result depends on the code
  // held at the end, so an execution that already had one gives true even when the search finds
  // nothing.
  const bool distintas =
      store_.VisitasDistintas(e.CodigoSetor, e.CodigoRota, e.DataExecucao, e.CodigoVeiculo);
  const int32_t codigo =
      store_.CumprimentoDoDia(e.CodigoSetor, e.CodigoRota, e.DataExecucao, distintas);
  if (codigo > 0) {
    e.CodigoSetorCumprimento = codigo;
    logs_.setores.Adicionar(fmt::format("SincronizarRealizadoCumprimento({}, {})",
                                        e.CodigoSetorRealizado, codigo));
    StartIfNeeded();
    store_.VincularCumprimento(e.CodigoSetorRealizado, codigo);
    Commit();
  }
  return e.CodigoSetorCumprimento > 0;
}

// An execution without a compliance record either joins the day's existing one, which is reopened,
// or gets a new one filled with the route's checkpoints. One that already has a code is left as it
// is. Errors are rolled back and not passed on, so the caller can go on with the code still at
// zero.
void SectorExecutions::CriarSetorCumprimento(TSetorRealizado& e) {
  logs_.setores.InicioProcedimento(fmt::format("CriarSetorCumprimento({})", e.CodigoSetorRealizado));
  try {
    StartIfNeeded();
    if (e.CodigoSetorCumprimento == 0 && VerificarSetorCumprimento(e)) {
      logs_.setores.Adicionar(fmt::format("CriarSetorCumprimento({}).Achou ({})",
                                          e.CodigoSetorRealizado, e.CodigoSetorCumprimento));
      // When reopening, the -1 is not looked at: the execution code matters only for the check
      // made before closing.
      EncerraSetorCumprimento(e.CodigoSetorCumprimento, -1, false);
    } else if (e.CodigoSetorCumprimento == 0) {
      logs_.setores.Adicionar(
          fmt::format("CriarSetorCumprimento({}).CriarNovo", e.CodigoSetorRealizado));
      store_.InserirCumprimento(e.CodigoSetor, e.CodigoRota, e.DataExecucao, e.Ativo);
      Commit();
      // The insert gives back no code here, so the same search that failed before is repeated to
      // find the new record, store its code and link it.
      VerificarSetorCumprimento(e);
      logs_.setores.Adicionar(fmt::format("CriarSetorCumprimento({}).Criou ({})",
                                          e.CodigoSetorRealizado, e.CodigoSetorCumprimento));
      // Checkpoints are copied only for a record created just now. Doing it for one that was found
      // would add them again to a record shared with another execution.
      const int total = store_.CopiarPacmans(e.CodigoSetorCumprimento, e.CodigoRota);
      logs_.setores.Adicionar(
          fmt::format("CriarSetorCumprimento: Veículo({}) SetorRealz({}) - Gerou SetorCumpr({}) "
                      "com {} Pacmans",
                      e.CodigoVeiculo, e.CodigoSetorRealizado, e.CodigoSetorCumprimento, total),
          false, TLogLevel::stWarning);
    }
    Commit();
  } catch (const std::exception& ex) {
    const std::string onde =
        fmt::format("ProcessarSetores.CriarSetorCumprimento({}.)", e.CodigoSetorRealizado);
    logs_.principal.AdicionarErroCritico(ex, onde, false);
    logs_.setores.AdicionarErroCritico(ex, onde, false);
    if (tr_.InTransaction()) tr_.Rollback();
  }
  logs_.setores.TerminoProcedimento();
}

// Closes or reopens a compliance record. Closing is first checked against the held executions,
// because several can share one record; reopening needs no check. The caller must commit, and must
// call this before Remover, while the execution and its codes still exist.
void SectorExecutions::EncerraSetorCumprimento(int32_t cumprimento, int32_t realizado,
                                               bool fechar) {
  std::vector<const TSetorRealizado*> held;
  for (const auto& e : executions_) held.push_back(e.get());
  const bool alterar = !fechar || PodeEncerrarCumprimento(held, cumprimento, realizado);
  logs_.setores.Adicionar(fmt::format("EncerraSetorCumprimento({}, {}) - {}Processado",
                                      cumprimento, fechar ? "FecharSetor" : "Reabrir",
                                      alterar ? "" : "NÃO "),
                          false, TLogLevel::stWarning);
  if (!alterar) return;
  StartIfNeeded();
  store_.DefinirEncerrado(cumprimento, fechar);
}

// ---------------------------------------------------------------- collection windows

void SectorExecutions::AgendarTentativasCarregarColetas(int32_t realizado) {
  // Keeps one entry for each execution. Scheduling again leaves an existing entry with its count
  // and due time, so repeated macros cannot put the retry off.
  if (attempts_.count(realizado) == 0) attempts_[realizado] = {0, NowMs() + 250};
}

// Drops the pending retry. Unless forced, it does so only when exactly two attempts have been
// counted, and the result tells whether an entry was really removed.
bool SectorExecutions::RemoverTentativaCarregarColetas(int32_t realizado, bool forcar) {
  const auto found = attempts_.find(realizado);
  if (found == attempts_.end()) return false;
  if (!forcar && found->second.tentativas != 2) return false;
  attempts_.erase(found);
  return true;
}

// Adds stored windows that are not yet held and returns true only if at least one was new. When
// nothing is stored, agendar decides: a macro schedules a retry, while the retry itself passes
// false and gives up after its second attempt.
bool SectorExecutions::AdicionarColeta(TSetorRealizado& e, bool agendar) {
  const auto windows = store_.ColetasNaoProcessadas(e.CodigoSetorRealizado);
  if (windows.empty()) {
    if (agendar) {
      logs_.setores.Adicionar("Não encontrou coletas (T) --> Agendando proxima tentativa");
      AgendarTentativasCarregarColetas(e.CodigoSetorRealizado);
    } else {
      RemoverTentativaCarregarColetas(e.CodigoSetorRealizado, false);
    }
    return false;
  }
  bool adicionou = false;
  auto& lista = e.GetListaColeta();
  for (const TSetorColeta& w : windows) {
    bool existe = false;
    // The store returns the unprocessed windows, including ones already in memory; comparing codes
    // keeps a window from being burned twice.
    for (int i = 0; i < lista.Count(); ++i) existe = existe || lista[i].Codigo == w.Codigo;
    if (existe) continue;
    lista.Add() = w;
    adicionou = true;
    logs_.setores.Adicionar(
        fmt::format("Iniciando Coleta({}) Cumpr({}) Veículo({}) Início ({}) Fim ({})", w.Codigo,
                    e.CodigoSetorCumprimento, e.CodigoVeiculo, D(w.DataInicio), D(w.DataFim)),
        false, TLogLevel::stWarning);
    // A new window settles the matter, so the retry goes whatever its count.
    RemoverTentativaCarregarColetas(e.CodigoSetorRealizado, true);
  }
  return adicionou;
}

bool SectorExecutions::VerificarColeta(TSetorRealizado& e, TSetorColeta& coleta) {
  // Connects the window check to the history, the burning and the store through hooks. They
  // capture by reference and are used only during the call below, so they must not be kept longer
  // than that.
  WindowHooks hooks;
  hooks.fronteira = [&] { return history_.UltimoHistoricoConhecidoBase(e); };
  hooks.queimar = [&](TDateTime& data_ultimo, TDateTime inicio, TDateTime fim) {
    return QueimarPacman(e, data_ultimo, inicio, fim);
  };
  // The mark is committed at once, so a failure in a later step does not lose how far the window
  // has been burned.
  hooks.gravar_marca = [&](const TSetorColeta& c) {
    StartIfNeeded();
    store_.AtualizarDataHistorico(c.Codigo, c.DataHistorico);
    Commit();
  };
  // The failure is logged and rolled back without being thrown again, which leaves the outcome to
  // the window check.
  hooks.falha = [&](const std::exception& falha, const std::string& texto) {
    logs_.principal.AdicionarErroCritico(falha, texto, false);
    if (tr_.InTransaction()) tr_.Rollback();
  };
  auto& lista = e.GetListaColeta();
  // The start of the second window bounds the current one, so the window passed in has to be the
  // first of the list, as ProcessarSetor does. Zero stands for no following window.
  const TDateTime proxima = lista.Count() > 1 ? lista[1].DataInicio : TDateTime();
  return VerificarPacman(e, coleta, proxima, hooks, logs_.setores);
}

// Handles one execution: a pending retry first, then its windows, then the forecast. True means
// that no window is left and the execution is inactive; the caller then closes the record and
// removes it, because it owns the index. The reference e stays valid meanwhile, as nothing here
// changes executions_.
bool SectorExecutions::ProcessarSetor(std::size_t indice) {
  TSetorRealizado& e = *executions_[indice];
  auto& coletas = e.GetListaColeta();
  logs_.setores.InicioProcedimento(fmt::format(
      "ProcessarSetor({}: {}) [{}] [{}Ativo] Rota [{}] SetorRealz({}) SetorCumpr({}) do veículo "
      "[{}] dispositivo [{}] » {} Coletas",
      e.CodigoSetor, e.Descricao, D(e.DataExecucao), Ativo(e.Ativo), e.CodigoRota,
      e.CodigoSetorRealizado, e.CodigoSetorCumprimento, e.CodigoVeiculo, e.CodigoDispositivo,
      coletas.Count()));
  try {
    bool agenda = false;
    const auto found = attempts_.find(e.CodigoSetorRealizado);
    if (found != attempts_.end()) {
      // While a retry is pending, the windows are left alone. With a schedule made at 0 ms, the
      // first pass after 250 ms makes attempt 1 and one more than 250 ms later makes attempt 2. If
      // that finds nothing stored, the entry is dropped, and the next pass processes normally.
      agenda = true;
      logs_.setores.Adicionar(fmt::format("Nova tentativa de carregar coletas do setor realizado {}",
                                          e.CodigoSetorRealizado),
                              false, TLogLevel::stWarning);
      Attempt& attempt = found->second;
      if (NowMs() > attempt.proxima_ms) {
        // Count and due time are written before AdicionarColeta, because that call may erase the
        // entry this reference points to. Nothing may use attempt after it.
        ++attempt.tentativas;
        attempt.proxima_ms = NowMs() + 250;
        if (AdicionarColeta(e, false)) agenda = false;
      } else if (RemoverTentativaCarregarColetas(e.CodigoSetorRealizado, false)) {
        agenda = false;
      }
    }
    if (agenda) {
      logs_.setores.Adicionar("Sem processar por possuir agenda de carga de Coleta", false,
                              TLogLevel::stWarning);
    } else {
      // The refresh comes before the window loop, which reads its points and the latest known
      // position from the same history source.
      history_.AtualizarListaHistorico(e);
      logs_.setores.Adicionar(
          fmt::format("Informações datas do Setor: Inicio [{}] UltimoHistoricoConhecido [{}] "
                      "UltimoStatusValido [{}] Fim [{}]",
                      D(e.DataHoraSetorInicio), D(e.DataHoraUltimoHistoricoConhecido),
                      D(e.DataHoraUltimoStatusValido), D(e.DataHoraSetorFim)),
          false, TLogLevel::stWarning);
      if (coletas.Count() == 0) {
        logs_.setores.Adicionar("Lista de coleta está vazia!");
      } else {
        // Windows are finished strictly from the front. The first one that cannot be completed
        // stops the loop, so later windows wait and checkpoints are burned in the order of
        // collection.
        while (coletas.Count() > 0) {
          TSetorColeta& primeira = coletas[0];
          if (!VerificarColeta(e, primeira)) break;
          logs_.setores.Adicionar(
              fmt::format(" * * * Marcando Coleta PROCESSADO CodigoColeta({})", primeira.Codigo),
              false, TLogLevel::stWarning);
          // The processed mark is committed before the lists change. If the write fails, the
          // window is still first in memory and is tried again.
          StartIfNeeded();
          store_.MarcarColetaProcessada(primeira.Codigo);
          Commit();
          // The copy must be made before the delete, since primeira refers to the very element
          // that is removed.
          e.GetListaColetaProcessada().Add() = primeira;
          coletas.Delete(0);
        }
      }
      // Asking for another round makes sense only while a window is open; the output then gets the
      // execution, whose windows can be handled again without waiting for a real position.
      if (history_.RealizarNovaBaixa(e) && coletas.Count() > 0) {
        logs_.setores.Adicionar(fmt::format("* * ADICIONANDO NovoPeriodicoFake [{}]",
                                            D(e.DataHoraUltimoHistoricoConhecido)));
        if (outputs_.novo_periodico_fake) outputs_.novo_periodico_fake(e);
      }
    }
    // Runs even when the windows were skipped for a pending retry, so delays are still noticed. It
    // ends once the fourth partial is closed.
    if (e.Ativo && !e.GetParciaisExecutadas().Parcial4_FECHADA) VerificarPrevisao(e);
    // Both conditions are needed: an active execution may still get windows, and an inactive one
    // may still have some to burn.
    const bool finished = coletas.Count() == 0 && !e.Ativo;
    logs_.setores.Adicionar(
        fmt::format("ProcessarSetor({}) CodigoRealizado({}) CodigoCumprimento({}) "
                    "CodigoVeiculo({}) CodigoDispositivo({}) Result => [TotalColeta({}) = 0] and "
                    "[Ativo({}) = F] => {}",
                    e.Descricao, e.CodigoSetorRealizado, e.CodigoSetorCumprimento,
                    e.CodigoVeiculo, e.CodigoDispositivo, coletas.Count(), e.Ativo ? "T" : "F",
                    finished ? "T" : "F"),
        false, finished ? TLogLevel::stError : TLogLevel::stDebug);
    logs_.setores.TerminoProcedimento();
    return finished;
  } catch (const std::exception& ex) {
    logs_.principal.AdicionarErroCritico(ex, "TProcessarSetores.ProcessarSetor()", false);
    logs_.setores.AdicionarErroCritico(ex, "TProcessarSetores.ProcessarSetor()", false);
    if (tr_.InTransaction()) tr_.Rollback();
    logs_.setores.TerminoProcedimento();
    // Thrown again after the rollback. ProcessarPeriodico lets it through to its own caller, while
    // Inicializar catches it and ends the pass of that cycle.
    throw;
  }
}

// ---------------------------------------------------------------- burning

bool SectorExecutions::QueimarPacman(TSetorRealizado& e, TDateTime& data_ultimo,
                                     TDateTime inicio, TDateTime fim) {
  // Burns the checkpoints passed between inicio and fim. True means the interval has been dealt
  // with, even if no checkpoint was burned; false means there is too little history yet and it has
  // to be tried again. The reference data_ultimo carries the progress back to the caller.
  logs_.setores.Adicionar(fmt::format(
      "QueimarPacman CodigoCumprimento({}) DataInicio({}) DataFim({}) DataUltimo({})",
      e.CodigoSetorCumprimento, D(inicio), D(fim), D(data_ultimo)));
  if (inicio.Value() == 0) {
    logs_.setores.Adicionar("Erro: DataInicio = 0");
    return false;
  }
  try {
    StartIfNeeded();
    const std::vector<HistoryPoint> pontos = history_.BuscarHistoricoVeiculo(e, inicio, fim);
    if (pontos.empty()) {
      // No points can mean that the vehicle was silent or that its data is late. The interval
      // counts as done only if progress has reached its end and the base already knows a later
      // position.
      const bool resultado =
          data_ultimo >= fim && history_.UltimoHistoricoConhecidoBase(e) > fim;
      logs_.setores.Adicionar(fmt::format("HistoricoVazio [Result = {}]", resultado ? "T" : "F"));
      Commit();
      return resultado;
    }
    if (pontos.size() == 1) {
      std::string motivo;
      // One point makes no path to burn along. It closes the interval if it falls exactly on the
      // end or if later points exist, and progress then jumps to the end; otherwise a second point
      // may still come.
      if (pontos[0].DataHora == fim)
        motivo = "Fechado por ponto ser igual ao fechamento da Coleta";
      else if (history_.UltimoHistoricoConhecidoBase(e) > fim)
        motivo = "Fechado por existir pontos futuro na base";
      Commit();
      if (motivo.empty()) return false;
      data_ultimo = fim;
      logs_.setores.Adicionar(fmt::format(
          "Apenas 1 histórico encontrado; Necessitam pelo menos 2 - {} [Result = T]", motivo));
      return true;
    }
    CheckpointSet rows = store_.WorkingSet(e.CodigoSetorCumprimento);
    const BurnOutcome outcome = QueimarPontos(rows, pontos, e, data_ultimo, logs_.setores);
    // The outcome holds indices into rows, so only the rows it names are written, and rows must
    // not be reordered between the two calls.
    for (std::size_t i : outcome.gravar) {
      const CheckpointRow& row = rows[i];
      store_.GravarQueima(row, e.CodigoSetorCumprimento, e.CodigoVeiculo, outcome.trena);
      logs_.setores.Adicionar(fmt::format(
          "PacmanQueimado ({}) SequenciaInterna({:03}) OrdemQueimado({:03}) "
          "SequenciaExterna({:03}) CodigoVeiculo ({})",
          row.CODIGO, row.SEQUENCIA, row.ORDEM_QUEIMADO, row.SEQ_ROTA, e.CodigoVeiculo));
    }
    // The percentage is worked out from the full list of held executions and not from this one
    // alone.
    std::vector<TSetorRealizado*> held;
    for (const auto& x : executions_) held.push_back(x.get());
    const SectorTotals totals = CalcularPercentagemPacman(held, e, logs_.setores);
    if (outcome.queimados_ativos > 0) {
      // With a total of zero there is no percentage to send, so only the log is written.
      if (totals.pacman > 0) {
        logs_.setores.Adicionar(fmt::format("Enviar Porcentagem - Setor({}) Porcentagem({:f})",
                                            e.CodigoSetor, totals.porcentagem));
        logs_.setores.Adicionar(fmt::format("EnviandoPorcentagemCumprimento({:f}) Setor({}) "
                                            "CodigoSetor({})",
                                            totals.porcentagem, e.Descricao, e.CodigoSetor));
        if (outputs_.informa_cumprimento)
          outputs_.informa_cumprimento(e.CodigoSetor, e.Descricao, totals.porcentagem,
                                       e.DataExecucao);
      } else {
        logs_.setores.Adicionar(
            fmt::format("Falha no cálculo do total de pacmans - Setor({})", e.CodigoSetor));
      }
      // Comes last because it commits what was burned before it starts, and it swallows its own
      // errors. A failing check therefore neither undoes the burning nor makes the caller repeat
      // the interval.
      if (e.VerificaInconformidade) VerificarInconformidades(e, rows, inicio, fim);
    }
    Commit();
    return true;
  } catch (const std::exception& ex) {
    logs_.principal.AdicionarErroCritico(ex, "TProcessarSetores.QueimarPacman()", false);
    logs_.setores.AdicionarErroCritico(ex, "TProcessarSetores.QueimarPacman()", false);
    if (tr_.InTransaction()) tr_.Rollback();
    throw;
  }
}

void SectorExecutions::VerificarInconformidades(TSetorRealizado& e, const CheckpointSet& rows,
                                                TDateTime inicio, TDateTime fim) {
  logs_.setores.Adicionar(fmt::format(
      "VerificarInconformidades CodigoVeiculo({}) CodigoDispositivo({}) SetorCumprimento({})",
      e.CodigoVeiculo, e.CodigoDispositivo, e.CodigoSetorCumprimento));
  try {
    // Makes the burned checkpoints permanent first, so the rollback in the handler below can undo
    // only the work of this check.
    Commit();
    // The namespace is needed here: inside the class, the plain name would find the member
    // function and not the free one that does the check.
    const ConformityCheck check =
        sectors::VerificarInconformidades(rows, e.ProximaSequencia, fim, logs_.setores);
    if (check.inconformidade) {
      const NonConformity& nc = *check.inconformidade;
      e.TotalInconformidades += 1;
      StartIfNeeded();
      // The record is stored and committed before the alarm goes out, since the alarm carries its
      // code and may be handled elsewhere at once.
      const int32_t codigo = store_.GravarInconformidade(e, nc, inicio, fim);
      Commit();
      logs_.setores.Adicionar(fmt::format("GerouInconformidade({})", codigo));
      TPontoPeriodico posicao;
      posicao.CodigoVeiculo = e.CodigoVeiculo;
      posicao.CodigoAVL = e.CodigoDispositivo;
      posicao.DataHora = nc.quando;
      posicao.Latitude = static_cast<int32_t>(nc.latitude);
      posicao.Longitude = static_cast<int32_t>(nc.longitude);
      posicao.Observacao = nc.observacao;
      logs_.setores.Adicionar(fmt::format(
          "GerarAlarme CodigoVeiculo({}) CodigoDispositivo({}) Latitude({}) Longitude({}) "
          "DataHora({})",
          e.CodigoVeiculo, e.CodigoDispositivo, posicao.Latitude, posicao.Longitude,
          D(posicao.DataHora)));
      // A missing output and a refused alarm end in the same warning. The stored record remains in
      // both cases.
      if (!outputs_.alarme_pacman || !outputs_.alarme_pacman(codigo, posicao))
        logs_.setores.Adicionar(
            "[WARNING] * * * Problema ThreadAlarme em: TProcessarSetores.VerificarInconformidades "
            "- GerarAlarme");
    }
    // The expected position moves on only if the check was really made; otherwise the next
    // interval is compared with the same one again.
    if (check.verificado) e.ProximaSequencia = check.proxima_sequencia;
    Commit();
  } catch (const std::exception& ex) {
    logs_.principal.AdicionarErroCritico(ex, "TProcessarSetores.VerificarInconformidades()",
                                         false);
    logs_.setores.AdicionarErroCritico(ex, "TProcessarSetores.VerificarInconformidades()", false);
    if (tr_.InTransaction()) tr_.Rollback();
  }
}

// ---------------------------------------------------------------- counters and forecast

void SectorExecutions::QuantidadesPacman(TSetorRealizado& e) {
  // Spares the two queries for an execution that is already counted. One whose record has no
  // checkpoints keeps a total of 0 and is read again on each call.
  if (e.TotalPacman != 0) return;
  try {
    StartIfNeeded();
    const auto stored = store_.Contagem(e.CodigoSetorCumprimento);
    CheckpointSet rows = store_.WorkingSet(e.CodigoSetorCumprimento);
    sectors::QuantidadesPacman(e, stored, rows, logs_.setores);
    Commit();
  } catch (const std::exception& ex) {
    logs_.principal.AdicionarErroCritico(ex, "TProcessarSetores.QuantidadesPacman()", false);
    if (tr_.InTransaction()) tr_.Rollback();
    logs_.setores.AdicionarErroCritico(ex, "TProcessarSetores.QuantidadesPacman()", false);
  }
}

void SectorExecutions::IniciaPrevisao(TSetorRealizado& e) {
  // Finds the saved forecast of the compliance record or builds one from past executions of the
  // same sector and weekday. On the early return the transaction stays open, and LocalizarSetor
  // and Inicializar commit it afterwards.
  logs_.setores.Adicionar(fmt::format("IniciaPrevisao - Setor ({}) DiaDaSemana ({})", e.Descricao,
                                      DiaDaSemana(e.DataExecucao)));
  try {
    StartIfNeeded();
    e.CodigoPrevisao = store_.CodigoPrevisao(e.CodigoSetorCumprimento);
    if (e.CodigoPrevisao > 0) {
      logs_.setores.Adicionar(fmt::format("IniciaPrevisao - CodigoPrevisao = {}", e.CodigoPrevisao));
      return;
    }
    auto historicos = store_.Historicos(e.CodigoSetor, DiaDaSemana(e.DataExecucao), Agora());
    logs_.setores.Adicionar(fmt::format("Encontrados {} históricos", historicos.size()));
    // The two queries are passed as functions, so the forecast decides when to ask for the
    // distance burned in a past execution or for the total of this route.
    const Forecast f = PreverExecucao(
        std::move(historicos),
        [&](const THistorico& h, TDateTime de, TDateTime ate) {
          return store_.DistanciaQueimada(h.CodigoSetorCumprimento, de, ate);
        },
        [&] { return store_.RotaTotal(e.CodigoSetorCumprimento); }, logs_.setores);
    // Elapsed time is TempoColeta minus InicioColetas, so setting them equal starts it at zero.
    e.TempoColeta = e.InicioColetas;
    auto& x = e.GetParciaisExecutadas();
    if (f.sem_historico) {
      // Without past executions there is nothing to compare with. Closing all four partials makes
      // VerificarPrevisao return at once, and no forecast is saved, so the code is still unset and
      // a later start looks again.
      x.Parcial1_FECHADA = x.Parcial2_FECHADA = x.Parcial3_FECHADA = x.Parcial4_FECHADA = true;
      Commit();
      return;
    }
    auto& p = e.GetParciaisPrevistas();
    p.Parcial1_Tempo = TDateTime(f.tempos[0]);
    p.Parcial2_Tempo = TDateTime(f.tempos[1]);
    p.Parcial3_Tempo = TDateTime(f.tempos[2]);
    p.Parcial4_Tempo = TDateTime(f.tempos[3]);
    p.Parcial1_Distancia = f.distancias.parciais[0];
    p.Parcial2_Distancia = f.distancias.parciais[1];
    p.Parcial3_Distancia = f.distancias.parciais[2];
    p.Parcial4_Distancia = f.distancias.parciais[3];
    e.DistanciaTotalPrevista = f.distancias.total;
    store_.InserirPrevisao(e, Agora());
    Commit();
    // The insert returns no code, so it is read back. From then on the execution counts as having
    // a forecast, and its partials are loaded instead of being built anew.
    e.CodigoPrevisao = store_.CodigoPrevisao(e.CodigoSetorCumprimento);
    // Distances are held in metres: 12500 is logged as 12.5 km.
    logs_.setores.Adicionar(
        fmt::format("Previsão de distância ({:g} km)", e.DistanciaTotalPrevista / 1000.0));
    Commit();
  } catch (const std::exception& ex) {
    logs_.principal.AdicionarErroCritico(ex, "TProcessarSetores.IniciaPrevisao()", false);
    logs_.setores.AdicionarErroCritico(ex, "TProcessarSetores.IniciaPrevisao()", false);
    if (tr_.InTransaction()) tr_.Rollback();
  }
}

void SectorExecutions::AtualizarParciaisCalculadas(TSetorRealizado& e) {
  logs_.setores.Adicionar("Atualizar Parciais Calculadas do Setor (" + e.Descricao + ")");
  try {
    StartIfNeeded();
    // Nothing to reconcile when no saved forecast could be loaded.
    if (!store_.CarregarPrevisao(e)) return;
    const auto& x = e.GetParciaisExecutadas();
    const int32_t executada =
        x.Parcial1_Distancia + x.Parcial2_Distancia + x.Parcial3_Distancia + x.Parcial4_Distancia;
    // Burned checkpoints with no distance at all mean that the saved partials lag behind the
    // burning. The forecast check is then run from the start of collection to fill them in.
    if (e.TotalCumprido > 0 && executada == 0) {
      logs_.setores.Adicionar(fmt::format(
          "Inconformidade Pacman <> Distância - Verificando Previsão DataInicio ({})",
          D(e.InicioColetas)));
      e.TempoColeta = e.InicioColetas;
      if (e.TempoColeta.Value() > 0) VerificarPrevisao(e);
    }
  } catch (const std::exception& ex) {
    logs_.setores.AdicionarErroCritico(ex, "ProcessarSetores.AtualizarParciaisCalculadas", false);
  }
}

void SectorExecutions::VerificarPrevisao(TSetorRealizado& e) {
  // The last partial closes the forecast, and this guard also covers executions without past data,
  // whose partials were all closed from the outset.
  if (e.GetParciaisExecutadas().Parcial4_FECHADA) return;
  try {
    StartIfNeeded();
    // Partials are judged at the time of the last valid status and not at the present time, so
    // history that arrives late is not counted as a delay.
    const TDateTime t = e.DataHoraUltimoStatusValido;
    PartialsHooks hooks;
    hooks.distancia = [&](TDateTime de, TDateTime ate) {
      const int32_t d = store_.DistanciaQueimada(e.CodigoSetorCumprimento, de, ate);
      logs_.setores.Adicionar(fmt::format("Distancia: ({:f} km) DataInicio({}) DataFim({})",
                                          d / 1000.0, D(de), D(ate)));
      return d;
    };
    hooks.gravar_atraso = [&](int parcial, double atraso) {
      store_.GravarAtraso(e.CodigoSetorCumprimento, parcial, atraso);
    };
    // The alarm hook stays empty when no output is connected, which tells the evaluation that
    // there is nobody to alert.
    if (outputs_.alarme_atraso)
      hooks.alarme = [&](int tipo, TDateTime quando) {
        if (!outputs_.alarme_atraso(e, tipo, quando))
          logs_.setores.Adicionar(
              "[WARNING] * * * Problema ThreadAlarme em: VerificarAtraso.Enviar Alarme de Atraso");
      };
    const Evaluation ev = sectors::VerificarPrevisao(e, t, hooks, logs_.setores);
    // Partials are stored and sent only after a real evaluation. Delays written through the hook
    // share this transaction, so a failure before the commit below drops them together with the
    // partials.
    if (ev.avaliada) {
      store_.AtualizarExecutadas(e, ev.atrasadas, t, Agora());
      EnviarParciais(e, ev.atrasadas);
    }
    Commit();
  } catch (const std::exception& ex) {
    logs_.principal.AdicionarErroCritico(ex, "TProcessarSetores.VerificarPrevisao()", false);
    logs_.setores.AdicionarErroCritico(ex, "TProcessarSetores.VerificarPrevisao()", false);
    if (tr_.InTransaction()) tr_.Rollback();
  }
}

void SectorExecutions::EnviarParciais(TSetorRealizado& e, const std::array<bool, 4>& atrasadas) {
  // Copies the executed partials into a message for the connected output. The delay flags come as
  // an argument because they belong to the current evaluation; index 0 stands for the first
  // partial and index 3 for the fourth.
  logs_.setores.Adicionar(
      fmt::format("EnviandoParciais Setor({}) CodigoSetor({})", e.Descricao, e.CodigoSetor));
  if (!outputs_.atualizar_parciais) return;
  const auto& x = e.GetParciaisExecutadas();
  TParciais p;
  p.CodigoSetor = e.CodigoSetor;
  p.CodigoSetorCumprimento = e.CodigoSetorCumprimento;
  p.Parcial1_Tempo = x.Parcial1_Tempo;
  p.Parcial2_Tempo = x.Parcial2_Tempo;
  p.Parcial3_Tempo = x.Parcial3_Tempo;
  p.Parcial4_Tempo = x.Parcial4_Tempo;
  p.Parcial1_Atrasada = atrasadas[0];
  p.Parcial2_Atrasada = atrasadas[1];
  p.Parcial3_Atrasada = atrasadas[2];
  p.Parcial4_Atrasada = atrasadas[3];
  p.Parcial1_Fechada = x.Parcial1_FECHADA;
  p.Parcial2_Fechada = x.Parcial2_FECHADA;
  p.Parcial3_Fechada = x.Parcial3_FECHADA;
  p.Parcial4_Fechada = x.Parcial4_FECHADA;
  p.Parcial1_Distancia = x.Parcial1_Distancia;
  p.Parcial2_Distancia = x.Parcial2_Distancia;
  p.Parcial3_Distancia = x.Parcial3_Distancia;
  p.Parcial4_Distancia = x.Parcial4_Distancia;
  // The difference is in days: from 45000.25 to 45000.375 gives 0.125, which is three hours.
  p.TempoExecutado = TDateTime(e.TempoColeta.Value() - e.InicioColetas.Value());
  p.DistanciaPercorrida = e.DistanciaPercorrida;
  // Caught here because VerificarPrevisao has not committed yet; an error from the receiver would
  // otherwise roll back the partials just written.
  try {
    outputs_.atualizar_parciais(p);
  } catch (const std::exception& ex) {
    logs_.setores.AdicionarErroCritico(ex, "Erro em ProcessarSetores.EnviarParciais", false);
  }
}

// ---------------------------------------------------------------- macros and positions

bool SectorExecutions::AtualizarSetor(std::size_t indice, const TSetor& macro) {
  // Classifies the macro's status and applies it to one held execution, supplying the database
  // work through hooks. True asks the caller to remove the execution, which is not done here so
  // that e and the index stay valid. An exception gives false, so the execution stays held.
  TSetorRealizado& e = *executions_[indice];
  // The cast serves to call the accessors on a const macro; the macro is only read here.
  auto& m = const_cast<TSetor&>(macro);
  const int32_t status = m.GetStatus().Codigo;
  const int classe = VerificaStatus(status_, status, logs_.setores);
  ProgressHooks hooks;
  // Passing true schedules a retry, because a macro can arrive before its window has been stored.
  hooks.adicionar_coleta = [&](TSetorRealizado& x) { AdicionarColeta(x, true); };
  hooks.encerrar_cumprimento = [&](TSetorRealizado& x) {
    EncerraSetorCumprimento(x.CodigoSetorCumprimento, x.CodigoSetorRealizado, true);
  };
  // Forced, since an ended execution must not keep a retry whatever its count.
  hooks.remover_tentativa = [&](int32_t realizado) {
    RemoverTentativaCarregarColetas(realizado, true);
  };
  try {
    StartIfNeeded();
    return sectors::AtualizarSetor(e, status, classe, m.GetVeiculo().DataHora, hooks,
                                   logs_.setores);
  } catch (const std::exception& ex) {
    logs_.setores.AdicionarErroCritico(ex, "TProcessarSetores.AtualizarSetor()", false);
    return false;
  }
}

// Removes the execution from the history source first and then from the list, because erasing
// destroys the object and leaves each reference to it dangling. Later executions move down by one,
// so a loop that calls this must stay on the same index.
void SectorExecutions::Remover(std::size_t indice) {
  TSetorRealizado& e = *executions_[indice];
  logs_.setores.Adicionar(
      fmt::format("Deletando setor([{}] {}) Cumpr({}) Veículo ({}) já finalizado!", e.CodigoSetor,
                  e.Descricao, e.CodigoSetorCumprimento, e.CodigoVeiculo),
      false, TLogLevel::stWarning);
  history_.RemoverSetorRealizado(e);
  executions_.erase(executions_.begin() + static_cast<std::ptrdiff_t>(indice));
}

// Applies a macro to the vehicle's active executions with the same control, and looks in the store
// when there is none. The loop moves to the next index only if nothing was removed at the current
// one.
void SectorExecutions::ProcessarMacro(const TSetor& macro) {
  auto& s = const_cast<TSetor&>(macro);
  auto& veiculo = s.GetVeiculo();
  if (ignorado_ && ignorado_(veiculo.NumeroSerie)) return;
  logs_.setores.Adicionar(fmt::format(
      "Localizando(Macro) Setor({}) Chave Estrangeira Setor({}) Controle({}) Veiculo({})({}) "
      "DataHora({})",
      s.Codigo, s.Descricao, s.Controle, veiculo.Codigo, veiculo.Identificador,
      D(veiculo.DataHora)));
  bool encontrou = false;
  std::size_t i = 0;
  while (i < executions_.size()) {
    TSetorRealizado& r = *executions_[i];
    if (r.CodigoVeiculo != veiculo.Codigo) {
      ++i;
      continue;
    }
    StartIfNeeded();
    // An inactive execution with the same control does not count as found, so the store is still
    // searched; LocalizarSetor then skips it if it is already held.
    if (s.Controle == r.Controle && r.Ativo) {
      encontrou = true;
      logs_.setores.Adicionar("Setor encontrado para o controle e ativo!");
      if (AtualizarSetor(i, s))
        Remover(i);
      else
        ++i;
    } else {
      logs_.setores.Adicionar(s.Controle == r.Controle
                                  ? "Setor inativo!"
                                  : "Controle diferente do informado pela macro!");
      ++i;
    }
    // Commits after each execution of the vehicle, so an error in a later one cannot undo this
    // one.
    Commit();
  }
  logs_.setores.Adicionar(encontrou ? "Encontrou Setor" : "Não Encontrou Setor");
  // An end status for an execution that is not held has nothing to end, so nothing is loaded for
  // it.
  if (!encontrou && VerificaStatus(status_, s.GetStatus().Codigo, logs_.setores) != kFinalizarSetor)
    LocalizarSetor(s.Codigo, veiculo.Codigo, veiculo.DataHora, s.Controle, "M");
  Commit();
}

// Runs each held execution of the vehicle through ProcessarSetor, active or not, since an inactive
// one may still have windows to burn. Only when none is held does the position lead to a search in
// the store.
void SectorExecutions::ProcessarPeriodico(const TPontoPeriodico& posicao) {
  if (ignorado_ && ignorado_(posicao.NumeroSerie)) return;
  logs_.setores.Adicionar(fmt::format("Localizando(Periódico) Veiculo ({})({}) DataHora({})",
                                      posicao.CodigoVeiculo, posicao.Identificador,
                                      D(posicao.DataHora)));
  bool encontrou = false;
  std::size_t i = 0;
  while (i < executions_.size()) {
    TSetorRealizado& r = *executions_[i];
    if (r.CodigoVeiculo != posicao.CodigoVeiculo) {
      ++i;
      continue;
    }
    encontrou = true;
    StartIfNeeded();
    if (ProcessarSetor(i)) {
      // These steps must come before Remover, which destroys the object behind r. The retry entry
      // is kept apart from the execution and would otherwise outlive it.
      RemoverTentativaCarregarColetas(r.CodigoSetorRealizado, true);
      EncerraSetorCumprimento(r.CodigoSetorCumprimento, r.CodigoSetorRealizado, true);
      Remover(i);
    } else {
      ++i;
    }
    Commit();
  }
  logs_.setores.Adicionar(encontrou ? "Encontrou Setor" : "Não Encontrou Setor");
  // A position names no sector, so 0 is passed and the search rests on the vehicle and the time.
  if (!encontrou) LocalizarSetor(0, posicao.CodigoVeiculo, posicao.DataHora, "", "P");
}

// ---------------------------------------------------------------- initial load

std::vector<int> SectorExecutions::Inicializar(
    const std::function<bool(const std::string&)>& ignorado, const std::function<bool()>& terminar) {
  // Loads the open executions in cycles and processes what is held after each one, so finished
  // executions leave memory before more are loaded. The result lists how many were started in each
  // cycle.
  std::vector<int> ciclos;
  logs_.setores.InicioProcedimento(fmt::format(
      "Inicializar - Verificar setores antigos em aberto [Últimos {} dias]", max_dias_));
  // The open executions are read once; each cycle goes on from the row where the last one
  // stopped.
  std::optional<std::vector<ExecutionRow>> rows;
  std::size_t next = 0;
  for (;;) {
    // Declared outside the try block because the end of the cycle needs the count even after an
    // exception.
    int iniciados = 0;
    try {
      int32_t ultimo_setor = -1;
      TDateTime ultima_data;
      StartIfNeeded();
      // Read only in the first cycle. If the query fails, rows stays empty, the count is 0 and the
      // loop ends below.
      if (!rows) rows = store_.SetoresAbertos(max_dias_, Agora());
      const std::string carregando =
          fmt::format("Carregando {} setores encontrado em {} dias - {} já estão na lista",
                      std::min(rows->size(), next + 50), max_dias_, executions_.size());
      logs_.setores.Adicionar(carregando, false, TLogLevel::stWarning);
      logs_.principal.Adicionar(carregando, false, TLogLevel::stWarning);
      for (; next < rows->size(); ++next) {
        const ExecutionRow& row = (*rows)[next];
        // A break skips the increment, so next still points to the row that was not handled.
        if (terminar && terminar()) break;
        if (ignorado && ignorado(row.NumeroSerie)) continue;
        bool carregado = false;
        for (const auto& e : executions_)
          carregado = carregado || (e->CodigoSetorRealizado == row.CodigoSetorRealizado &&
                                    e->CodigoRota == row.CodigoRota);
        if (carregado) {
          logs_.setores.Adicionar(
              fmt::format("JÁ INICIADO - ([{}] {}) {}Ativo Rota({}): Veículo({}) SetorRealz({}) "
                          "DtIni({}) DtFim({})",
                          row.CodigoSetor, row.Descricao, Ativo(row.DataHoraFim.Value() == 0),
                          row.CodigoRota, row.CodigoVeiculo, row.CodigoSetorRealizado,
                          D(row.DataHoraInicio), D(row.DataHoraFim)),
              false, TLogLevel::stWarning);
          continue;
        }
        // A batch stops only where the sector or the day changes, so neighbouring rows of one
        // sector and day are held together when their compliance record may be closed. With 60
        // such rows in a row, all 60 start in one cycle.
        if (iniciados > 50 &&
            (row.CodigoSetor != ultimo_setor || row.DataExecucao != ultima_data))
          break;
        // A failed start is not counted, but its sector and day still mark the current group.
        if (IniciarSetor(row)) ++iniciados;
        ultimo_setor = row.CodigoSetor;
        ultima_data = row.DataExecucao;
      }
      Commit();
      logs_.setores.Adicionar(
          fmt::format("Processando {} Setores - {} novos", executions_.size(), iniciados));
      // Goes over the whole list, including executions left from earlier cycles, which get another
      // pass each time.
      std::size_t i = 0;
      while (i < executions_.size() && !(terminar && terminar())) {
        logs_.setores.Adicionar(fmt::format("Posição {} de {} - {} processados", i + 1,
                                            executions_.size(), i),
                                false, TLogLevel::stWarning);
        TSetorRealizado& e = *executions_[i];
        QuantidadesPacman(e);
        // An ended execution gets no forecast. An active one kept from an earlier cycle may
        // already have its code, and then only its partials are reloaded.
        if (e.Ativo) {
          if (e.CodigoPrevisao == 0)
            IniciaPrevisao(e);
          else if (e.InicioColetas.Value() != 0)
            AtualizarParciaisCalculadas(e);
        }
        if (ProcessarSetor(i)) {
          // Closing comes before the removal, since e no longer exists after it.
          EncerraSetorCumprimento(e.CodigoSetorCumprimento, e.CodigoSetorRealizado, true);
          Remover(i);
        } else {
          ++i;
        }
        Commit();
      }
    } catch (const std::exception& ex) {
      // An error ends the pass over the list for this cycle only. Executions already started stay
      // held, and the count decides below whether another cycle follows.
      logs_.principal.AdicionarErroCritico(ex, "Inicializar.", false);
      logs_.setores.AdicionarErroCritico(ex, "Inicializar.", false);
      if (tr_.InTransaction()) tr_.Rollback();
    }
    history_.LimparHistoricos();
    Commit();
    ciclos.push_back(iniciados);
    // A full batch has at least 51 starts, so fewer than 50 means the rows are used up or an error
    // cut the cycle short. With 120 rows of different sectors the cycles start 51, 51 and 18; with
    // exactly 51 rows a second cycle starts 0 and ends the loop.
    if (iniciados < 50 || (terminar && terminar())) break;
  }
  const std::string total = fmt::format("Total de Setores em aberto: {}", executions_.size());
  logs_.setores.Adicionar(total, false, TLogLevel::stWarning);
  logs_.principal.Adicionar(total, false, TLogLevel::stWarning);
  logs_.setores.TerminoProcedimento();
  return ciclos;
}

}  // namespace quorvel::processes::sectors
