/*
 * Decides whether an event of a vehicle becomes an alarm. ValidarAlarme finds the operation and
 * the configuration, moves the vehicle to the event's position and time, and lets RunChain ask the
 * operation's rule checks in a fixed order before the outcome is stored in the vehicle's state.
 * The controller owns the operations, the fence shapes and the sectors; an operation holds its
 * fence codes, vehicles and configurations and goes back to the controller for shapes and data.
 * Reads share one transaction of the source, which the outermost opener closes. Inicializar has to
 * succeed first, fences before operations. Between BeginPass and EndPass or RollbackPass, vehicle
 * states can be restored and side effects wait.
 */
#include "processes/rules/controle_regras_alarmes.h"

#include <fmt/format.h>

#include <cmath>

#include "common/config/common_functions.h"
#include "common/geo/g_array_lat_lng.h"
#include "processes/rules/rule_log.h"

namespace quorvel::processes {

using common::DateTimeToStrSec;

namespace {

const char* BoolText(bool v) { return v ? "True" : "False"; }

// The source is asked in whole millionths of a degree. Rounding instead of truncating keeps a
// product such as -23550519.9999 at -23550520 rather than one unit off; 180 degrees gives
// 180000000, which fits an int.
int Micro(double degrees) { return static_cast<int>(std::llround(degrees * 1'000'000.0)); }

// The year is cut to two digits, so 5 March 2024 at 14:07:09 becomes "05.03.24 14:07:09".
std::string ShortTime(TDateTime t) {
  const platform::DateParts p = t.ToParts();
  return fmt::format("{:02}.{:02}.{:02} {:02}:{:02}:{:02}", p.day, p.month, p.year % 100, p.hour,
                     p.minute, p.second);
}

// Takes a difference in days and drops its sign. Hours are not wrapped at 24: 1.5 days is 129600
// seconds and gives "36:00:00".
std::string Interval(double days) {
  const int64_t total = std::llround(std::fabs(days) * 86'400.0);
  return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

// The rules transaction for one read: started here only when none is active, and then committed
// on success or rolled back on failure.
class SourceScope {
 public:
  // Begin answers whether it opened a transaction. A scope nested in another one gets false, and
  // its Commit and destructor then leave the transaction to the outer owner, so a helper that
  // reads on its own can also be called in the middle of a longer load.
  explicit SourceScope(RuleSource& source) : source_(source), started_(source.Begin()) {}
  // Rolls back when the scope is left without Commit, by an exception or an early return. A
  // failing Rollback is swallowed because the destructor may be running while another exception
  // unwinds, and a second one would end the program.
  ~SourceScope() {
    if (started_ && !done_) {
      try {
        source_.Rollback();
      } catch (...) {
      }
    }
  }
  void Commit() {
    // If this throws, done_ stays false and the destructor still tries the rollback.
    if (started_) source_.Commit();
    done_ = true;
  }
  bool Started() const { return started_; }

 private:
  RuleSource& source_;
  bool started_;
  bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TOperacao

TOperacao::TOperacao(TControleRegrasAlarmes& controle, const OperationRow& row)
    : fDescricao(row.Descricao),
      fCodigo(row.Codigo),
      fCodigoEmpresa(row.CodigoEmpresa),
      controle_(controle) {
  // The order matters: the status initialisation inside the later loads may test the fence codes,
  // and it returns at once while vehicles or configurations are empty. In a fresh operation it
  // therefore does its work in the third call, when all three lists are present.
  CarregarCercas();
  CarregarVeiculos();
  CarregarConfigAlarmes();
}

// Reads the fence codes of the operation; the shapes stay with the controller, which shares them
// among operations. An error is logged and passed on, so the caller decides what becomes of the
// load.
void TOperacao::CarregarCercas() {
  SourceScope scope(controle_.Source());
  try {
    fCercas = controle_.Source().OperationFences(fCodigo);
    // The cached list was built from the old codes. Clearing its generation forces
    // CercasCarregadas to rebuild it even when no shape changed in the controller.
    geracao_cercas_.reset();
    LogDebug(controle_.Logs().alarmes, "{} cercas associadas", fCercas.size());
    scope.Commit();
  } catch (const std::exception& e) {
    controle_.Logs().principal.AdicionarErroCritico(e, "CarregarCercas", false);
    throw;
  }
}

// Replaces the vehicle state objects with new ones built from the rows, so pointers obtained
// earlier from GetVeiculo end here, and the statuses are initialised again at the end.
void TOperacao::CarregarVeiculos() {
  SourceScope scope(controle_.Source());
  try {
    fVeiculos.clear();
    vehicle_index_.clear();
    for (const VehicleRow& r : controle_.Source().OperationVehicles(fCodigo)) {
      // State is kept per pair of vehicle and alarm code: vehicle 10 with alarms 1 and 2 gives two
      // objects. When a pair comes twice, the first row wins.
      const int64_t key = VehicleKey(r.CodigoVeiculo, r.CodigoAlarmes);
      if (vehicle_index_.count(key)) continue;
      // Rows carry millionths of a degree while the state works in degrees: -23550520 becomes
      // -23.55052. The object lives on the heap, so the pointer put in the index stays good when
      // the vector grows.
      fVeiculos.push_back(std::make_unique<TVeiculoRegra>(
          r.Identificador, r.NumeroSerie, r.Placa, r.CodigoVeiculo, r.CodigoDispositivo,
          r.CodigoVisor, r.CodigoGrupoControle, r.CodigoAlarmes, r.Latitude / 1'000'000.0,
          r.Longitude / 1'000'000.0, r.DataHora, false, r.Macro2));
      vehicle_index_.emplace(key, fVeiculos.back().get());
    }
    LogDebug(controle_.Logs().alarmes, "{} veículos associados", fVeiculos.size());
    // Runs before the commit so that the reference and sector queries it makes use the same
    // transaction as the vehicle rows.
    SetarStatusVeiculos();
    scope.Commit();
  } catch (const std::exception& e) {
    controle_.Logs().alarmes.AdicionarErroCritico(e, "CarregarVeiculos", false);
    throw;
  }
}

// Rebuilds the configurations and their index, then initialises the vehicles' statuses against
// them. The variable step names the stage reached, and the error line carries it before the
// exception goes on to the caller.
void TOperacao::CarregarConfigAlarmes() {
  SourceScope scope(controle_.Source());
  std::string step = "Limpar";
  try {
    fConfigAlarmes.clear();
    config_index_.clear();
    step = "Parametrizar e Abrir";
    std::vector<ConfigRow> rows = controle_.Source().OperationConfigs(fCodigo);
    step = "Correr Lista de Qry";
    for (const ConfigRow& row : rows) {
      step = "Adicionar a lista de alarmes";
      fConfigAlarmes.push_back(std::make_unique<TConfigAlarme>(row));
      const TConfigAlarme& config = *fConfigAlarmes.back();
      // The index borrows the pointer owned by the vector, so both have to be cleared together.
      // For a repeated code emplace keeps the first configuration.
      config_index_.emplace(config.fCodigo, fConfigAlarmes.back().get());
      // One configuration is enough to raise the flag: instance "S", origin "PER" and zero in
      // fPossuiRegrasCumprimento. Inicializar and the partial reload pass it up to the
      // controller's own flag.
      if (!fExisteRegrasPeriodico && config.fInstanciaExecucao == "S" &&
          config.fOrigemEvento == "PER" && config.fPossuiRegrasCumprimento == 0)
        fExisteRegrasPeriodico = true;
    }
    LogDebug(controle_.Logs().alarmes, "{:02} alarmes associados", fConfigAlarmes.size());
    SetarStatusVeiculos();
    scope.Commit();
  } catch (const std::exception& e) {
    controle_.Logs().alarmes.AdicionarErroCritico(e, "TOperacao.CarregarConfigAlarmes." + step,
                                                  false);
    throw;
  }
}

// Gives each vehicle a starting status for the configurations that share its alarm code, so that
// the first real event is compared with a known state.
void TOperacao::SetarStatusVeiculos() {
  if (fVeiculos.empty() || fConfigAlarmes.empty()) return;
  for (const auto& veiculo : fVeiculos) {
    LogDebug(controle_.Logs().alarmes, "TOperacao.SetarStatusVeiculos ({})",
             veiculo->fCodigoVeiculo);
    for (const auto& config : fConfigAlarmes) {
      if (config->fCodigoAlarme != veiculo->fCodigoAlarme) continue;
      if (config->fPossuiRegrasEntidade) {
        // The status starts as false and is then set from the actual position.
        // VerificarEstadoEntidade is called for what it stores in the vehicle, and its outputs are
        // thrown away. Without it, a vehicle already inside a fence at load time would seem to
        // enter it at the next event.
        veiculo->IniciarStatusEntidade(*config, false);
        GLatLng posicao;
        bool dentro = false, entrando = false, saindo = false;
        VerificarEstadoEntidade(*veiculo, *config, posicao, dentro, entrando, saindo);
      }
      if (!config->fPersistente) veiculo->IniciarStatus(*config, false);
    }
  }
}

// When the code is unknown, config is left as it was, so callers must look at the return value
// before using the pointer.
bool TOperacao::EventoExiste(int codigo, TConfigAlarme*& config) const {
  auto it = config_index_.find(codigo);
  if (it == config_index_.end()) return false;
  config = it->second;
  return true;
}

bool TOperacao::VeiculoExiste(int veiculo, int alarme) const {
  return vehicle_index_.count(VehicleKey(veiculo, alarme)) != 0;
}

bool TOperacao::CercaExiste(int cerca) const {
  for (int c : fCercas)
    if (c == cerca) return true;
  return false;
}

// Joins the operation's fence codes with the controller's shapes and keeps the result until the
// controller's generation number moves. The generation check is what keeps these borrowed pointers
// valid, because AddFence and EraseFence raise the number when they change the set.
const std::vector<TOperacao::CercaCarregada>& TOperacao::CercasCarregadas() {
  if (geracao_cercas_ != controle_.GeracaoCercas()) {
    cercas_carregadas_.clear();
    for (int codigo : fCercas) {
      const TCercaEletronica* cerca = controle_.Cerca(codigo);
      // A code without a loaded shape keeps its place with a default box and a null pointer.
      // QualquerCercaContem tests the box before it uses the pointer, so that default box has to
      // refuse all points.
      cercas_carregadas_.push_back({cerca ? cerca->Limites() : AreaSet::Caixa{}, cerca});
    }
    geracao_cercas_ = controle_.GeracaoCercas();
  }
  return cercas_carregadas_;
}

bool TOperacao::QualquerCercaContem(const GLatLng& ponto) {
  // With debug lines kept, the test goes through the controller, which logs each fence it tries.
  // Both paths must give the same answer, since the log level may not change an alarm decision.
  if (KeepsDebug(controle_.Logs().alarmes)) {
    for (int cerca : fCercas)
      if (controle_.CercaContem(ponto, cerca)) return true;
    return false;
  }
  // Nothing logged: the nine points are worked out once, and a fence whose box is away from
  // all of them is passed over.
  const TolerantPoints pontos(ponto);
  for (const CercaCarregada& c : CercasCarregadas())
    if (c.caixa.PodeConter(pontos) && c.cerca->ContemTolerante(pontos, nullptr)) return true;
  return false;
}

// An index outside the list gives -1 instead of an error.
int TOperacao::GetCerca(int indice) const {
  if (indice < 0 || indice >= static_cast<int>(fCercas.size())) return -1;
  return fCercas[static_cast<std::size_t>(indice)];
}

// Finds the state for this vehicle and the configuration's alarm code and brings it up to the
// event. Null means that the vehicle is not associated, that its macro kind does not fit the
// configuration, or that an exception was logged. The position is updated before the macro test,
// so a null answer can still leave the vehicle moved.
TVeiculoRegra* TOperacao::GetVeiculo(int codigo, const TConfigAlarme& config, double latitude,
                                     double longitude, TDateTime data_hora, bool periodico) {
  try {
    auto it = vehicle_index_.find(VehicleKey(codigo, config.fCodigoAlarme));
    if (it == vehicle_index_.end()) return nullptr;
    TVeiculoRegra& v = *it->second;
    // Has to come before the first change below, because the copy taken here is what RollbackPass
    // puts back.
    controle_.Remember(v);
    auto& log_periodico = controle_.Logs().periodico;
    // Latitude and longitude both at zero mean that the event has no position, and then just the
    // time is taken over. One non-zero coordinate is enough to count as a position.
    if (latitude != 0 || longitude != 0) {
      v.AtualizarPosicao(latitude, longitude, data_hora);
      // The periodic position moves forward in time only: a late message with an older time
      // updates the current position but leaves the periodic one.
      if (periodico && data_hora > v.fPosicaoPeriodico.DataHora) {
        LogDebug(log_periodico, "GetVeículo[{}] DataHora({}) - Periodico Atualizado({})", codigo,
                 SecText{data_hora}, SecText{v.fPosicaoPeriodico.DataHora});
        v.AtualizarPosicaoPeriodico(latitude, longitude, data_hora);
      }
    } else if (data_hora.Value() != 0) {
      v.AtualizarDataHora(data_hora);
      if (periodico && data_hora > v.fPosicaoPeriodico.DataHora) {
        LogDebug(log_periodico, "GetVeículo[{}] - Hora Periodico Atualizado({})", codigo,
                 SecText{data_hora});
        v.AtualizarDataHoraPeriodico(data_hora);
      }
    } else {
      LogDebug(log_periodico, "GetVeículo[{}] - Posição e DataHora zeradas", codigo);
    }
    const std::string& origem = config.fOrigemEvento;
    // Origins other than the two macro kinds accept any vehicle. "MC2" needs fUsaMacro2 set and
    // "MAC" needs it clear, so a "MAC" event for a vehicle with fUsaMacro2 returns null.
    if (origem != "MAC" && origem != "MC2") return &v;
    if (origem == "MC2" && v.fUsaMacro2) return &v;
    if (origem == "MAC" && !v.fUsaMacro2) return &v;
    LogDebug(controle_.Logs().alarmes,
             "GetVeículo[{}] - Origem Evento não identificado: {} - Retorna Nulo", codigo, origem);
    return nullptr;
  } catch (const std::exception& e) {
    controle_.Logs().alarmes.AdicionarErroCritico(
        e, fmt::format("TOperacao.GetVeiculoOperacao({} -> {})", fDescricao, codigo), false);
    return nullptr;
  }
}

bool TOperacao::ValidarRegrasEntidade(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                                      GLatLng& posicao_regra) {
  bool dentro = false, entrando = false, saindo = false;
  // False here means that the state could not be worked out, for example because the vehicle has
  // no fMatricula for a rule that needs it. The rule then fails without the configuration being
  // asked.
  if (!VerificarEstadoEntidade(veiculo, config, posicao_regra, dentro, entrando, saindo))
    return false;
  return config.ValidarRegrasEntidade(dentro, entrando, saindo);
}

// An empty result stands both for no active sector and for a failed read. The failure is logged
// and not thrown, so the entity check goes on and treats the vehicle as outside.
std::optional<int> TOperacao::PossuiSetorAtivo(TVeiculoRegra& veiculo) {
  auto& log = controle_.Logs().alarmes;
  try {
    SourceScope scope(controle_.Source());
    std::optional<int> setor = controle_.Source().ActiveSector(
        veiculo.fCodigoVeiculo, veiculo.fMicroArea, veiculo.fPosicao.DataHora);
    if (!setor) log.Adicionar("Nenhum setor associado");
    scope.Commit();
    LogDebug(log, "Result = {}", BoolText(setor.has_value()));
    return setor;
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TVeiculoRegra.PossuiSetorAtivo(qry.Open)", false);
    return std::nullopt;
  }
}

// Works out whether the vehicle is inside any of the configuration's entities and compares that
// with the stored state to tell entering from leaving. It also stores the new state, so a second
// call for the same position reports neither. A false return means that an entity could not be
// checked for lack of data, and the stored state is then kept.
bool TOperacao::VerificarEstadoEntidade(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                                        GLatLng& posicao_regra, bool& dentro_out, bool& entrando,
                                        bool& saindo) {
  auto& log = controle_.Logs().alarmes;
  RuleSource& source = controle_.Source();
  LogDebug(log, "VerificarEstadoEntidade ({}) : {}", veiculo.fCodigoVeiculo,
           config.fListaEntidades.size());
  SourceScope scope(source);
  try {
    // Read before AlterouStatusEntidade below, which replaces the stored value; saindo is derived
    // from this old one.
    const bool antigo = veiculo.GetStatusEntidade(config.fCodigo);
    bool dentro = false;
    bool resposta = true;
    const GLatLng& p = veiculo.fPosicao;
    const int lat = Micro(p.Lat), lng = Micro(p.Lng);
    for (const TEntidade& entidade : config.fListaEntidades) {
      // The entities are alternatives, so the first one that contains the vehicle ends the search
      // and saves the remaining queries.
      if (dentro) break;
      switch (entidade.Kind()) {
        case EntityKind::kQualquerReferencia:
          log.Adicionar("Referencia Operacao - Criar DataSet");
          dentro = source.Reference(ReferenceKind::kOperacao, lat, lng, fCodigo, {}).Total > 0;
          break;
        case EntityKind::kReferenciaTipo: {
          LogDebug(log, "ReferenciaTipo({})", entidade.fValor);
          const ReferenceAnswer a =
              source.Reference(ReferenceKind::kTipo, lat, lng, entidade.fValor, {});
          dentro = a.Total > 0;
          if (dentro) {
            LogDebug(log, "ReferenciaTipo({}) Encontrou Referencia: {}", entidade.fValor,
                     a.Descricao);
            posicao_regra.CodigoReferencia = a.Total;
          }
          break;
        }
        case EntityKind::kReferenciaFixa:
          LogDebug(log, "ReferenciaFixa({})", entidade.fValor);
          dentro = source.Reference(ReferenceKind::kFixa, lat, lng, entidade.fValor, {}).Total > 0;
          break;
        case EntityKind::kReferenciaColaborador:
        case EntityKind::kReferenciaEncontro: {
          const bool colaborador = entidade.Kind() == EntityKind::kReferenciaColaborador;
          LogDebug(log, "{}({}) <> EmptyStr - Criar DataSet",
                   colaborador ? "Referencia Colaborador" : "Referencia Encontro",
                   veiculo.fMatricula);
          // Without a fMatricula there is nothing to look up. The break leaves the switch, not the
          // loop, so the remaining entities are still tried, but resposta stays false for the
          // whole call.
          if (veiculo.fMatricula.empty()) {
            resposta = false;
            break;
          }
          dentro =
              source
                  .Reference(colaborador ? ReferenceKind::kColaborador : ReferenceKind::kEncontro,
                             lat, lng, fCodigo, veiculo.fMatricula)
                  .Total > 0;
          break;
        }
        case EntityKind::kReferenciaItinerario: {
          LogDebug(log, "Referencia Itinerario({}, {}) <> EmptyStr - Criar DataSet", veiculo.fOS,
                   veiculo.fMatricula);
          if (veiculo.fOS.empty() || veiculo.fMatricula.empty()) {
            resposta = false;
            break;
          }
          ItineraryQuery q;
          q.Latitude = lat;
          q.Longitude = lng;
          q.Distancia = entidade.fDistancia;
          q.OS = veiculo.fOS;
          q.CodigoVeiculo = veiculo.fCodigoVeiculo;
          q.Matricula = veiculo.fMatricula;
          // The whole part of the value is the day, so 45000.75, which is 18:00, is asked as
          // 45000.0.
          q.DataExecucao = TDateTime(std::floor(p.DataHora.Value()));
          const int total = source.ItineraryPoints(q);
          LogDebug(log,
                   "VerificarEmReferenciaPontoItinerario Latitude({}) Longitude({}) Distancia({}) "
                   "OS({}) CodigoVeiculo({}) Matricula({}) DataExecucao({}) Total({})",
                   lat, lng, q.Distancia, q.OS, q.CodigoVeiculo, q.Matricula,
                   DateTimeToStrSec(q.DataExecucao).substr(0, 10), total);
          dentro = total > 0;
          break;
        }
        case EntityKind::kSetorAtivo: {
          log.Adicionar("SetorAtivo");
          // Two steps: the source tells which sector is active for the vehicle at this time, and
          // the controller then tests the position against that sector's areas. No active sector
          // leaves dentro false.
          if (std::optional<int> setor = PossuiSetorAtivo(veiculo)) {
            LogDebug(log, "Veiculo ({}) Posição({},{}) Setor ({})", veiculo.fCodigoVeiculo, p.Lat,
                     p.Lng, *setor);
            dentro = controle_.SetorContem(p, *setor);
          }
          break;
        }
        case EntityKind::kQualquerCerca:
          log.Adicionar("CercaOperacao");
          LogDebug(log, "Verificando estado em {} cercas", fCercas.size());
          dentro = QualquerCercaContem(p);
          break;
        case EntityKind::kCercaEspecifica:
          LogDebug(log, "CercaEspecifica({})", entidade.fValor);
          dentro = controle_.CercaContem(p, entidade.fValor);
          break;
        case EntityKind::kNone:
          break;
      }
    }
    entrando = false;
    saindo = false;
    dentro_out = dentro;
    // The order of the two conditions matters: when resposta is false, AlterouStatusEntidade is
    // not called and the stored state survives.
    if (resposta && veiculo.AlterouStatusEntidade(config, dentro)) {
      // Reached on a change of state. From outside to inside gives entrando true and saindo false;
      // from inside to outside gives the reverse.
      entrando = dentro;
      saindo = antigo;
      LogDebug(log, "EstadoAntigo({}) EstadoAtual({}) EstaEntrando({}) EstaSaindo({})",
               antigo ? "Dentro" : "Fora", dentro ? "Dentro" : "Fora", BoolText(entrando),
               BoolText(saindo));
    }
    scope.Commit();
    LogDebug(log, "Result = {}", BoolText(resposta));
    return resposta;
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TOperacao.VerificarEstadoEntidade", false);
    // Passed on after logging. RunChain keeps it until its closing steps are done, while a load
    // that came here through SetarStatusVeiculos is abandoned.
    throw;
  }
}

bool TOperacao::ValidarRegrasHorario(TVeiculoRegra& veiculo, const TConfigAlarme& config) {
  auto& log = controle_.Logs().alarmes;
  log.Adicionar("TOperacao.ValidarRegrasHorario");
  // The test uses the time of the vehicle's position, not the present time, so a delayed message
  // is judged by when it happened.
  const bool dentro = config.fConfigHorario.DentroHorario(veiculo.fPosicao.DataHora);
  LogDebug(log, "DeveEstarDentroHorario? {}", BoolText(config.fDentroHorario));
  const bool result = config.ValidarRegrasHorario(dentro);
  LogDebug(log, "Result = {}", BoolText(result));
  return result;
}

// Compares the distance driven since a related event with a permitted one. A missing related
// event, a periodic position that lags behind, an empty history or an exception each give false,
// so none of them raises an alarm.
bool TOperacao::ValidarRegrasDistancia(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                                       GLatLng& posicao_regra) {
  auto& log = controle_.Logs().alarmes;
  log.Adicionar("TOperacao.ValidarRegrasDistancia");
  std::string step = "Veiculo.GetEventoDistancia";
  try {
    GLatLng origem;
    veiculo.GetEventoDistancia(config.fCodigo, origem);
    // A zero time marks that no related event is on record for this configuration.
    if (origem.DataHora.Value() == 0) {
      log.Adicionar("Sem Evento de Relação - DataHora da Ocorrencia esta zerada");
      return false;
    }
    step = "CompararDataHoraPeriodico";
    // The history read below ends at the event's time. While the latest periodic position is older
    // than the event, the rule is refused instead of being measured on that history.
    if (veiculo.fPosicaoPeriodico.DataHora < veiculo.fPosicao.DataHora) {
      LogDebug(log, "DataHoraPeriodico({}) < DataHoraEvento({})",
               SecText{veiculo.fPosicaoPeriodico.DataHora}, SecText{veiculo.fPosicao.DataHora});
      return false;
    }
    // Hands the related event's place and time back to the caller. CodigoReferencia is left alone,
    // so a value set by the entity rule stays.
    posicao_regra.Lat = origem.Lat;
    posicao_regra.Lng = origem.Lng;
    posicao_regra.DataHora = origem.DataHora;
    LogDebug(log, "EventoOrigem({}) EventoRelacao({})", SecText{veiculo.fPosicao.DataHora},
             SecText{origem.DataHora});
    step = "qryHistorico.Open";
    std::vector<GLatLng> pontos;
    {
      // The inner block ends the scope right after the read. A transaction opened here is thus
      // closed before the road calculation, which can then take its time without holding it.
      SourceScope scope(controle_.Source());
      pontos = controle_.Source().History(veiculo.fCodigoVeiculo, veiculo.fCodigoDispositivo,
                                          origem.DataHora, veiculo.fPosicao.DataHora);
      scope.Commit();
    }
    if (pontos.empty()) {
      LogDebug(log,
               "HistoricoVazio CodigoVeiculo({}) CodigoDispositivo({}) Inicio({}) "
               "Fim({})",
               veiculo.fCodigoVeiculo, veiculo.fCodigoDispositivo, SecText{origem.DataHora},
               SecText{veiculo.fPosicao.DataHora});
      return false;
    }
    step = "GArrayLatLng.Create";
    const common::GArrayLatLng historico(std::move(pontos));
    const double percorrida = static_cast<double>(historico.Distancia());
    double permitida = 0;
    if (config.fDistanciaCalculada) {
      step = "CalcularDistancia";
      const double estrada = controle_.Road().CalcularDistancia(origem, veiculo.fPosicao);
      // fDistanciaValor is a percentage of tolerance in this mode: a road distance of 10000 with a
      // value of 20 gives 10000 * 1.2 = 12000. In the fixed mode the same field is the permitted
      // distance itself.
      permitida = std::nearbyint(estrada * (config.fDistanciaValor / 100.0 + 1));
    } else if (config.fDistanciaFixa) {
      permitida = config.fDistanciaValor;
    }
    step = "Log";
    const std::string intervalo =
        Interval(veiculo.fPosicao.DataHora.Value() - origem.DataHora.Value());
    if (config.fDistanciaCalculada)
      LogDebug(log,
               "PrimeiroHistorico({}) UltimoHistorico({}) PontosHistorico({}) Intervalo({}) "
               "DistanciaPercorrida({:f}) DistanciaCalculada({:f}) Tolerancia({})",
               SecText{historico.First().DataHora}, SecText{historico.Last().DataHora},
               historico.Count(), intervalo, percorrida / 1000, permitida / 1000,
               config.fDistanciaValor);
    else
      LogDebug(log,
               "PrimeiroHistorico({}) UltimoHistorico({}) PontosHistorico({}) Intervalo({}) "
               "DistanciaPercorrida({:f}) DistanciaFixa({:f})",
               SecText{historico.First().DataHora}, SecText{historico.Last().DataHora},
               historico.Count(), intervalo, percorrida / 1000, permitida / 1000);
    step = "ConfigAlarme.ValidarRegrasDistancia";
    const bool result = config.ValidarRegrasDistancia(percorrida, permitida);
    LogDebug(log, "Result = {}", BoolText(result));
    return result;
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TOperacao.ValidarRegrasDistancia(" + step + ")", false);
    return false;
  }
}

// Compares the time since a related event with a permitted time. Both are fractions of a day, so
// 30 minutes is about 0.0208 and 12 hours is 0.5. Without a related event the rule fails.
bool TOperacao::ValidarRegrasTempo(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                                   GLatLng& posicao_regra) {
  auto& log = controle_.Logs().alarmes;
  log.Adicionar("ValidarRegrasTempo");
  GLatLng origem;
  veiculo.GetEventoTempo(config.fCodigo, origem);
  LogDebug(log, "Ocorrencia DataHora({}) ", SecText{origem.DataHora});
  if (origem.DataHora.Value() == 0) return false;
  posicao_regra.Lat = origem.Lat;
  posicao_regra.Lng = origem.Lng;
  posicao_regra.DataHora = origem.DataHora;
  const double transcorrido = veiculo.fPosicao.DataHora.Value() - origem.DataHora.Value();
  // The limit of the vehicle goes before the fixed one of the configuration when both flags are
  // set; with neither flag the permitted time is zero.
  const double aceitavel = config.fTempoSLA    ? veiculo.fTempoSLA
                           : config.fTempoFixo ? config.fTempoValor
                                               : 0.0;
  LogDebug(log, "TempoTranscorrido({}) TempoAceitavel({})", SecText{TDateTime(transcorrido)},
           SecText{TDateTime(aceitavel)});
  const bool result = config.ValidarRegrasTempo(transcorrido, aceitavel);
  LogDebug(log, "Result = {}", BoolText(result));
  return result;
}

// Tells whether the vehicle's sector work counts as complete. No record and a failed read both
// count as complete, so the itinerary rule that negates this answer does not alarm on missing
// data.
bool TOperacao::ValidaCumprimentoSetor(TVeiculoRegra& veiculo, GLatLng& posicao_regra) {
  auto& log = controle_.Logs().alarmes;
  log.Adicionar("TOperacao.ValidarRegrasItinerario");
  bool completo = true;
  try {
    SourceScope scope(controle_.Source());
    const std::optional<SectorCompletion> row =
        controle_.Source().Completion(veiculo.fCodigoVeiculo, veiculo.fPosicao.DataHora);
    if (!row) {
      log.Adicionar("ValidaCumprimentoSetor = Nenhum Registro Encontrado");
    } else {
      // Three ways to be complete: marked "T", marked "F" with nothing to do, or at least one
      // vehicle in the sector. "F" with Total 3 and TotalVeiculos 0 is incomplete; the same row
      // with TotalVeiculos 1 is complete.
      completo = row->Cumprido == "T" || (row->Cumprido == "F" && row->Total == 0) ||
                 row->TotalVeiculos > 0;
      posicao_regra.CodigoSetorCumprimento = row->CodigoSetoresCumprimento;
      LogDebug(log,
               "ValidaCumprimentoSetor[Veiculo({}) DataHora({})] =>  (Cumprido[{}], Total[{:02}], "
               "QtdVeiculosNoSetor[{:02}]) = Result[{}] CumprimentoSetor[{}])",
               veiculo.fCodigoVeiculo, SecText{veiculo.fPosicao.DataHora}, row->Cumprido,
               row->Total, row->TotalVeiculos, BoolText(completo), row->CodigoSetoresCumprimento);
    }
    scope.Commit();
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(
        e,
        fmt::format("TVeiculoRegra.ValidaCumprimentoSetor({}, {})", veiculo.fCodigoVeiculo,
                    DateTimeToStrSec(veiculo.fPosicao.DataHora)),
        false);
    // Needed because the row may already have set completo to false before the commit failed.
    completo = true;
  }
  LogDebug(log, "Result = {}", BoolText(completo));
  return completo;
}

bool TOperacao::ValidarRegrasItinerario(TVeiculoRegra& veiculo, GLatLng& posicao_regra) {
  auto& log = controle_.Logs().alarmes;
  log.Adicionar("TOperacao.ValidarRegrasItinerario");
  // The alarm is about work not done, so the rule holds when completion is false.
  const bool result = !ValidaCumprimentoSetor(veiculo, posicao_regra);
  LogDebug(log, "Result = {}", BoolText(result));
  return result;
}

// ---------------------------------------------------------------------------------------------
// TControleRegrasAlarmes

TControleRegrasAlarmes::TControleRegrasAlarmes(int delta_horas, RuleSource& source,
                                               RoadDistance& road, RuleActions& actions,
                                               RuleLogs logs, platform::Clock& clock)
    : source_(source), road_(road), actions_(actions), logs_(logs), clock_(clock) {
  // Nothing is loaded by the constructor. DeveInicializar answers true until Inicializar has set a
  // due time.
  SetarDeltaReinicializacao(delta_horas);
}

TControleRegrasAlarmes::~TControleRegrasAlarmes() {
  // Rolls back a transaction still open when the controller goes away. Errors are swallowed
  // because a destructor must not throw.
  try {
    if (source_.InTransaction()) source_.Rollback();
  } catch (...) {
  }
}

void TControleRegrasAlarmes::SetarDeltaReinicializacao(int horas) {
  // Negative hours become 0, which turns the timed reload off. The cast comes before the
  // multiplication because 597 hours in milliseconds would already overflow a 32-bit int; 6 hours
  // gives 21600000.
  fDeltaReinicializacao =
      platform::Milliseconds(static_cast<int64_t>(std::max(horas, 0)) * 3'600'000);
}

// Clearing the due time makes DeveInicializar answer true at the next question; nothing is
// reloaded here.
void TControleRegrasAlarmes::Reinicializar() { fProximaReinicializacao.reset(); }

bool TControleRegrasAlarmes::DeveInicializar() const {
  if (!fProximaReinicializacao) return true;
  // With a zero interval the due time is ignored, and a new load happens only after Reinicializar.
  // Otherwise the steady clock decides, so changing the system time does not bring the reload
  // forward or delay it.
  return fDeltaReinicializacao.count() != 0 && *fProximaReinicializacao < clock_.SteadyNow();
}

// A fence already loaded is kept and not read again, so a refresh has to call EraseFence first.
// The areas are read before the map changes, and a failed read leaves both the map and the
// generation as they were.
void TControleRegrasAlarmes::AddFence(int codigo) {
  if (fCercas.count(codigo)) return;
  fCercas.emplace(codigo, std::make_unique<TCercaEletronica>(codigo, source_.FenceAreas(codigo)));
  ++geracao_cercas_;
}

void TControleRegrasAlarmes::EraseFence(int codigo) {
  // The number moves when something was really removed, because the operations' cached lists may
  // still point to the destroyed fence.
  if (fCercas.erase(codigo) != 0) ++geracao_cercas_;
}

// Loads everything anew in one transaction and sets the next due time. On failure it logs the step
// reached, rolls back, clears the due time so that DeveInicializar asks for another load, and
// throws RuleInitError.
void TControleRegrasAlarmes::Inicializar() {
  fInicializando = true;
  logs_.alarmes.InicioProcedimento("TControleRegrasAlarmes.Inicializar");
  std::string step = "StartTransaction";
  try {
    // Opened before the loads so that the scopes inside the TOperacao constructors find it active
    // and do not commit on their own.
    if (!source_.InTransaction()) source_.Begin();
    // The fences come first: the status initialisation of each operation's vehicles checks
    // them, and would otherwise store every vehicle as outside its fences.
    step = "Carregando Cercas";
    const std::vector<int> cercas = source_.Fences();
    LogDebug(logs_.alarmes, "Carregando {} cercas", cercas.size());
    fCercas.clear();
    ++geracao_cercas_;
    for (int codigo : cercas) {
      step = fmt::format("CarregandoCerca({})", codigo);
      // After the clear above, this matters for a code listed twice: the fence is dropped and read
      // again instead of being skipped by AddFence.
      EraseFence(codigo);
      AddFence(codigo);
    }
    step = "Carregando Operacoes";
    const std::vector<OperationRow> operacoes = source_.Operations();
    LogDebug(logs_.alarmes, "Carregando {} Operacoes", operacoes.size());
    // Destroys the vehicles and configurations of the old operations too, so pointers into them
    // must not be held across a call to Inicializar.
    fOperacoes.clear();
    for (const OperationRow& row : operacoes) {
      step = fmt::format("CarregandoOperacao({} - {})", row.Codigo, row.Descricao);
      fOperacoes.push_back(std::make_unique<TOperacao>(*this, row));
      if (fOperacoes.back()->fExisteRegrasPeriodico) fExisteRegrasPeriodico = true;
    }
    step = "Carregando Comandos";
    // Without a command in the source, the parameters and code from an earlier load stay in place.
    if (std::optional<AlertCommand> comando = source_.DriverAlertCommand()) {
      fParametrosAlerta = comando->Parametros;
      fCodigoComandoAlerta = comando->Codigo;
    }
    if (source_.InTransaction()) source_.Commit();
    fInicializando = false;
    // Set after the commit, so the interval counts from the end of a successful load, not from its
    // start.
    fProximaReinicializacao = clock_.SteadyNow() + fDeltaReinicializacao;
    logs_.alarmes.Adicionar(" * * Inicialização Iniciada com Sucesso!! * * ");
    logs_.alarmes.TerminoProcedimento();
  } catch (const std::exception& e) {
    logs_.alarmes.AdicionarErroCritico(e, "TControleRegrasAlarmes.Inicializar(" + step + ")",
                                       false);
    // The rollback has its own try so that its failure is logged as well and the caller still
    // receives RuleInitError.
    try {
      if (source_.InTransaction()) source_.Rollback();
    } catch (const std::exception& rollback) {
      logs_.alarmes.AdicionarErroCritico(rollback, "TControleRegrasAlarmes.Inicializar(Rollback)",
                                         false);
    }
    Reinicializar();
    logs_.alarmes.TerminoProcedimento();
    throw RuleInitError();
  }
}

TOperacao* TControleRegrasAlarmes::FindOperation(int codigo) const {
  for (const auto& op : fOperacoes)
    if (op->fCodigo == codigo) return op.get();
  return nullptr;
}

const TCercaEletronica* TControleRegrasAlarmes::Cerca(int cerca) const {
  auto it = fCercas.find(cerca);
  return it == fCercas.end() ? nullptr : it->second.get();
}

// A failed read is logged and passed on, so no company code is made up. The log line says whether
// this call had opened the transaction itself.
int TControleRegrasAlarmes::GetCodigoEmpresa(int veiculo) {
  SourceScope scope(source_);
  try {
    const int empresa = source_.CompanyOfVehicle(veiculo);
    scope.Commit();
    return empresa;
  } catch (const std::exception& e) {
    logs_.alarmes.AdicionarErroCritico(e,
                                       fmt::format("GetCodigoEmpresa[{}] | AbriuTransação: [{}]",
                                                   veiculo, BoolText(scope.Started())),
                                       false);
    throw;
  }
}

// Sectors are read on first use and then kept. The reference stays good while more sectors are
// added, since the list holds pointers and not the objects themselves.
TSetor& TControleRegrasAlarmes::GetSetor(int codigo) {
  logs_.alarmes.Adicionar("| -> GetSetor.CorrerSetores");
  for (auto it = fSetores.rbegin(); it != fSetores.rend(); ++it) {
    if ((*it)->fCodigo == codigo) {
      logs_.alarmes.Adicionar("| -> GetSetor.ResultEncontrado.Retornar");
      return **it;
    }
  }
  logs_.alarmes.Adicionar("| -> GetSetor.ResultNãoEncontrado.CriarTSetor");
  SourceScope scope(source_);
  auto setor = std::make_unique<TSetor>(codigo, source_.SectorAreas(codigo));
  logs_.alarmes.Adicionar("| -> GetSetor.ResultNãoEncontrado.AdicionarListaSetores");
  fSetores.push_back(std::move(setor));
  logs_.alarmes.Adicionar("| -> GetSetor.ResultNãoEncontrado.CommitarAlterações se for o caso");
  // During Inicializar the transaction belongs to the running load, which commits it at its end.
  if (!fInicializando) scope.Commit();
  return *fSetores.back();
}

bool TControleRegrasAlarmes::SetorContem(const GLatLng& ponto, int setor) {
  LogDebug(logs_.alarmes, "Carregando Setor[{}]", setor);
  TSetor& s = GetSetor(setor);
  LogDebug(logs_.alarmes, "Verificando se setor contém pontos ({}, {})", ponto.Lat, ponto.Lng);
  const bool result = s.ContemTolerante(ponto, &logs_.alarmes);
  LogDebug(logs_.alarmes, "SetorContem : {}", BoolText(result));
  return result;
}

bool TControleRegrasAlarmes::CercaContem(const GLatLng& ponto, int cerca) {
  // Called once per fence of an operation for every event: the lines are only built when the
  // alarm log keeps debug lines.
  const bool verbose = logs_.alarmes.LogLevel() == common::TLogLevel::stDebug;
  if (verbose)
    LogDebug(logs_.alarmes, "Verificando se cerca({}) contém pontos ({},{})", cerca, ponto.Lat,
             ponto.Lng);
  bool result = false;
  // A code without a loaded fence counts as not containing the point.
  if (const TCercaEletronica* c = Cerca(cerca)) {
    if (verbose) logs_.alarmes.Adicionar("Validando pontos na cerca");
    result = c->ContemTolerante(ponto, verbose ? &logs_.alarmes : nullptr);
  }
  if (verbose) LogDebug(logs_.alarmes, "CercaContem : {}", BoolText(result));
  return result;
}

// Gives the verdict for one event. Zero keys, an unknown operation or configuration, and a vehicle
// that is not associated return the verdict as constructed. Exceptions are logged and do not reach
// the caller.
AlarmVerdict TControleRegrasAlarmes::ValidarAlarme(int operacao_codigo, int config_codigo,
                                                   int veiculo_codigo, double latitude,
                                                   double longitude, TDateTime data_hora) {
  AlarmVerdict verdict;
  std::string step = "Log";
  auto& log = logs_.alarmes;
  AbrirProcedimento(
      log, "ValidarAlarme CodigoOperacao({}) CodigoAlarmeEvento({}) CodigoVeiculo({}) DataHora({})",
      operacao_codigo, config_codigo, veiculo_codigo, SecText{data_hora});
  try {
    if (config_codigo == 0 || veiculo_codigo == 0 || data_hora.Value() == 0) {
      log.Adicionar("Informações Zeradas - Return False");
      log.TerminoProcedimento();
      return verdict;
    }
    step = "Encontrar Operação";
    TOperacao* operacao = nullptr;
    TConfigAlarme* config = nullptr;
    for (const auto& op : fOperacoes) {
      step = "Operacao.EventoExiste";
      // Both codes have to match: the configuration is looked up only in the operation named by
      // the caller. EventoExiste fills config, so it is set whenever operacao is.
      if (op->fCodigo == operacao_codigo && op->EventoExiste(config_codigo, config)) {
        operacao = op.get();
        break;
      }
    }
    if (!operacao) {
      log.Adicionar("Evento não encontrado em nenhuma operação");
      log.TerminoProcedimento();
      return verdict;
    }
    LogDebug(log, "Alarme({}) Operação({})",
             config->fDescricao.empty() ? config->fEvento : config->fDescricao,
             operacao->fDescricao);
    step = "Operacao.GetVeiculo";
    // The last argument is false because this event is not a periodic one, so the periodic
    // position that the distance rule compares with is not moved here.
    TVeiculoRegra* veiculo =
        operacao->GetVeiculo(veiculo_codigo, *config, latitude, longitude, data_hora, false);
    if (!veiculo) {
      log.Adicionar("Veículo não associado a operação");
      log.TerminoProcedimento();
      return verdict;
    }
    // Has to be queued before the chain runs. The chain may ask for a new timer, and held effects
    // are released in the order they came; the other way round, the stop would end the timer just
    // started.
    Effect([this, veiculo, codigo = config->fCodigo] {
      actions_.FinalizarTimerVeiculo(*veiculo, codigo);
    });
    step = "ValidarRegras";
    GLatLng posicao_regra;
    const ChainOutcome outcome =
        RunChain(*operacao, *veiculo, *config, verdict.regra_origem, posicao_regra);
    verdict.valido = outcome.result;
    if (verdict.valido) verdict.codigo_referencia = posicao_regra.CodigoReferencia;
    verdict.enviar_operador = config->fEnviarOperador;
    // The chain's closing steps already stored the outcome of a non-persistent configuration;
    // storing the final answer again would re-arm it, and a lasting condition would alarm on
    // every second event. Only the early exits of the chain store it here.
    step = "Veiculo.AlterouStatus";
    // Reached with closing_ran false when the configuration has no rules or the same position time
    // was already handled.
    if (!fInicializando && !config->fPersistente && !outcome.closing_ran)
      veiculo->AlterouStatus(*config, verdict.valido);
    LogDebug(log, "ValidouAlarme={}", BoolText(verdict.valido));
    if (verdict.valido) LogDebug(log, "EnviarOperador={}", BoolText(verdict.enviar_operador));
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TControleRegrasAlarmes.ValidarAlarme(" + step + ")", false);
  }
  log.TerminoProcedimento();
  return verdict;
}

// From here until EndPass or RollbackPass, changed vehicles are copied first and timers and alerts
// wait, so a group of decisions can be undone as a whole.
void TControleRegrasAlarmes::BeginPass() {
  pass_journal_.emplace();
  HoldEffects();
}

void TControleRegrasAlarmes::EndPass() {
  // The copies go first: the decisions are final by now, and state changed by a released effect
  // must not be recorded as part of the pass.
  pass_journal_.reset();
  ReleaseEffects();
}

// Starts with an empty list; effects still held from before are discarded.
void TControleRegrasAlarmes::HoldEffects() { held_effects_.emplace(); }

void TControleRegrasAlarmes::ReleaseEffects() {
  if (!held_effects_) return;
  // Moved to a local list, with holding switched off, before the first effect runs, so an effect
  // that leads to another one cannot alter the list being walked. If one throws, those after it
  // are not run.
  auto effects = std::move(*held_effects_);
  held_effects_.reset();
  for (auto& effect : effects) effect();
}

void TControleRegrasAlarmes::DropEffects() {
  if (held_effects_ && !held_effects_->empty())
    LogDebug(logs_.alarmes, "{} timers e alertas de decisões desfeitas descartados",
             held_effects_->size());
  held_effects_.reset();
}

// Undoes a pass: waiting effects are dropped and each remembered vehicle gets its earlier state
// back. Without a BeginPass before it, just the effects are dropped.
void TControleRegrasAlarmes::RollbackPass() {
  DropEffects();
  if (!pass_journal_) return;
  for (auto it = pass_journal_->rbegin(); it != pass_journal_->rend(); ++it)
    *it->first = it->second;
  if (!pass_journal_->empty())
    LogDebug(logs_.alarmes, "Estado de {} veículos restaurado após a reversão da passagem",
             pass_journal_->size());
  pass_journal_.reset();
}

// Outside a pass this does nothing. Inside one, the first copy of a vehicle is kept and later
// calls are ignored, because after two events the second copy would already contain the changes of
// the first.
void TControleRegrasAlarmes::Remember(TVeiculoRegra& veiculo) {
  if (!pass_journal_) return;
  for (const auto& [state, copy] : *pass_journal_)
    if (state == &veiculo) return;
  // The journal holds the vehicle's address, so the vehicles must not be reloaded between here and
  // RollbackPass.
  pass_journal_->emplace_back(&veiculo, veiculo);
}

bool TControleRegrasAlarmes::ValidarRegras(TOperacao& operacao, TVeiculoRegra& veiculo,
                                           TConfigAlarme& config, int& regra_origem,
                                           GLatLng& posicao_regra) {
  return RunChain(operacao, veiculo, config, regra_origem, posicao_regra).result;
}

TControleRegrasAlarmes::ChainOutcome TControleRegrasAlarmes::RunChain(TOperacao& operacao,
                                                                      TVeiculoRegra& veiculo,
                                                                      TConfigAlarme& config,
                                                                      int& regra_origem,
                                                                      GLatLng& posicao_regra) {
  // Asks the rule groups in the order entity, schedule, distance, time, limit, itinerary, then
  // stores the outcome and queues the driver messages. Exceptions from a rule group are logged at
  // the end and not passed on. The flag closing_ran tells ValidarAlarme that the status has
  // already been stored.
  auto& log = logs_.alarmes;
  AbrirProcedimento(
      log, "ValidarRegras Veiculo({}) Operacao({} - {}) PadraoAlarme({}) Evento({}) Alarme({})",
      veiculo.fCodigoVeiculo, operacao.fCodigo, operacao.fDescricao, config.fPadraoAlarme,
      config.fEvento, config.fDescricao);
  ChainOutcome out;
  regra_origem = 0;
  posicao_regra.DataHora = TDateTime();
  bool& result = out.result;
  auto finish = [&] {
    LogDebug(log, "ValidarRegras.Result = {}", BoolText(result));
    log.TerminoProcedimento();
    return out;
  };
  if (config.fNaoPossuiRegras) {
    log.Adicionar("Não possui regras");
    return finish();
  }
  const TDateTime ocorrencia = veiculo.GetOcorrenciaEvento(config);
  // The same position time was already judged for this configuration, so a repeated message is
  // refused. The test has to stand before SetOcorrenciaEvento, which would make both times equal
  // for a new event as well.
  if (ocorrencia.Value() != 0 && ocorrencia == veiculo.fPosicao.DataHora) {
    log.Adicionar("Ocorrencia mesmo horário que posição do veículo");
    result = false;
    return finish();
  }
  if (KeepsDebug(log))
    log.Adicionar("Setando ocorrencia do evento: " + ShortTime(veiculo.fPosicao.DataHora));
  // Recorded before the rules run, so an event whose rules fail with an exception also counts as
  // handled.
  veiculo.SetOcorrenciaEvento(config, veiculo.fPosicao.DataHora);

  std::exception_ptr failure;
  try {
    const bool todas = config.fValidaTodas;
    LogDebug(log, "ValidarTodas = {}", BoolText(todas));
    // Tells whether the answer is already settled. With fValidaTodas the first failed rule ends
    // the chain; without it the first fulfilled rule does. Results true then false therefore end
    // false in the first mode, and true after one rule in the second.
    auto stop = [&](const char* label) {
      LogDebug(log, "{}{}", label, BoolText(result));
      return (!result && todas) || (result && !todas);
    };
    // A loop that runs once, so that break can jump from any rule group to the closing steps.
    do {
      LogDebug(log, "PossuiRegrasEntidade = {}", BoolText(config.fPossuiRegrasEntidade));
      if (config.fPossuiRegrasEntidade) {
        result = operacao.ValidarRegrasEntidade(veiculo, config, posicao_regra);
        // regra_origem names the rule group behind the result. Entity, schedule and time write it
        // when it is still 0, while distance and itinerary overwrite it: entity plus time gives 1,
        // entity plus distance gives 3.
        if (result && regra_origem == 0) regra_origem = 1;
        if (stop(" ---> ValidouRegrasEntidade = ")) break;
      }
      LogDebug(log, "PossuiRegrasHorario = {}", BoolText(config.fPossuiRegrasHorario));
      if (config.fPossuiRegrasHorario) {
        result = operacao.ValidarRegrasHorario(veiculo, config);
        if (result && regra_origem == 0) regra_origem = 2;
        if (stop(" ---> ValidouRegrasHorario = ")) break;
      }
      LogDebug(log, "PossuiRegrasDistancia = {}", BoolText(config.fPossuiRegrasDistancia));
      if (config.fPossuiRegrasDistancia) {
        result = operacao.ValidarRegrasDistancia(veiculo, config, posicao_regra);
        if (result) regra_origem = 3;
        if (stop(" ---> ValidouRegrasDistancia = ")) break;
      }
      LogDebug(log, "PossuiRegrasTempo = {}", BoolText(config.fPossuiRegrasTempo));
      if (config.fPossuiRegrasTempo) {
        result = operacao.ValidarRegrasTempo(veiculo, config, posicao_regra);
        if (result && regra_origem == 0) regra_origem = 4;
        if (stop(" ---> ValidouRegrasTempo = ")) break;
      }
      LogDebug(log, "PossuiRegrasLimite = {}", BoolText(config.fPossuiRegrasLimite));
      if (config.fPossuiRegrasLimite) {
        // A limit rule gives no alarm at once; a timer is started and the result is false for now.
        // There is no stop test here, so an itinerary rule after it can still set the result. The
        // closure refers to the operation, vehicle and configuration, which must live until the
        // effect runs.
        result = false;
        Effect([this, &operacao, &veiculo, &config] {
          actions_.IniciarTimerVeiculo(operacao, veiculo, config);
        });
      }
      LogDebug(log, "PossuiRegrasItinerario = {}", BoolText(config.fPossuiRegrasItinerario));
      if (config.fPossuiRegrasItinerario) {
        if (config.fItinerarioTipo == 1) {
          result = false;
        } else {
          result = operacao.ValidarRegrasItinerario(veiculo, posicao_regra);
          LogDebug(log, " ---> ValidouRegrasItinerario={}", BoolText(result));
          if (result) regra_origem = 7;
        }
      }
    } while (false);
  } catch (...) {
    // Kept instead of handled here so that the closing steps below still run. At that point result
    // holds the answer of the last rule group that finished.
    failure = std::current_exception();
  }

  out.closing_ran = true;
  LogDebug(log, "ValidouRegras = {}", BoolText(result));
  if (!fInicializando && !config.fPersistente) {
    const bool changed = veiculo.AlterouStatus(config, result);
    LogDebug(log, "AlterouStatus={}", BoolText(changed));
    // An alarm needs a fulfilled rule and a change of status. Rule results true, true, false, true
    // therefore alarm on the first and the fourth event. Persistent configurations skip this and
    // alarm whenever the rules hold.
    result = result && changed;
    LogDebug(log, "GerarAlarme={}", BoolText(result));
  }
  if (result && config.fNotificarAoValidar) {
    LogDebug(log, "EnviarAlertaAoValidar Veiculo({}) AVL({}) Msg({})", veiculo.fDescricao,
             veiculo.fNumeroSerie, config.fTextoAoValidar);
    // The text is copied into the closure, but the vehicle is held by reference and has to exist
    // when a held effect is released.
    Effect([this, &veiculo, texto = config.fTextoAoValidar] {
      actions_.EnviarAlertaMotorista(veiculo, texto);
    });
  } else if (!result && config.fNotificarAoNaoValidar) {
    LogDebug(log, "EnviarAlertaAoNaoValidar Veiculo({}) AVL({}) Msg({})", veiculo.fDescricao,
             veiculo.fNumeroSerie, config.fTextoAoNaoValidar);
    Effect([this, &veiculo, texto = config.fTextoAoNaoValidar] {
      actions_.EnviarAlertaMotorista(veiculo, texto);
    });
  }
  if (failure) {
    try {
      // The stored exception is thrown again to reach its type and text. Something not derived
      // from std::exception is logged without details.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log.AdicionarErroCritico(e, "TControleRegrasAlarmes.ValidarRegras", false);
    } catch (...) {
      log.AdicionarErroCritico(nullptr, "TControleRegrasAlarmes.ValidarRegras", false);
    }
  }
  return finish();
}

// ---------------------------------------------------------------------------------------------
// Partial reloads

void TControleRegrasAlarmes::RecarregarConfigAlarmesOperacao(int codigo) {
  // Brings one operation in line with the source. A known one marked as deleted is removed,
  // another known one rereads its configurations and fences, and an unknown one is built when its
  // row exists and is not deleted. Errors are logged and rolled back without reaching the caller.
  std::string step = "NovoDataSet";
  try {
    // Opened up front so that the loads below share it and their scopes leave the commit to this
    // method.
    if (!source_.InTransaction()) source_.Begin();
    TOperacao* operacao = FindOperation(codigo);
    if (operacao) {
      step = fmt::format("VerificarOperacaoApagada({})", codigo);
      const std::optional<OperationRow> row = source_.Operation(codigo);
      if (row && row->Apagado) {
        step = fmt::format("ExcluirOperacao({})", codigo);
        for (auto it = fOperacoes.begin(); it != fOperacoes.end(); ++it) {
          if (it->get() == operacao) {
            // Erasing destroys the operation and invalidates the iterator, so the loop has to end
            // at once and operacao must not be used afterwards.
            fOperacoes.erase(it);
            break;
          }
        }
      } else {
        // A known operation whose row is not found also takes this branch, since just an explicit
        // mark removes it. Its vehicles are not reread; their statuses are initialised again by
        // the configuration load.
        step = fmt::format("RecarregarConfigOperacao({})", codigo);
        operacao->CarregarConfigAlarmes();
        RecarregarCercasOperacao(codigo);
      }
    } else {
      step = fmt::format("AbrirNovaOperacao({})", codigo);
      const std::optional<OperationRow> row = source_.Operation(codigo);
      if (row && !row->Apagado) {
        LogDebug(logs_.alarmes, "Adicionando nova Operacao({})", codigo);
        step = "CarregarNovaOperacao(" + row->Descricao + ")";
        fOperacoes.push_back(std::make_unique<TOperacao>(*this, *row));
        if (!fExisteRegrasPeriodico && fOperacoes.back()->fExisteRegrasPeriodico)
          fExisteRegrasPeriodico = true;
      }
    }
    if (source_.InTransaction()) source_.Commit();
  } catch (const std::exception& e) {
    logs_.alarmes.AdicionarErroCritico(
        e, "TControleRegrasAlarmes.RecarregarConfigAlarmesOperacao(" + step + ")", false);
    try {
      if (source_.InTransaction()) source_.Rollback();
    } catch (...) {
    }
  }
}

void TControleRegrasAlarmes::ApagarCercasOperacao(TOperacao& operacao) {
  // Works from the codes the operation holds now, so it has to run before CarregarCercas replaces
  // them.
  for (int codigo : operacao.fCercas) EraseFence(codigo);
}

void TControleRegrasAlarmes::RecriarCercasOperacao(TOperacao& operacao) {
  SourceScope scope(source_);
  // AddFence skips codes that are already loaded, so shapes are really reread only for those
  // erased beforehand.
  for (int codigo : operacao.fCercas) AddFence(codigo);
  scope.Commit();
}

void TControleRegrasAlarmes::RecarregarCercasOperacao(int codigo) {
  LogDebug(logs_.alarmes, "RecarregarCercasOperacao({})", codigo);
  TOperacao* operacao = FindOperation(codigo);
  if (!operacao) return;
  // The three steps depend on their order: erase by the old codes, read the new codes, then load
  // shapes for the new codes. An unknown operation has returned before this.
  ApagarCercasOperacao(*operacao);
  operacao->CarregarCercas();
  RecriarCercasOperacao(*operacao);
}

void TControleRegrasAlarmes::RecarregarCerca(int codigo) {
  LogDebug(logs_.alarmes, "RecarregarCerca({})", codigo);
  // Operations that list this fence reread their codes. The shape itself is then replaced once in
  // the controller, and the new generation number makes the cached lists pick it up.
  for (const auto& op : fOperacoes)
    if (op->CercaExiste(codigo)) op->CarregarCercas();
  // Without this, AddFence would find the old shape and keep it.
  EraseFence(codigo);
  SourceScope scope(source_);
  AddFence(codigo);
  scope.Commit();
}

void TControleRegrasAlarmes::RecarregarSetor(int setor) {
  LogDebug(logs_.alarmes, "RecarregarSetor({})", setor);
  // All operations go through the same erase, reread and load steps; the sector code is used in
  // the log line. An exception leaves the operations after it as they were and goes to the caller.
  for (const auto& op : fOperacoes) {
    ApagarCercasOperacao(*op);
    op->CarregarCercas();
    RecriarCercasOperacao(*op);
  }
}

void TControleRegrasAlarmes::RecarregarMacroSetor(int macro_setor) {
  LogDebug(logs_.alarmes, "RecarregarMacroSetor({})", macro_setor);
  // Same steps as in RecarregarSetor, and here too the erase must come before CarregarCercas,
  // which replaces the codes it works from.
  for (const auto& op : fOperacoes) {
    ApagarCercasOperacao(*op);
    op->CarregarCercas();
    RecriarCercasOperacao(*op);
  }
}

void TControleRegrasAlarmes::RecarregarOperacoes() {
  logs_.alarmes.Adicionar("RecarregarOperacoes");
  // Rereads just the vehicles; configurations and fences stay. States are rebuilt from the rows,
  // so occurrences and positions gathered since the last load are replaced, and a failure in one
  // operation ends the loop.
  for (const auto& op : fOperacoes) op->CarregarVeiculos();
}

}  // namespace quorvel::processes
