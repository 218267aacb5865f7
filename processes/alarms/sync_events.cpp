/*
 * Pairs a start alarm with the later alarm that ends it, and writes the end position, times and
 * odometer into the start's VEICULOS_ALARMES row. A start waits in a map under the key of its
 * expected end event, with a row in VEICULOS_ALARMES_CTRL_SINCR from which the map can be rebuilt.
 * IniciarlizarControleEventoSincronizado must run first, and the statements use the transaction it
 * binds. Apart from the daily clean-up nothing commits here, so the owner of the transaction
 * decides whether changes last.
 */
#include "processes/alarms/sync_events.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/log/quorvel_logger.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#if QV_PROCESSES_RULES
#include "processes/rules/controle_regras_alarmes.h"
#endif

namespace quorvel::processes {
namespace {

using common::TLogLevel;
using platform::TDateTime;
using platform::firebird::DataSet;
using platform::firebird::Query;
using platform::firebird::Transaction;

constexpr const char* kRemove = "DELETE FROM VEICULOS_ALARMES_CTRL_SINCR WHERE CODIGOALARME = :CODIGOALARME";
constexpr const char* kInsert =
    "INSERT INTO VEICULOS_ALARMES_CTRL_SINCR (CODIGOALARME) VALUES (:CODIGOALARME)";
// Counts from midnight of the current day, so a row goes once it was inserted before the start of
// the day 30 days back.
constexpr const char* kCleanUp =
    "DELETE FROM VEICULOS_ALARMES_CTRL_SINCR WHERE DATAHORA_INSERCAO < CURRENT_DATE - 30";
constexpr const char* kClose =
    "UPDATE VEICULOS_ALARMES  SET LATITUDE_FIM = :LATITUDE_FIM  , LONGITUDE_FIM = :LONGITUDE_FIM "
    " , DATAHORA_FIM = :DATAHORA_FIM  , DATAHORA_FIM_GMT = :DATAHORA_FIM_GMT  , "
    "DATAHORA_ORIGINAL_FIM = :DATAHORA_ORIGINAL_FIM  , HODOMETRO_FIM = :HODOMETRO_FIM  , "
    "HODOMETRO_SOBRA_FIM = :HODOMETRO_SOBRA_FIM  WHERE CODIGO = :CODIGO";
// The inner joins leave out a control row whose event is deleted or has no EVENTO_CONCATENADO;
// such a row stays in the table until the clean-up by age.
constexpr const char* kRebuild =
    "SELECT VA.CODIGO, VA.CODIGOVEICULO, TD.IDENTIFICADOR AS TIPO_DISPOSITIVO, "
    "VA.CODIGO_OPERACAO AS CODIGOOPERACAO, VA.CODIGOALARMEEVENTO, VA.IDENTIFICADOR_DE AS EVENTO, "
    "DE.EVENTO_CONCATENADO, VA.SINCRONIZADOR_EVENTO "
    "FROM VEICULOS_ALARMES VA "
    "INNER JOIN VEICULOS_ALARMES_CTRL_SINCR VACS ON VA.CODIGO = VACS.CODIGOALARME "
    "INNER JOIN ALARMES_EVENTOS AE ON VA.CODIGOALARMEEVENTO = AE.CODIGO "
    "INNER JOIN DISPOSITIVOS_EVENTOS DE ON AE.CODIGOEVENTO = DE.CODIGO AND DE.APAGADO = 'F' "
    "AND DE.EVENTO_CONCATENADO IS NOT NULL "
    "INNER JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DE.CODIGOTIPODISPOSITIVO";

// Text made only of blanks becomes empty, which the callers treat as no linked event.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// One instance serves the process. The helpers taking a State& expect its mutex to be held
// already, and since the mutex is not recursive, the binding's callbacks must not call this
// module's locking functions.
struct State {
  std::mutex mutex;
  // Sorted by key; one entry per key (a newer start replaces an older one).
  std::map<std::string, TEventoSincronizado> waiting;
  SyncEventsBinding binding;
  // Local time, like the clock value it is compared with.
  TDateTime next_clean_up;
  // Says that a rebuild was attempted, even if it failed or stopped early; only ForgetWaitingList
  // sets it back.
  bool built = false;
  // Prepared on the bound transaction; null while none is bound.
  std::unique_ptr<Query> remove, insert, clean_up, close;
};

// Guards only the pointer and is released before State::mutex is taken, so the two are never held
// together.
std::mutex g_state_mutex;
std::unique_ptr<State> g_state;

// For calls that make no sense before initialisation; those that can answer with a neutral value
// use FindState instead.
State& RequireState() {
  std::lock_guard lock(g_state_mutex);
  if (!g_state) throw std::logic_error("synchronised events not initialised");
  return *g_state;
}

State* FindState() {
  std::lock_guard lock(g_state_mutex);
  return g_state.get();
}

Transaction& BoundTransaction(State& s) {
  if (!s.binding.transaction)
    throw std::logic_error("synchronised events bound to no alarm thread's transaction");
  return *s.binding.transaction;
}

// Starts the transaction when needed and leaves it open, so several statements can share one
// commit or rollback.
void RunOn(State& s, Query& q) {
  Transaction& t = BoundTransaction(s);
  if (!t.InTransaction()) t.Start();
  q.ExecQuery();
}

void Log(State& s, const std::string& text, TLogLevel level = TLogLevel::stDebug) {
  if (s.binding.log) s.binding.log->Adicionar(text, false, level);
}

platform::Clock& ClockOf(State& s) {
  return s.binding.clock ? *s.binding.clock : platform::RealClock();
}

// Takes 02:00 of the following calendar day, even when today's 02:00 is still ahead: 01:00 on day
// 45000 gives 02:00 on day 45001.
TDateTime NextTwoOClock(TDateTime now) {
  return TDateTime(std::floor(now.Value()) + 1.0 + 2.0 / 24.0);
}

void RunCode(State& s, Query& q, int codigo) {
  q.ParamByName("CODIGOALARME").SetInteger(codigo);
  RunOn(s, q);
}

void RemoveRow(State& s, int codigo) {
  if (!s.remove) throw std::logic_error("synchronised events bound to no alarm thread");
  RunCode(s, *s.remove, codigo);
}

// Holds a start only when its operation knows the linked end event. With do_banco the alarm comes
// from the control table, so its row already exists and is not inserted again.
void AddLocked(State& s, const TAvisoNovosAlarmes& alarme, bool do_banco) {
  const std::string concatenado = Trim(alarme.IdentificadorEventoConcatenado);
  const bool known = !concatenado.empty() && s.binding.tem_evento_fim &&
                     s.binding.tem_evento_fim(alarme.CodigoOperacao, concatenado);
  const std::string key = getIdentificador(alarme);
  if (!known) {
    // No end event could match this start, so its stored row goes too; a new alarm has no row yet.
    if (do_banco) RemoveRow(s, alarme.CodigoAlarmeVeiculo);
    Log(s, fmt::format("* * * * * AdicionarEventoLista NÃO GERADO -> "
                       "[Veículo-TipoDispositivo-Operação-IdentificadorEventoConcatenado-"
                       "Sincronizador-Código] = [\"{}\"-{}]",
                       key, alarme.CodigoAlarmeVeiculo));
    return;
  }
  // The map holds one entry per key, so the body runs at most once. The older start loses its
  // control row as well, otherwise the next rebuild would bring it back.
  for (auto it = s.waiting.find(key); it != s.waiting.end(); it = s.waiting.find(key)) {
    Log(s, fmt::format("* * * * * RemoverEventoLista por ter igual ID -> "
                       "[Veículo-TipoDispositivo-Operação-IdentificadorEventoConcatenado-"
                       "SincronizadorEvento={}] [Antigo Sinc-Cod = {}-{}] [Novo Sinc-Cod = {}-{}]",
                       key, it->second.SincronizadorEvento(), it->second.CodigoAlarmeVeiculo(),
                       alarme.SincronizadorEvento, alarme.CodigoAlarmeVeiculo));
    RemoveRow(s, it->second.CodigoAlarmeVeiculo());
    s.waiting.erase(it);
  }
  Log(s, fmt::format("* * * * * AdicionarEventoLista -> "
                     "[Veículo-TipoDispositivo-Operação-IdentificadorEventoConcatenado-"
                     "Sincronizador-Código] = [{}->{}]",
                     key, alarme.CodigoAlarmeVeiculo));
  // Checked after the removal above, so a start without a valid code still displaces the older
  // one.
  if (key.empty() || alarme.CodigoAlarmeVeiculo <= 0) return;
  s.waiting.insert_or_assign(key,
                             TEventoSincronizado(alarme.CodigoAlarmeVeiculo, alarme.SincronizadorEvento));
  if (!do_banco) {
    if (!s.insert) throw std::logic_error("synchronised events bound to no alarm thread");
    RunCode(s, *s.insert, alarme.CodigoAlarmeVeiculo);
  }
}

// Adds to the map without clearing it. Exceptions end here in the log, and passo then still names
// the step reached; success leaves it empty.
void BuildLocked(State& s, std::string& passo) {
  s.built = true;
  try {
    passo = "Montar Lista Espera";
    Transaction& t = BoundTransaction(s);
    if (!t.InTransaction()) t.Start();
    DataSet ds(t.DefaultDatabase(), &t, kRebuild);
    ds.Open();
    if (ds.Eof()) {
      Log(s, "NÃO Montar Lista Espera");
    } else {
      Log(s, "Montar Lista Espera");
      for (; !ds.Eof(); ds.Next()) {
        // A stop request leaves the list partly filled.
        if (s.binding.terminated && s.binding.terminated()) break;
        const int sincronizador = ds.FieldByName("SINCRONIZADOR_EVENTO").AsInteger();
        // VerificaEventoConcatenado refuses alarms without a positive synchroniser, so such a
        // start could never be closed.
        if (sincronizador <= 0) continue;
        TAvisoNovosAlarmes alarme;
        alarme.CodigoAlarmeVeiculo = ds.FieldByName("CODIGO").AsInteger();
        alarme.CodigoVeiculo = ds.FieldByName("CODIGOVEICULO").AsInteger();
        alarme.CodigoOperacao = ds.FieldByName("CODIGOOPERACAO").AsInteger();
        alarme.IdentificadorEventoConcatenado = ds.FieldByName("EVENTO_CONCATENADO").AsString();
        alarme.SincronizadorEvento = sincronizador;
        alarme.TipoDispositivo = ds.FieldByName("TIPO_DISPOSITIVO").AsString();
        AddLocked(s, alarme, true);
        passo = fmt::format("Montar Lista Espera: {:02d}", s.waiting.size());
      }
    }
    Log(s, fmt::format("Total Lista Espera: {}", s.waiting.size()));
    ds.Close();
    passo.clear();
  } catch (const std::exception& e) {
    if (s.binding.log) s.binding.log->AdicionarErroCritico(e, "MontarListaEspera", false);
  }
}

}  // namespace

// Compares the text exactly, so blanks must be trimmed beforehand, as AddLocked does. An unknown
// operation answers false, as does a build without the rule stack.
bool TemEventoFim(const TControleRegrasAlarmes& regras, int codigo_operacao,
                  const std::string& id_evento) {
#if QV_PROCESSES_RULES
  const TOperacao* operacao = regras.FindOperation(codigo_operacao);
  if (!operacao) return false;
  for (const auto& config : operacao->ConfigAlarmes())
    if (config->fIdEvento == id_evento) return true;
  return false;
#else
  (void)regras;
  (void)codigo_operacao;
  (void)id_evento;
  return false;
#endif
}

// Start and end meet on the same key because a start uses its linked event and an end, having
// none, its own. A start linked to E2 and an end E2, both for vehicle 7, device type X, operation
// 3 and synchroniser 15, give "7-X-3-E2-15". Without any event the key is empty.
std::string getIdentificador(const TAvisoNovosAlarmes& alarme) {
  std::string evento = Trim(alarme.IdentificadorEventoConcatenado).empty()
                           ? alarme.IdentificadorEvento
                           : alarme.IdentificadorEventoConcatenado;
  if (evento.empty()) return {};
  return fmt::format("{}-{}-{}-{}-{}", alarme.CodigoVeiculo, alarme.TipoDispositivo,
                     alarme.CodigoOperacao, evento, alarme.SincronizadorEvento);
}

// May be called again with a new transaction: statements and binding are replaced, while the
// waiting list, its built flag and the clean-up time stay.
void IniciarlizarControleEventoSincronizado(const SyncEventsBinding& binding) {
  State* s = nullptr;
  {
    std::lock_guard lock(g_state_mutex);
    if (!g_state) {
      g_state = std::make_unique<State>();
      const auto now = TDateTime::FromLocal(
          (binding.clock ? *binding.clock : platform::RealClock()).Now());
      g_state->next_clean_up = NextTwoOClock(now);
    }
    s = g_state.get();
  }
  std::lock_guard lock(s->mutex);
  // The old statements go before the binding that holds their transaction is replaced.
  s->remove.reset();
  s->insert.reset();
  s->clean_up.reset();
  s->close.reset();
  s->binding = binding;
  if (!binding.transaction) return;
  Transaction& t = *binding.transaction;
  auto make = [&t](const char* sql) {
    auto q = std::make_unique<Query>(t.DefaultDatabase(), &t, sql);
    q->Prepare();
    return q;
  };
  s->remove = make(kRemove);
  s->insert = make(kInsert);
  s->clean_up = make(kCleanUp);
  s->close = make(kClose);
}

// To be called before the transaction is destroyed, since the statements refer to it.
void UnbindSyncEvents(const Transaction& transaction) {
  State* s = FindState();
  if (!s) return;
  std::lock_guard lock(s->mutex);
  // A former owner that unbinds late must not cut off the transaction bound after it.
  if (s->binding.transaction != &transaction) return;
  s->remove.reset();
  s->insert.reset();
  s->clean_up.reset();
  s->close.reset();
  s->binding = SyncEventsBinding{};
}

bool ProcessoSincronizadoIniciado() { return FindState() != nullptr; }

int TotalEventosConcatenados() {
  State* s = FindState();
  if (!s) return 0;
  std::lock_guard lock(s->mutex);
  return static_cast<int>(s->waiting.size());
}

void AdicionarEventoListaEsperaConcatenado(const TAvisoNovosAlarmes& alarme, bool do_banco) {
  State& s = RequireState();
  std::lock_guard lock(s.mutex);
  AddLocked(s, alarme, do_banco);
}

// On success CodigoAlarmeVeiculo of the given alarm becomes the code of the start it closed, so
// the caller can tell which row was updated.
bool VerificaEventoConcatenado(TAvisoNovosAlarmes& alarme) {
  // Tested before RequireState, so alarms without a synchroniser pass even when nothing is
  // initialised.
  if (alarme.SincronizadorEvento <= 0) return false;
  State& s = RequireState();
  std::lock_guard lock(s.mutex);
  const std::string key = getIdentificador(alarme);
  Log(s, fmt::format("Procurar Evento Concatenado na Lista de Espera [{}]", key));
  bool closed = false;
  for (auto it = s.waiting.find(key); it != s.waiting.end(); it = s.waiting.find(key)) {
    // A copy, because the map entry is erased below while its code is still in use.
    const TEventoSincronizado entry = it->second;
    Log(s, fmt::format("* * * * * Recuperar Lista Espera -> "
                       "[Veículo-TipoDispositivio-Operação-IdentificadorEvento-Sincronizador-"
                       "Código] [{}-{}]",
                       key, entry.CodigoAlarmeVeiculo()));
    if (entry.CodigoAlarmeVeiculo() > 0 && entry.SincronizadorEvento() == alarme.SincronizadorEvento) {
      if (!s.close) throw std::logic_error("synchronised events bound to no alarm thread");
      Query& q = *s.close;
      q.ParamByName("CODIGO").SetInteger(entry.CodigoAlarmeVeiculo());
      q.ParamByName("LATITUDE_FIM").SetInteger(alarme.Latitude);
      q.ParamByName("LONGITUDE_FIM").SetInteger(alarme.Longitude);
      q.ParamByName("DATAHORA_FIM").SetDateTime(alarme.DataHora);
      q.ParamByName("DATAHORA_FIM_GMT").SetDateTime(alarme.DataHoraGMT);
      q.ParamByName("DATAHORA_ORIGINAL_FIM").SetDateTime(alarme.DataHora_Original);
      q.ParamByName("HODOMETRO_FIM").SetInteger(alarme.Hodometro);
      q.ParamByName("HODOMETRO_SOBRA_FIM").SetInteger(alarme.HodometroSobra);
      RunOn(s, q);
      alarme.CodigoAlarmeVeiculo = entry.CodigoAlarmeVeiculo();
      Log(s, fmt::format("Atualizado Alarmes: {}", entry.CodigoAlarmeVeiculo()));
      closed = true;
    } else {
      Log(s, fmt::format("Não foi possível recuperar o código do alarme do veículo: {} Sinc.:{}",
                         key, alarme.SincronizadorEvento));
    }
    // Entry and control row go whether or not the close succeeded, which also ends the loop.
    RemoveRow(s, entry.CodigoAlarmeVeiculo());
    s.waiting.erase(key);
  }
  return closed;
}

void MontarListaEspera(std::string& passo) {
  State& s = RequireState();
  std::lock_guard lock(s.mutex);
  BuildLocked(s, passo);
}

// Leaves the built flag alone, so WaitingListBuilt keeps its answer; ForgetWaitingList resets
// both.
void LimparListaEspera() {
  State* s = FindState();
  if (!s) return;
  std::lock_guard lock(s->mutex);
  s->waiting.clear();
}

bool WaitingListBuilt() {
  State* s = FindState();
  if (!s) return false;
  std::lock_guard lock(s->mutex);
  return s->built;
}

void ForgetWaitingList() {
  State* s = FindState();
  if (!s) return;
  std::lock_guard lock(s->mutex);
  s->waiting.clear();
  s->built = false;
}

// Runs at most one clean-up a call and does nothing until the planned time has passed. A failure
// leaves that time unchanged, so the next call tries again.
void VerificarLimpezaConcatenado(std::string& passo) {
  State& s = RequireState();
  std::lock_guard lock(s.mutex);
  const TDateTime now = TDateTime::FromLocal(ClockOf(s).Now());
  if (!(now > s.next_clean_up)) return;
  const std::string prefix = "[LimparAntigosEventosConcatenados] ";
  Transaction* t = s.binding.transaction;
  try {
    passo = "Limpeza";
    if (!s.clean_up || !t) throw std::logic_error("synchronised events bound to no alarm thread");
    RunOn(s, *s.clean_up);
    // The map may still hold starts whose rows were just deleted, so it is rebuilt from what
    // remains. With no row deleted it stays as it is.
    if (s.clean_up->RowsAffected() > 0) {
      passo = "Limpando lista de eventos concatenados";
      Log(s, prefix + passo);
      s.waiting.clear();
      passo = "Montando lista de Eventos Concatenados";
      Log(s, prefix + passo);
      BuildLocked(s, passo);
    }
    passo = "Commit";
    // Commits everything pending on the shared transaction, not only the clean-up.
    if (t->InTransaction()) t->CommitRetaining();
    passo = "Atualizar Data";
    // Adds one day to the planned time and not to now, which keeps the hour at 02:00 however late
    // the pass ran.
    s.next_clean_up = s.next_clean_up.Value() == 0
                          ? NextTwoOClock(now)
                          : TDateTime(s.next_clean_up.Value() + 1.0);
  } catch (const std::exception& e) {
    if (s.binding.log)
      s.binding.log->AdicionarErroCritico(e, "LIMPEZA DE EVENTOS CONCATENADOS." + passo, false);
    // Undoes all uncommitted work on the transaction; RunOn starts a new one for the next
    // statement.
    if (t && t->InTransaction()) t->Rollback();
  }
}

// Touches only the table; a matching entry in the waiting list stays.
void RemoverBDEventoSincronizado(int codigo_alarme) {
  State& s = RequireState();
  std::lock_guard lock(s.mutex);
  RemoveRow(s, codigo_alarme);
}

void InserirBDEventoSincronizado(int codigo_alarme) {
  State& s = RequireState();
  std::lock_guard lock(s.mutex);
  if (!s.insert) throw std::logic_error("synchronised events bound to no alarm thread");
  RunCode(s, *s.insert, codigo_alarme);
}

// Gives an empty date before initialisation.
TDateTime ProximaLimpezaConcatenado() {
  State* s = FindState();
  if (!s) return {};
  std::lock_guard lock(s->mutex);
  return s->next_clean_up;
}

// No other call may be in progress, because the others use the state after releasing the pointer's
// lock.
void ResetSyncEventsForTests() {
  std::lock_guard lock(g_state_mutex);
  g_state.reset();
}

}  // namespace quorvel::processes
