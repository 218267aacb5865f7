#pragma once
// Broker loggers under a temporary program folder, and the checks of the headers a program
// writes, for the manager's broker and e2e tests.
#include <memory>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "platform/stomp/stomp_frame.h"
#include "testing/services.h"

namespace quorvel::common::test {

class ProgramFolder {
 public:
  ProgramFolder();
  ~ProgramFolder();
  // A logger whose folder is `folder` ("Logs\ActiveMQ\Leitor\" and the like).
  std::shared_ptr<TQuorvelLogger> Logger(const std::string& folder);
  const std::filesystem::path& path() const { return temp_.path(); }

 private:
  testing::TempFolder temp_{"qvmanager"};
};

// Which of the system's headers the frame carries, in the order a writer adds them (the broker
// delivers headers in an order of its own and adds its own).
std::vector<std::string> SystemHeaders(const platform::StompFrame& frame);
// "dd.mm.yyyy hh:nn:ss.zzz"
bool IsSendTime(const std::string& text);

}  // namespace quorvel::common::test
