/*
 * Hands one answer from the thread that receives it to the thread that waits, through an optional
 * guarded by a mutex; Pedir has to come before sending, so that an answer arriving before Aguardar
 * starts is kept.
 */
#include "processes/sectors/address_wait.h"

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"

namespace quorvel::processes::sectors {

void AddressWait::Pedir() {
  std::lock_guard lock(mutex_);
  pendente_ = true;
  resposta_.reset();
}

void AddressWait::Responder(const std::string& endereco) {
  {
    std::lock_guard lock(mutex_);
    if (pendente_ && !resposta_) {
      resposta_ = endereco;
      cv_.notify_all();
      return;
    }
  }
  log_.Adicionar(fmt::format("Endereço [{}] descartado: nenhuma requisição aguardando", endereco),
                 false, common::TLogLevel::stWarning);
}

std::optional<std::string> AddressWait::Aguardar(platform::Milliseconds limite) {
  std::unique_lock lock(mutex_);
  clock_.WaitFor(cv_, lock, limite, [this] { return resposta_.has_value(); });
  pendente_ = false;
  std::optional<std::string> resposta = std::move(resposta_);
  // A moved-from optional still has a value, so it has to be emptied explicitly.
  resposta_.reset();
  return resposta;
}

}  // namespace quorvel::processes::sectors
