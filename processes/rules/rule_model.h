#pragma once
// The alarm rule model: one configured alarm event (TConfigAlarme) with its schedule, entities
// and relation events, and the state the rules keep per vehicle and alarm profile (TVeiculoRegra).
// Coordinates are degrees; times are TDateTime.
#include <string>
#include <unordered_map>
#include <vector>

#include "common/geo/g_lat_lng.h"
#include "platform/clock/date_time.h"

namespace quorvel::processes {

using common::GLatLng;
using platform::TDateTime;

// One row of the relation events: the device event that starts a distance ("D") or time ("TT")
// rule, or ends a limit ("TL").
struct TEventoRelacao {
  int CodigoMacro = 0;
  int CodigoFuncao = 0;
  int CodigoCampo = 0;
  int CodigoValor = 0;
  int CodigoTR = 0;
  std::string Regra;
};

// The fields of a collector event that the rules read.
struct CollectorEvent {
  int CodigoValorValido = 0;
  int CodigoCampo = 0;
  int CodigoFuncao = 0;
  int CodigoTR = 0;
  int Latitude = 0;   // micro-degrees
  int Longitude = 0;  // micro-degrees
  TDateTime DataHora;
  std::string CodigoOS;
};

enum class EntityKind {
  kNone,
  kQualquerReferencia,
  kReferenciaTipo,
  kReferenciaFixa,
  kReferenciaColaborador,
  kReferenciaEncontro,
  kReferenciaItinerario,
  kSetorAtivo,
  kQualquerCerca,
  kCercaEspecifica,
};

// The kind an entity row stands for; kNone for a combination that never matches.
EntityKind ClassifyEntity(int categoria, int sub_categoria, int tipo, int sub_tipo, int valor);

class TEntidade {
 public:
  TEntidade(int codigo, int categoria, int sub_categoria, int tipo, int sub_tipo, int valor,
            int distancia);

  int fCodigo, fCategoria, fSubCategoria, fTipo, fSubTipo, fValor, fDistancia;
  EntityKind Kind() const { return kind_; }

 private:
  EntityKind kind_;
};

// One weekly window. Weekday 1 = Sunday ... 7 = Saturday; times are times of day (fractions).
class TPeriodo {
 public:
  TPeriodo(double inicio, double fim, const bool dias[7]);
  bool DentroPeriodo(int dia_semana, double hora) const;

  double fInicio;
  double fFim;
  bool fDias[7];
};

class TConfigHorario {
 public:
  void AddPeriodo(TPeriodo periodo) { periodos_.push_back(periodo); }
  bool DentroHorario(TDateTime data_hora) const;
  const std::vector<TPeriodo>& Periodos() const { return periodos_; }

 private:
  std::vector<TPeriodo> periodos_;
};

// The values of one configuration row as read from the database ("T" flags already Booleans).
struct ConfigRow {
  int Codigo = 0, CodigoAlarme = 0, NivelUsuario = 0;
  std::string IdEvento, Evento, Descricao, PadraoAlarme, IdDispositivo, Dispositivo;
  std::string InstanciaExecucao, OrigemEvento;
  int CodigoMacro = 0, CodigoFuncao = 0, CodigoCampo = 0, CodigoValor = 0, CodigoTR = 0,
      CodigoStatus = 0;
  int Prioridade = 0;
  bool SalvarRelatorio = false, AlterarStatus = false, Persistente = false, ValidaTodas = false;
  bool NotificarAoValidar = false, NotificarAoNaoValidar = false;
  std::string TextoAoValidar, TextoAoNaoValidar;
  bool EntidadeDentro = false, EntidadeFora = false, EntidadeEntrando = false,
       EntidadeSaindo = false;
  bool DistanciaCalculada = false, DistanciaFixa = false, DistanciaMaior = false;
  int DistanciaValor = 0;
  bool TempoSLA = false, TempoFixo = false, TempoMaior = false;
  double TempoValor = 0;
  bool LimiteSLA = false, LimiteFixo = false;
  double LimiteValor = 0;
  bool DentroHorario = false, ForaHorario = false;
  int ItinerarioTipo = 0, ItinerarioValor = 0;
  int CumprimentoValor = 0;
  bool TratamentoAutomatico = false;

  // Read with the row when the flags ask for them.
  std::vector<TPeriodo> Periodos;
  std::vector<TEntidade> Entidades;
  std::vector<TEventoRelacao> EventosRelacao;
};

class TConfigAlarme {
 public:
  explicit TConfigAlarme(const ConfigRow& row);

  bool ValidarRegrasEntidade(bool dentro, bool entrando, bool saindo) const;
  bool ValidarRegrasHorario(bool dentro_horario) const;
  bool ValidarRegrasDistancia(double percorrida, double permitida) const;
  bool ValidarRegrasTempo(double transcorrido, double aceitavel) const;
  bool ValidarRegrasLimite(int codigo) const;
  // The first relation event matching the collector event, by the configuration's origin.
  bool VerificarEventoRelacao(const CollectorEvent& evento, TEventoRelacao& relacao) const;

  int fCodigo, fCodigoAlarme, fNivelUsuario;
  std::string fIdEvento, fEvento, fDescricao, fPadraoAlarme, fIdDispositivo, fDispositivo;
  std::string fInstanciaExecucao, fOrigemEvento;
  int fCodigoMacro, fCodigoFuncao, fCodigoCampo, fCodigoValor, fCodigoTR, fCodigoStatus;
  bool fEnviarOperador, fSalvarRelatorio, fAlterarStatus, fPersistente, fValidaTodas;
  bool fNotificarAoValidar, fNotificarAoNaoValidar;
  std::string fTextoAoValidar, fTextoAoNaoValidar;
  bool fPossuiRegrasEntidade, fEntidadeDentro, fEntidadeFora, fEntidadeEntrando, fEntidadeSaindo;
  bool fPossuiRegrasDistancia, fDistanciaCalculada, fDistanciaFixa, fDistanciaMaior;
  int fDistanciaValor;
  bool fPossuiRegrasTempo, fTempoSLA, fTempoFixo, fTempoMaior;
  double fTempoValor;
  bool fPossuiRegrasLimite, fLimiteSLA, fLimiteFixo;
  double fLimiteValor;
  bool fDentroHorario, fForaHorario, fPossuiRegrasHorario;
  int fItinerarioTipo, fItinerarioValor;
  bool fPossuiRegrasItinerario;
  int fPossuiRegrasCumprimento;
  bool fTratamentoAutomatico;
  bool fNaoPossuiRegras;
  TConfigHorario fConfigHorario;
  std::vector<TEventoRelacao> fEventosRelacao;
  std::vector<TEntidade> fListaEntidades;
};

// One vehicle under one alarm profile in one operation, with the state the rules remember per
// configuration code. Slots never written read as false, zero or empty.
class TVeiculoRegra {
 public:
  TVeiculoRegra(std::string identificador, std::string numero_serie, std::string placa, int veiculo,
                int dispositivo, int visor, int grupo, int alarme, double latitude,
                double longitude, TDateTime data_hora, bool dinamico, bool usa_macro2);

  void IniciarStatus(const TConfigAlarme& config, bool valor);
  void IniciarStatusEntidade(const TConfigAlarme& config, bool valor);
  bool AlterouStatus(const TConfigAlarme& config, bool valor);
  bool AlterouStatusEntidade(const TConfigAlarme& config, bool valor);
  bool GetStatusAlarme(int indice) const;
  bool GetStatusEntidade(int indice) const;
  TDateTime GetOcorrenciaEvento(const TConfigAlarme& config) const;
  void SetOcorrenciaEvento(const TConfigAlarme& config, TDateTime valor);
  void GetEventoDistancia(int indice, GLatLng& ponto) const;
  void GetEventoTempo(int indice, GLatLng& ponto) const;
  void AdicionarEventoDistancia(const CollectorEvent& evento, const TConfigAlarme& config);
  void AdicionarEventoTempo(const CollectorEvent& evento, const TConfigAlarme& config);
  void AtualizarPosicao(double latitude, double longitude, TDateTime data_hora);
  void AtualizarPosicaoPeriodico(double latitude, double longitude, TDateTime data_hora);
  void AtualizarDataHora(TDateTime data_hora) { fPosicao.DataHora = data_hora; }
  void AtualizarDataHoraPeriodico(TDateTime data_hora) { fPosicaoPeriodico.DataHora = data_hora; }
  void AtualizarDataHoraOcorrencias(TDateTime data_hora);

  std::string fDescricao;
  int fCodigoVeiculo;
  int fCodigoDispositivo;
  int fCodigoDispositivoMobile = 0;
  int fCodigoVisor;
  std::string fNumeroSerie;
  std::string fNumeroSerieMobile;
  int fCodigoGrupo;
  int fCodigoAlarme;
  GLatLng fPosicao;
  GLatLng fPosicaoPeriodico;
  std::string fMatricula;
  std::string fMicroArea;
  std::string fOS;
  double fTempoSLA = 0;
  bool fDinamico;
  bool fUsaMacro2;
  std::string fPlaca;

 private:
  static GLatLng OriginOf(const CollectorEvent& evento);

  std::unordered_map<int, bool> status_alarme_;
  std::unordered_map<int, bool> status_entidade_;
  std::unordered_map<int, TDateTime> ocorrencia_evento_;
  std::unordered_map<int, GLatLng> eventos_distancia_;
  std::unordered_map<int, GLatLng> eventos_tempo_;
};

}  // namespace quorvel::processes
