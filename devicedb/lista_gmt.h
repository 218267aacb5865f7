#pragma once
// The time-zone list the server hands to the technology servers: company time zones drawn on
// maps, and the summer-time settings of each tracked vehicle's operation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/date_time.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

struct TPontoLatLon {
  int32_t Latitude = 0;
  int32_t Longitude = 0;
  friend bool operator==(const TPontoLatLon&, const TPontoLatLon&) = default;
};

struct TFusos {
  platform::TDateTime DataHoraInicio;
  platform::TDateTime DataHoraFim;
  int32_t Fuso = 0;
  std::vector<TPontoLatLon> ListaPontos;
  friend bool operator==(const TFusos&, const TFusos&) = default;
};

struct TEmpresaFusoHorario {
  int32_t Codigo = 0;
  int32_t FusoDefault = 0;
  std::vector<TFusos> Fusos;
  friend bool operator==(const TEmpresaFusoHorario&, const TEmpresaFusoHorario&) = default;
};

struct TVeiculoFusoHorario {
  std::string NumeroSerie;
  int32_t CodigoEmpresa = 0;
  bool UsarGMTOperacao = false;
  platform::TDateTime HorarioVeraoInicioAVL;
  platform::TDateTime HorarioVeraoFimAVL;
  int32_t FusoHorarioOficial = 0;
  int32_t FusoHorarioVerao = 0;
  friend bool operator==(const TVeiculoFusoHorario&, const TVeiculoFusoHorario&) = default;
};

struct TGMT {
  std::vector<TVeiculoFusoHorario> ListaVeiculos;
  std::vector<TEmpresaFusoHorario> ListaEmpresas;
  bool Vazia() const { return ListaVeiculos.empty() && ListaEmpresas.empty(); }
  friend bool operator==(const TGMT&, const TGMT&) = default;
};

// 03:00 of the day after `momento` (local time).
platform::TDateTime TresHorasDoDiaSeguinte(platform::TDateTime momento);
// 03:00 of the day of `momento`.
platform::TDateTime TresHorasDoDia(platform::TDateTime momento);

// When the cached list is reloaded: when there is none, or once the clock reaches its validity
// time (03:00 after the load; 0 after a reload request). A failed load keeps the last good list.
class CacheGMT {
 public:
  explicit CacheGMT(platform::TDateTime criacao) : validade_(TresHorasDoDia(criacao)) {}

  bool PrecisaCarregar(platform::TDateTime agora) const {
    return !lista_.has_value() || agora >= validade_;
  }
  void Carregado(const TGMT& lista, platform::TDateTime agora) {
    lista_ = lista;
    validade_ = TresHorasDoDiaSeguinte(agora);
    pedido_ = platform::TDateTime();
  }
  void Recarregar() { validade_ = platform::TDateTime(); }

  const std::optional<TGMT>& Lista() const { return lista_; }
  platform::TDateTime Validade() const { return validade_; }
  platform::TDateTime Pedido() const { return pedido_; }
  void SetPedido(platform::TDateTime pedido) { pedido_ = pedido; }

 private:
  std::optional<TGMT> lista_;
  platform::TDateTime validade_;
  platform::TDateTime pedido_;
};

// Reads the list on an active transaction. `passo` names the step reached (for the error line);
// on an exception `resultado` holds what was read so far.
void CarregarListaGMT(platform::firebird::Transaction& transacao, TGMT& resultado,
                      std::string& passo);

}  // namespace quorvel::devicedb
