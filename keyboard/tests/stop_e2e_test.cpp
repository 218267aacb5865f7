// stavrik stopped with SIGTERM at once after its start: before and once its broker manager runs,
// it ends with exit code 0 and nothing aborted. (A stop while a command runs is in the e2e test.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stop_order.h"
#include "testing/wait.h"

namespace quorvel::keyboard {
namespace {

TEST(StavrikStop, AtOnceAfterStart) {
  testing::RequireBroker();
  const auto broker = testing::BrokerEndpoint();
  for (const char* moment : {"Iniciando gerenciamento ActiveMQ", "Gerenciamento de ActiveMQ OK"}) {
    const std::string identity = testing::UniqueName("stavrik_stop");
    testing::TempFolder folder("qv_stavrik_stop");
    testing::ProgramProcess stavrik(folder.path(), QV_STAVRIK_BINARY, identity);
    stavrik.WriteFile(
        identity + ".dat",
        "[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n[ActiveMQ]\nIP=" + broker.host +
            "\nPorta=" + std::to_string(broker.port) + "\nIdentificador=" + identity + "\n");
    ASSERT_TRUE(stavrik.Run());
    ASSERT_TRUE(testing::WaitUntil([&] { return stavrik.Count(moment) > 0; },
                                   std::chrono::seconds(30)))
        << stavrik.Tail();
    EXPECT_EQ(stavrik.Stop(), 0) << stavrik.Tail();
    EXPECT_EQ(testing::AbortShown(folder.path() / "output.txt"), "");
  }
}

}  // namespace
}  // namespace quorvel::keyboard
