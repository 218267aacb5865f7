#pragma once
// The route thread's wait for the address of one point. Answers from "DBClient" carry nothing
// that tells which point they answer, so an answer is taken only while a request is outstanding
// and not yet answered; one that comes after its wait timed out, or a second one, is dropped
// with a line in the log. A late answer can still be taken for the next point when it arrives
// after that point was asked for: the protocol has no way to tell them apart.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock/clock.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes::sectors {

class AddressWait {
 public:
  AddressWait(platform::Clock& clock, common::TQuorvelLogger& log) : clock_(clock), log_(log) {}

  // Just before a request is sent.
  void Pedir();
  // Any thread: the street of an answer.
  void Responder(const std::string& endereco);
  // The answer to the outstanding request, or none after `limite`; the request is then over.
  std::optional<std::string> Aguardar(platform::Milliseconds limite);

 private:
  platform::Clock& clock_;
  common::TQuorvelLogger& log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pendente_ = false;
  std::optional<std::string> resposta_;
};

}  // namespace quorvel::processes::sectors
