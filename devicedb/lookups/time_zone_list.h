#pragma once
// The time-zone list the server hands to the technology servers: company time zones drawn on
// maps, and the summer-time settings of each tracked vehicle's operation.
#include <optional>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/clock/date_time.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

using contracts::Tarnwell_Intf::TEmpresaFusoHorario;
using contracts::Tarnwell_Intf::TFusos;
using contracts::Tarnwell_Intf::TGMT;
using contracts::Tarnwell_Intf::TPontoLatLon;
using contracts::Tarnwell_Intf::TVeiculoFusoHorario;

// Neither a vehicle nor a company in the list.
inline bool ListIsEmpty(const TGMT& list) {
  return list.ListaVeiculos->Count() == 0 && list.ListaEmpresas->Count() == 0;
}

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
