// The built gastrow binary serves its console on the port of its ini and stops in order.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/ini/ini_file.h"
#include "testing/services.h"
#include "tunnel/tests/tunnel_process.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;

TEST(GastrowE2e, ConsoleAnswersWithTheProgramsStatus) {
  const fs::path built = test::BuiltGastrow();
  ASSERT_TRUE(fs::exists(built));
  testing::TempFolder folder("gastrowconsole");
  const std::string name = "gastrowconsole" + std::to_string(::getpid());
  const fs::path program = folder.path() / name;
  // The settings file written below shares the copy's name and folder, and the process id in that
  // name keeps parallel runs apart.
  fs::copy_file(built, program);
  const auto device_port = static_cast<uint16_t>(testing::FreeTcpPort());
  const auto console_port = static_cast<uint16_t>(testing::FreeTcpPort());
  {
    platform::IniFile ini(folder.path() / (name + ".dat"));
    ini.WriteInteger("Configuracoes", "Port", device_port);
    ini.WriteInteger("Interface", "PortaConsole", console_port);
  }
  test::TunnelProcess tunnel(program);

  httplib::Client client("127.0.0.1", console_port);
  client.set_connection_timeout(std::chrono::seconds(1));
  std::string body;
  // At most 300 tries with 100 ms pauses give the program about 30 seconds to start, plus the time
  // the requests take. The first 200 with a body ends the wait.
  for (int i = 0; i < 300 && body.empty(); ++i) {
    if (auto status = client.Get("/api/status"); status && status->status == 200)
      body = status->body;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(body.empty()) << "no answer on port " << console_port;
  // With exceptions turned off, malformed JSON yields a discarded value, which is_object()
  // rejects, so the test fails showing the body instead of throwing.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << body;
  EXPECT_FALSE(answer["values"].empty()) << body;
  // The port was picked at run time, so its digits in the body show that the ini value reached the
  // running program.
  EXPECT_NE(body.find(std::to_string(device_port)), std::string::npos) << body;
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  EXPECT_EQ(tunnel.End(SIGTERM), 0);
}

}  // namespace
}  // namespace quorvel::tunnel
