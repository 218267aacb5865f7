// A simulated device on a running tunnel: its traffic reaches the screen log only while the
// panel is unlocked, and the manual disconnection closes it after telling its servers.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/console/console_password.h"
#include "testing/devices/device_simulator.h"
#include "tunnel/console/tunnel_window.h"
#include "tunnel/tests/recording.h"

namespace quorvel::tunnel {
namespace {

using test::Ms;

// The serial the simulated device logs in with; the log lines, the disconnection and the server
// messages are all matched against it.
constexpr const char* kSerial = "12345678";

// Wires a tunnel whose traffic log is the screen decorator around the recording log. The members
// refer to those declared before them, so their order matters: logs and monitor first, then the
// decorator, the context and the server.
struct TunnelTrafficTest : ::testing::Test {
  void SetUp() override {
    server.Start("127.0.0.1", 0);
    ASSERT_TRUE(device.Connect("127.0.0.1", server.Port()));
    ASSERT_TRUE(device.LogIn(kSerial));
    // Waits for the login to be logged, so that no test starts with a device whose serial is still
    // unknown.
    ASSERT_TRUE(logs.WaitFor("Logado com sucesso senha aceita"));
  }
  void TearDown() override { server.Stop(); }

  // Sends a frame and waits until the tunnel logged it on the device's traffic log.
  void SendAndWait(const std::string& body) {
    const std::string device_lines = std::string("device ") + kSerial;
    const auto lines = logs.Lines();
    // Counts the lines that start with the device's prefix before sending. With 3 such lines
    // already there, the wait below needs a 4th, so an older line cannot satisfy it.
    const auto before = static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(device_lines) == 0; }));
    ASSERT_TRUE(device.SendFrame(0, 1, body));
    // The decorator offers the text to the screen before passing it to the recording log. Once the
    // line is recorded, the screen has already kept or dropped it, and counting its lines needs no
    // further wait.
    ASSERT_TRUE(logs.WaitForLines(device_lines, before + 1));
  }
  std::size_t ScreenLines() const { return monitor.Tela().Since(0).lines.size(); }

  testing::TempFolder folder{"tunneltraffic"};
  testing::FakeClock clock;
  test::RecordingLogs logs;
  test::RecordingSink sink;
  TunnelMonitor monitor{clock};
  ScreenTrafficLogs traffic{logs, monitor};
  DeviceLogFiles device_logs{folder.path() / "Logs", clock, logs};
  TunnelContext context{traffic, sink, device_logs, clock, test::RunningTunnel::DefaultSettings(),
                        test::RunningTunnel::ClockTiming()};
  TunnelServer server{context, 2};
  testing::DeviceSimulator device;
};

TEST_F(TunnelTrafficTest, TrafficReachesTheScreenOnlyWhileUnlocked) {
  SendAndWait("[aLOCKED");
  EXPECT_EQ(ScreenLines(), 0u);

  ASSERT_TRUE(monitor.Liberar(platform::HashConsolePassword("painel-secreto", 1000), "painel-secreto"));
  SendAndWait("[aOPEN");
  const std::size_t shown = ScreenLines();
  EXPECT_GT(shown, 0u);

  monitor.Bloquear();
  SendAndWait("[aLOCKEDAGAIN");
  // An equal count shows both that locking stored nothing new and that it did not clear what was
  // there.
  EXPECT_EQ(ScreenLines(), shown);
}

TEST_F(TunnelTrafficTest, ManualDisconnectionTellsTheServersAndClosesTheDevice) {
  const std::size_t before = sink.Messages().size();
  std::vector<std::string> lines;
  // For an unknown serial the function returns before it writes its debug line, hence the empty
  // list.
  EXPECT_FALSE(DisconnectByHand(context.registry, "87654321", [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(DisconnectByHand(context.registry, kSerial, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "------ Equipamento [12345678] encontrado e esta sendo desconectado manualmente"});
  EXPECT_TRUE(device.WaitClosed(Ms(5000)));
  // Messages sent up to the login are skipped by starting at `before`; the disconnection must add
  // five more.
  const auto messages = sink.WaitForCount(before + 5);
  ASSERT_EQ(messages.size(), before + 5);
  std::vector<int> codes;
  for (std::size_t i = before; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].NumeroSerie, kSerial);
    codes.push_back(messages[i].Rem);
  }
  // The codes are compared as a sequence, so a change in the order of the messages fails here too.
  EXPECT_EQ(codes, (std::vector<int>{0, 12, 13, 31, 28}));
  EXPECT_TRUE(logs.WaitFor("Desconectado Manualmente"));
}

}  // namespace
}  // namespace quorvel::tunnel
