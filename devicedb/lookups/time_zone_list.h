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

// 03:00 of the day after `moment` (local time).
platform::TDateTime ThreeOClockNextDay(platform::TDateTime moment);
// 03:00 of the day of `moment`.
platform::TDateTime ThreeOClockOf(platform::TDateTime moment);

// When the cached list is reloaded: when there is none, or once the clock reaches its validity
// time (03:00 after the load; 0 after a reload request). A failed load keeps the last good list.
class TimeZoneListCache {
 public:
  explicit TimeZoneListCache(platform::TDateTime created_at)
      : valid_until_(ThreeOClockOf(created_at)) {}

  bool NeedsLoad(platform::TDateTime now) const {
    return !list_.has_value() || now >= valid_until_;
  }
  void Loaded(const TGMT& list, platform::TDateTime now) {
    list_ = list;
    valid_until_ = ThreeOClockNextDay(now);
    requested_at_ = platform::TDateTime();
  }
  void Reload() { valid_until_ = platform::TDateTime(); }

  const std::optional<TGMT>& List() const { return list_; }
  platform::TDateTime ValidUntil() const { return valid_until_; }
  platform::TDateTime RequestedAt() const { return requested_at_; }
  void SetRequestedAt(platform::TDateTime requested_at) { requested_at_ = requested_at; }

 private:
  std::optional<TGMT> list_;
  platform::TDateTime valid_until_;
  platform::TDateTime requested_at_;
};

// Reads the list on an active transaction. `step` names the step reached (for the error line);
// on an exception `result` holds what was read so far.
void LoadTimeZoneList(platform::firebird::Transaction& transaction, TGMT& result,
                      std::string& step);

}  // namespace quorvel::devicedb
