/*
 * Gives broker tests a program path inside a temporary folder for as long as a ProgramFolder
 * lives, and loggers that write on several threads. The two free functions check received frames:
 * which expected headers are present, and whether a send time has the right shape.
 */
#include "common/manager/tests/manager_fixture.h"

#include <regex>

#include "platform/process/program_path.h"

namespace quorvel::common::test {

ProgramFolder::ProgramFolder() { platform::SetProgramFileForTests(temp_.path() / "prog"); }

ProgramFolder::~ProgramFolder() { platform::SetProgramFileForTests({}); }

std::shared_ptr<TQuorvelLogger> ProgramFolder::Logger(const std::string& folder) {
  auto logger = std::make_shared<TQuorvelLogger>();
  logger->SetDiretorio(folder);
  logger->SetMultiThread(true);
  return logger;
}

std::vector<std::string> SystemHeaders(const platform::StompFrame& frame) {
  static const std::vector<std::string> nomes = {"Sender", "Funcao", "Receiver", "TopicoResposta",
                                                 "DataHoraEnvio"};
  std::vector<std::string> vistos;
  // The result follows the order of nomes, not that of the frame, so comparing it shows presence
  // and not arrival order.
  for (const auto& n : nomes)
    if (frame.HasHeader(n)) vistos.push_back(n);
  return vistos;
}

bool IsSendTime(const std::string& text) {
  // Only the shape is checked, over the whole text: "99.99.2010 99:99:99.999" passes, a missing
  // millisecond digit does not.
  static const std::regex forma(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3})");
  return std::regex_match(text, forma);
}

}  // namespace quorvel::common::test
