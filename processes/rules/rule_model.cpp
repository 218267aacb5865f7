/*
 * Turns configured alarm rows into rule objects that answer yes-or-no questions, and remembers per
 * vehicle what those answers were last time. A ConfigRow becomes a TConfigAlarme, whose derived
 * flags say which groups of rules apply and whose Validar methods test values the caller has
 * already measured. TVeiculoRegra stores its results under the configuration's fCodigo, so one
 * vehicle can carry independent state for many configurations. Its Alterou methods compare and
 * store in one step, which makes them the place where a change is detected. No locking is done
 * here, so callers sharing a vehicle between threads must serialise access.
 */
#include "processes/rules/rule_model.h"

#include <cmath>

namespace quorvel::processes {

// The pair of category and subcategory decides first, and the remaining arguments count only where
// a branch reads them. For example (0, 1, 1, 2) gives kReferenciaItinerario whatever valor is,
// while (0, 1, 2, 0) ends as kNone. A valor of 0 means "any" for references and fences alike.
EntityKind ClassifyEntity(int categoria, int sub_categoria, int tipo, int sub_tipo, int valor) {
  if (categoria == 0 && sub_categoria == 0)
    return valor == 0 ? EntityKind::kQualquerReferencia : EntityKind::kReferenciaTipo;
  if (categoria == 0 && sub_categoria == 1) {
    if (tipo == 0) return EntityKind::kReferenciaFixa;
    if (tipo == 1) {
      if (sub_tipo == 0) return EntityKind::kReferenciaColaborador;
      if (sub_tipo == 1) return EntityKind::kReferenciaEncontro;
      if (sub_tipo == 2) return EntityKind::kReferenciaItinerario;
    }
    return EntityKind::kNone;
  }
  if (categoria == 1 && sub_categoria == 0) return EntityKind::kSetorAtivo;
  if (categoria == 1 && sub_categoria == 1)
    return valor == 0 ? EntityKind::kQualquerCerca : EntityKind::kCercaEspecifica;
  return EntityKind::kNone;
}

// The kind is worked out once from the constructor arguments. The code fields are public, but
// writing to them later does not refresh kind_, so build a new entity to change its kind.
TEntidade::TEntidade(int codigo, int categoria, int sub_categoria, int tipo, int sub_tipo,
                     int valor, int distancia)
    : fCodigo(codigo),
      fCategoria(categoria),
      fSubCategoria(sub_categoria),
      fTipo(tipo),
      fSubTipo(sub_tipo),
      fValor(valor),
      fDistancia(distancia),
      kind_(ClassifyEntity(categoria, sub_categoria, tipo, sub_tipo, valor)) {}

// The array parameter is really a pointer, so the caller must supply seven readable flags, with
// Sunday at index 0.
TPeriodo::TPeriodo(double inicio, double fim, const bool dias[7]) : fInicio(inicio), fFim(fim) {
  for (int i = 0; i < 7; ++i) fDias[i] = dias[i];
}

// Both ends are inclusive. A start later than the end means the window crosses midnight: 22:00 to
// 06:00 is about 0.917 to 0.25, so 23:00 passes on the first half of the last test and 05:00 on
// the second. The weekday flag is looked up for the day of the tested moment itself.
bool TPeriodo::DentroPeriodo(int dia_semana, double hora) const {
  if (dia_semana < 1 || dia_semana > 7 || !fDias[dia_semana - 1]) return false;
  if (fFim >= fInicio) return fInicio <= hora && hora <= fFim;
  return hora >= fInicio || hora <= fFim;
}

namespace {

// Time of day in whole milliseconds as a fraction of a day, so that equal clock readings compare
// equal whatever arithmetic produced them.
double TimeOfDay(TDateTime t) {
  const int64_t ms = t.TotalMilliseconds();
  // The second modulo brings times before the epoch into range: -1 ms becomes 86,399,999, the last
  // millisecond of the day, instead of a negative fraction.
  const int64_t of_day = ((ms % 86'400'000) + 86'400'000) % 86'400'000;
  return static_cast<double>(of_day) / 86'400'000.0;
}

int DayOfWeek(TDateTime t) {
  // 1899-12-30 was a Saturday (7).
  const int64_t days = static_cast<int64_t>(std::floor(t.TotalMilliseconds() / 86'400'000.0));
  // Day 0 gives 6 + 1 = 7, Saturday, and day 1 gives 0 + 1 = 1, Sunday. The floor above keeps an
  // instant just before the epoch on day -1, which gives 6, Friday; truncation would have put it
  // on day 0.
  return static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;
}

}  // namespace

// The windows are alternatives, so one match is enough. With no windows the answer is false, which
// a configuration with fForaHorario then counts as outside its hours.
bool TConfigHorario::DentroHorario(TDateTime data_hora) const {
  const int dia = DayOfWeek(data_hora);
  const double hora = TimeOfDay(data_hora);
  for (const TPeriodo& periodo : periodos_) {
    // A copy is adjusted so the stored window keeps its configured bounds. Passing the bounds
    // through TimeOfDay drops any date part and puts them on the same millisecond grid as hora, so
    // a reading exactly on a bound still counts as inside.
    TPeriodo normalised = periodo;
    normalised.fInicio = TimeOfDay(TDateTime(periodo.fInicio));
    normalised.fFim = TimeOfDay(TDateTime(periodo.fFim));
    if (normalised.DentroPeriodo(dia, hora)) return true;
  }
  return false;
}

// Besides copying the row, this derives the fPossuiRegras flags that tell which rule groups are in
// force. Modifiers do not switch a group on: DistanciaMaior without DistanciaCalculada or
// DistanciaFixa leaves fPossuiRegrasDistancia false. The itinerary group needs both its type and
// its value to be at least 1.
TConfigAlarme::TConfigAlarme(const ConfigRow& r)
    : fCodigo(r.Codigo),
      fCodigoAlarme(r.CodigoAlarme),
      fNivelUsuario(r.NivelUsuario),
      fIdEvento(r.IdEvento),
      fEvento(r.Evento),
      fDescricao(r.Descricao),
      fPadraoAlarme(r.PadraoAlarme),
      fIdDispositivo(r.IdDispositivo),
      fDispositivo(r.Dispositivo),
      fInstanciaExecucao(r.InstanciaExecucao),
      fOrigemEvento(r.OrigemEvento),
      fCodigoMacro(r.CodigoMacro),
      fCodigoFuncao(r.CodigoFuncao),
      fCodigoCampo(r.CodigoCampo),
      fCodigoValor(r.CodigoValor),
      fCodigoTR(r.CodigoTR),
      fCodigoStatus(r.CodigoStatus),
      fEnviarOperador(r.Prioridade > 0),
      fSalvarRelatorio(r.SalvarRelatorio),
      fAlterarStatus(r.AlterarStatus),
      fPersistente(r.Persistente),
      fValidaTodas(r.ValidaTodas),
      fNotificarAoValidar(r.NotificarAoValidar),
      fNotificarAoNaoValidar(r.NotificarAoNaoValidar),
      fTextoAoValidar(r.TextoAoValidar),
      fTextoAoNaoValidar(r.TextoAoNaoValidar),
      fPossuiRegrasEntidade(r.EntidadeDentro || r.EntidadeFora || r.EntidadeEntrando ||
                            r.EntidadeSaindo),
      fEntidadeDentro(r.EntidadeDentro),
      fEntidadeFora(r.EntidadeFora),
      fEntidadeEntrando(r.EntidadeEntrando),
      fEntidadeSaindo(r.EntidadeSaindo),
      fPossuiRegrasDistancia(r.DistanciaCalculada || r.DistanciaFixa),
      fDistanciaCalculada(r.DistanciaCalculada),
      fDistanciaFixa(r.DistanciaFixa),
      fDistanciaMaior(r.DistanciaMaior),
      fDistanciaValor(r.DistanciaValor),
      fPossuiRegrasTempo(r.TempoSLA || r.TempoFixo),
      fTempoSLA(r.TempoSLA),
      fTempoFixo(r.TempoFixo),
      fTempoMaior(r.TempoMaior),
      fTempoValor(r.TempoValor),
      fPossuiRegrasLimite(r.LimiteSLA || r.LimiteFixo),
      fLimiteSLA(r.LimiteSLA),
      fLimiteFixo(r.LimiteFixo),
      fLimiteValor(r.LimiteValor),
      fDentroHorario(r.DentroHorario),
      fForaHorario(r.ForaHorario),
      fPossuiRegrasHorario(r.DentroHorario || r.ForaHorario),
      fItinerarioTipo(r.ItinerarioTipo),
      fItinerarioValor(r.ItinerarioValor),
      fPossuiRegrasItinerario(r.ItinerarioTipo >= 1 && r.ItinerarioValor >= 1),
      fPossuiRegrasCumprimento(r.CumprimentoValor),
      fTratamentoAutomatico(r.TratamentoAutomatico),
      fNaoPossuiRegras(false),
      fEventosRelacao(r.EventosRelacao),
      fListaEntidades(r.Entidades) {
  // Computed in the body, once every group flag is set. fPossuiRegrasCumprimento holds the row's
  // number and not a Boolean, hence the comparison with 1: zero or a negative value counts as no
  // rule.
  fNaoPossuiRegras = !fPossuiRegrasEntidade && !fPossuiRegrasDistancia && !fPossuiRegrasTempo &&
                     !fPossuiRegrasLimite && !fPossuiRegrasHorario && !fPossuiRegrasItinerario &&
                     fPossuiRegrasCumprimento < 1;
  for (const TPeriodo& periodo : r.Periodos) fConfigHorario.AddPeriodo(periodo);
}

// Enabled conditions are alternatives, so one that holds is enough; with both inside and outside
// enabled the result is true for any position. With none enabled it is false.
bool TConfigAlarme::ValidarRegrasEntidade(bool dentro, bool entrando, bool saindo) const {
  return (fEntidadeDentro && dentro) || (fEntidadeFora && !dentro) ||
         (fEntidadeEntrando && entrando) || (fEntidadeSaindo && saindo);
}

bool TConfigAlarme::ValidarRegrasHorario(bool dentro_horario) const {
  return (fDentroHorario && dentro_horario) || (fForaHorario && !dentro_horario);
}

// Both directions are strict, so 500 travelled against 500 permitted fails either way. The two
// arguments must share a unit, as nothing is converted here.
bool TConfigAlarme::ValidarRegrasDistancia(double percorrida, double permitida) const {
  return fDistanciaMaior ? percorrida > permitida : percorrida < permitida;
}

// Strict like the distance rule: 10 against 10 fails, and 10.5 against 10 passes only with
// fTempoMaior set.
bool TConfigAlarme::ValidarRegrasTempo(double transcorrido, double aceitavel) const {
  return fTempoMaior ? transcorrido > aceitavel : transcorrido < aceitavel;
}

// Compares CodigoValor alone and ignores the Regra of the entry, so a caller that cares about the
// kind of relation must check it separately.
bool TConfigAlarme::ValidarRegrasLimite(int codigo) const {
  for (const TEventoRelacao& relacao : fEventosRelacao)
    if (relacao.CodigoValor == codigo) return true;
  return false;
}

// For the two macro origins any one of three codes is enough; for "TER" only CodigoTR counts, and
// any other origin matches nothing. List order decides when several entries match.
bool TConfigAlarme::VerificarEventoRelacao(const CollectorEvent& evento,
                                           TEventoRelacao& relacao) const {
  const bool macro = fOrigemEvento == "MAC" || fOrigemEvento == "MC2";
  const bool terminal = fOrigemEvento == "TER";
  for (const TEventoRelacao& r : fEventosRelacao) {
    const bool match =
        (macro && (r.CodigoValor == evento.CodigoValorValido ||
                   r.CodigoCampo == evento.CodigoCampo || r.CodigoFuncao == evento.CodigoFuncao)) ||
        (terminal && r.CodigoTR == evento.CodigoTR);
    if (match) {
      // Only Regra is handed back. The codes in relacao keep what the caller had there, and on a
      // false result the whole struct is untouched.
      relacao.Regra = r.Regra;
      return true;
    }
  }
  return false;
}

TVeiculoRegra::TVeiculoRegra(std::string identificador, std::string numero_serie, std::string placa,
                             int veiculo, int dispositivo, int visor, int grupo, int alarme,
                             double latitude, double longitude, TDateTime data_hora, bool dinamico,
                             bool usa_macro2)
    : fDescricao(std::move(identificador)),
      fCodigoVeiculo(veiculo),
      fCodigoDispositivo(dispositivo),
      fCodigoVisor(visor),
      fNumeroSerie(std::move(numero_serie)),
      fCodigoGrupo(grupo),
      fCodigoAlarme(alarme),
      fDinamico(dinamico),
      fUsaMacro2(usa_macro2),
      fPlaca(std::move(placa)) {
  // Both positions start from the same fix and move apart only through their separate update
  // methods.
  AtualizarPosicao(latitude, longitude, data_hora);
  AtualizarPosicaoPeriodico(latitude, longitude, data_hora);
}

// Sets the remembered value without reporting a change, unlike AlterouStatus.
void TVeiculoRegra::IniciarStatus(const TConfigAlarme& config, bool valor) {
  status_alarme_[config.fCodigo] = valor;
}

void TVeiculoRegra::IniciarStatusEntidade(const TConfigAlarme& config, bool valor) {
  status_entidade_[config.fCodigo] = valor;
}

// A code seen for the first time starts as false, so a first true is a change and a first false is
// not. The calls true, true, false return true, false, true. Because each call stores its value,
// asking twice for the same change reports it once.
bool TVeiculoRegra::AlterouStatus(const TConfigAlarme& config, bool valor) {
  bool& slot = status_alarme_[config.fCodigo];
  const bool changed = slot != valor;
  slot = valor;
  return changed;
}

// Kept in its own map, so entity status and alarm status under the same code never overwrite each
// other.
bool TVeiculoRegra::AlterouStatusEntidade(const TConfigAlarme& config, bool valor) {
  bool& slot = status_entidade_[config.fCodigo];
  const bool changed = slot != valor;
  slot = valor;
  return changed;
}

// Uses find because operator[] would insert a slot and cannot be called on a const map.
bool TVeiculoRegra::GetStatusAlarme(int indice) const {
  auto it = status_alarme_.find(indice);
  return it != status_alarme_.end() && it->second;
}

bool TVeiculoRegra::GetStatusEntidade(int indice) const {
  auto it = status_entidade_.find(indice);
  return it != status_entidade_.end() && it->second;
}

TDateTime TVeiculoRegra::GetOcorrenciaEvento(const TConfigAlarme& config) const {
  auto it = ocorrencia_evento_.find(config.fCodigo);
  return it == ocorrencia_evento_.end() ? TDateTime() : it->second;
}

void TVeiculoRegra::SetOcorrenciaEvento(const TConfigAlarme& config, TDateTime valor) {
  ocorrencia_evento_[config.fCodigo] = valor;
}

// Leaves ponto as it was when no origin is stored, so the caller must initialise it to recognise
// that case.
void TVeiculoRegra::GetEventoDistancia(int indice, GLatLng& ponto) const {
  if (auto it = eventos_distancia_.find(indice); it != eventos_distancia_.end()) ponto = it->second;
}

void TVeiculoRegra::GetEventoTempo(int indice, GLatLng& ponto) const {
  if (auto it = eventos_tempo_.find(indice); it != eventos_tempo_.end()) ponto = it->second;
}

// Dividing by a floating-point literal keeps the fraction: -23500000 becomes -23.5. The point's
// HTML field carries the event's CodigoOS.
GLatLng TVeiculoRegra::OriginOf(const CollectorEvent& evento) {
  GLatLng ponto;
  ponto.Lat = evento.Latitude / 1'000'000.0;
  ponto.Lng = evento.Longitude / 1'000'000.0;
  ponto.DataHora = evento.DataHora;
  ponto.HTML = evento.CodigoOS;
  return ponto;
}

// One origin is kept per configuration, so a later start event replaces the earlier one.
void TVeiculoRegra::AdicionarEventoDistancia(const CollectorEvent& evento,
                                             const TConfigAlarme& config) {
  eventos_distancia_[config.fCodigo] = OriginOf(evento);
}

void TVeiculoRegra::AdicionarEventoTempo(const CollectorEvent& evento,
                                         const TConfigAlarme& config) {
  eventos_tempo_[config.fCodigo] = OriginOf(evento);
}

void TVeiculoRegra::AtualizarPosicao(double latitude, double longitude, TDateTime data_hora) {
  fPosicao.Lat = latitude;
  fPosicao.Lng = longitude;
  fPosicao.DataHora = data_hora;
}

void TVeiculoRegra::AtualizarPosicaoPeriodico(double latitude, double longitude,
                                              TDateTime data_hora) {
  fPosicaoPeriodico.Lat = latitude;
  fPosicaoPeriodico.Lng = longitude;
  fPosicaoPeriodico.DataHora = data_hora;
}

// Pulls back only occurrences later than data_hora: with 10:00 given, 10:05 becomes 10:00 and
// 09:50 stays. Time elapsed since an occurrence, measured at data_hora, is therefore never
// negative.
void TVeiculoRegra::AtualizarDataHoraOcorrencias(TDateTime data_hora) {
  for (auto& [codigo, ocorrencia] : ocorrencia_evento_)
    if (ocorrencia > data_hora) ocorrencia = data_hora;
}

}  // namespace quorvel::processes
