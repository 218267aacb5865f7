#pragma once
// The vehicle identification that gates a macro download: the handler sends
// "IdentificarDispositivoMacro" under a GUID of its own and waits; the answer arrives on another
// broker task and is kept here under that GUID until the handler takes it. An answer for a GUID
// that nobody waits for (any more) is refused.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/clock/clock.h"

namespace quorvel::keyboard {

class VehicleRegistry {
 public:
  using Vehicle = contracts::Tarnwell_Intf::TVeiculoBaixaHistorico;
  explicit VehicleRegistry(platform::Clock& clock) : clock_(clock) {}

  // `send` sends the request with the GUID given; nothing when no answer came within `timeout`.
  std::optional<Vehicle> Identificar(const std::function<void(const std::string& guid)>& send,
                                     platform::Milliseconds timeout);
  // The first answer for a GUID counts; false when nobody waits for it.
  bool Entregar(const std::string& guid, const Vehicle& vehicle);
  size_t Waiting() const;

 private:
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<Vehicle>> slots_;
};

}  // namespace quorvel::keyboard
