// The built gastrow binary: a simulated device's traffic reaches the console's traffic panel once
// it is unlocked with the panel password, and the console disconnects the device. (That nothing
// is kept while locked is tested where the frames can be waited for: tunnel_traffic_test.)
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/console/console_password.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"
#include "testing/devices/device_simulator.h"
#include "testing/services.h"
#include "tunnel/console/tunnel_window.h"
#include "tunnel/tests/tunnel_process.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ms = std::chrono::milliseconds;

// Polls `read` in real time (the program runs on its own clock) until `done` holds or 15 s pass.
template <class Read, class Done>
auto PollUntil(Read read, Done done) {
  // Returns the last value read even when `done` never held, so the caller has to check the result
  // itself. The read comes before the loop, so a condition that already holds costs no wait.
  auto value = read();
  for (int i = 0; i < 150 && !done(value); ++i) {
    std::this_thread::sleep_for(Ms(100));
    value = read();
  }
  return value;
}

// Runs the real program as a separate process, so the test sees it only through its files, its
// HTTP console and the device's socket.
TEST(GastrowConsoleE2e, TrafficPanelFollowsTheLockAndDisconnectsADevice) {
  const fs::path built = test::BuiltGastrow();
  ASSERT_TRUE(fs::exists(built));
  testing::TempFolder folder("gastrowpanel");
  // The process number in the name keeps parallel runs apart. The program's files carry the same
  // name: the settings go into name.dat beside the copy, and the token is read from
  // name.console-token.
  const std::string name = "gastrowpanel" + std::to_string(::getpid());
  const fs::path program = folder.path() / name;
  fs::copy_file(built, program);
  const auto device_port = static_cast<uint16_t>(testing::FreeTcpPort());
  const auto console_port = static_cast<uint16_t>(testing::FreeTcpPort());
  {
    // The settings must be in place before the process starts, because the ports are chosen here
    // and both the device and the HTTP client connect to them.
    platform::IniFile ini(folder.path() / (name + ".dat"));
    ini.WriteInteger("Configuracoes", "Port", device_port);
    ini.WriteInteger("Interface", "PortaConsole", console_port);
    ini.WriteString("Interface", kPanelPasswordKey, platform::HashConsolePassword("painel-secreto", 1000));
    ini.WriteString("Interface", platform::kConsolePasswordKey, platform::HashConsolePassword("operador-7", 1000));
  }
  test::TunnelProcess tunnel(program);

  httplib::Client client("127.0.0.1", console_port);
  client.set_connection_timeout(std::chrono::seconds(1));
  const auto up = PollUntil([&] { return client.Get("/api/status"); },
                            [](const auto& answer) { return answer && answer->status == 200; });
  ASSERT_TRUE(up) << "no console on port " << console_port;
  std::string token;
  // The token is read after the console has answered with 200. Every POST below sends it in a
  // header.
  std::getline(std::ifstream(folder.path() / (name + ".console-token")), token);
  auto post = [&](const std::string& path, const std::string& argument, const char* password) {
    httplib::Headers headers{{platform::kConsoleTokenHeader, token}};
    // A null password leaves the header out altogether, which is how the calls without a console
    // password are made.
    if (password) headers.emplace(platform::kConsolePasswordHeader, password);
    return client.Post(path.c_str(), headers, json{{"argument", argument}}.dump(), "application/json");
  };
  auto traffic = [&] { return client.Get("/api/log?name=trafego"); };

  testing::DeviceSimulator device;
  ASSERT_TRUE(device.Connect("127.0.0.1", device_port));
  ASSERT_TRUE(device.LogIn("12345678"));
  ASSERT_TRUE(device.SendFrame(0, 1, "[aANTES"));
  EXPECT_EQ(traffic()->status, 403) << "the panel starts locked";

  // A wrong panel password makes the command throw, which the console reports as 500. No console
  // password is needed here, since PainelLog is declared with `guarded` off.
  ASSERT_EQ(post("/api/commands/PainelLog", "errada", nullptr)->status, 500);
  ASSERT_EQ(post("/api/commands/PainelLog", "painel-secreto", nullptr)->status, 200);
  ASSERT_TRUE(device.SendFrame(0, 1, "[aDEPOIS"));
  // The frame crosses the tunnel process before it reaches the panel, so the log is polled and not
  // read once.
  const auto seen = PollUntil([&] { return json::parse(traffic()->body)["lines"]; },
                              [](const json& lines) { return !lines.empty(); });
  EXPECT_FALSE(seen.empty()) << "the device's traffic never reached the panel";
  EXPECT_EQ(client.Get("/api/tables/equipamentos")->body, R"({"columns":["Equipamentos"],"rows":[["12345678"]]})");

  // Unlocking the panel is not enough to disconnect: without the console password the command is
  // refused with 401, and the device stays connected for the next call.
  EXPECT_EQ(post("/api/commands/Desconectar", "12345678", nullptr)->status, 401);
  const auto done = post("/api/commands/Desconectar", "12345678", "operador-7");
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_TRUE(device.WaitClosed(Ms(10000)));

  // Ending on SIGTERM must be an orderly exit with code 0, not a death by the signal.
  EXPECT_EQ(tunnel.End(SIGTERM), 0);
}

}  // namespace
}  // namespace quorvel::tunnel
