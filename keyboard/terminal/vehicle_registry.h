#pragma once
// Vehicle answers awaited by terminal handlers: the handler sends its request under a GUID of its
// own and waits; the answer arrives on another broker task and is kept here under that GUID until
// the handler takes it. An answer for a GUID that nobody waits for (any more) is refused.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "keyboard/requests/answer_waiter.h"
#include "platform/clock/clock.h"

namespace quorvel::keyboard {

template <class Record>
class AnswerRegistry {
 public:
  explicit AnswerRegistry(platform::Clock& clock) : clock_(clock) {}

  // `send` sends the request with the GUID given; nothing when no answer came within `timeout`.
  std::optional<Record> Identificar(const std::function<void(const std::string& guid)>& send,
                                    platform::Milliseconds timeout) {
    TdmProcessarSolicitacoes waiter(clock_, timeout, {}, {});
    const std::string guid = waiter.ObterGUID();
    {
      std::lock_guard lock(mutex_);
      slots_[guid];
    }
    waiter.RegistrarEspera();
    try {
      send(guid);
      waiter.Aguardar([&] {
        std::lock_guard lock(mutex_);
        return slots_[guid].has_value();
      });
    } catch (...) {
      std::lock_guard lock(mutex_);
      slots_.erase(guid);
      throw;
    }
    std::lock_guard lock(mutex_);
    std::optional<Record> answer = std::move(slots_[guid]);
    slots_.erase(guid);
    return answer;
  }

  // The first answer for a GUID counts; false when nobody waits for it.
  bool Entregar(const std::string& guid, const Record& record) {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(guid);
    if (it == slots_.end()) return false;
    if (!it->second) it->second = record;
    return true;
  }

  size_t Waiting() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<Record>> slots_;
};

// "IdentificarDispositivoMacro": the vehicle that gates a macro download.
using VehicleRegistry = AnswerRegistry<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico>;
// "BuscaVeiculoMacro": the vehicle of a macro tree request.
using MacroVehicleRegistry = AnswerRegistry<contracts::Tarnwell_Intf::TMacros_Veiculo>;

}  // namespace quorvel::keyboard
