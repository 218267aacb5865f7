/*
 * Blocks the requesting thread until another thread files a vehicle under the same GUID, with one
 * mutex guarding the slot map both share.
 */
#include "keyboard/terminal/vehicle_registry.h"

#include "keyboard/requests/answer_waiter.h"

namespace quorvel::keyboard {

std::optional<VehicleRegistry::Vehicle> VehicleRegistry::Identificar(
    const std::function<void(const std::string& guid)>& send, platform::Milliseconds timeout) {
  TdmProcessarSolicitacoes waiter(clock_, timeout, {}, {});
  const std::string guid = waiter.ObterGUID();
  {
    std::lock_guard lock(mutex_);
    // The empty slot must exist before the send, or Entregar would refuse a fast answer.
    slots_[guid];
  }
  waiter.RegistrarEspera();
  std::optional<Vehicle> vehicle;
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
  // After a time-out the slot is still empty, so this yields nothing unless an answer slipped in
  // before the lock.
  vehicle = std::move(slots_[guid]);
  slots_.erase(guid);
  return vehicle;
}

bool VehicleRegistry::Entregar(const std::string& guid, const Vehicle& vehicle) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(guid);
  if (it == slots_.end()) return false;
  // A repeated answer is dropped but still returns true.
  if (!it->second) it->second = vehicle;
  return true;
}

size_t VehicleRegistry::Waiting() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace quorvel::keyboard
