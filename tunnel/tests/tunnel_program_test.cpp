/*
 * Runs the whole TunnelProgram inside the test process over real local sockets, with a simulated
 * device on one side and, in the replica test, fake STOMP servers on the other. Each test points
 * the program file at a folder of its own, so the settings and Logs are found there, and writes
 * the ini before the program is built. That path is shared by the whole process and is put back at
 * the end, once the program has stopped. The files left behind are then part of what is checked.
 * Only the port test uses a fake clock, which has to be advanced for waits to end.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "testing/devices/device_simulator.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "testing/stomp/fake_stomp_server.h"
#include "tunnel/tunnel_program.h"

namespace quorvel::tunnel {
namespace {

// Nothing holds the port after this returns, so a caller that binds it later must be ready to find
// it taken.
uint16_t FreePort() { return static_cast<uint16_t>(testing::FreeTcpPort()); }

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program as the run modes start it, in a folder of its own.
TEST(TunnelProgram, StartsFromItsIniAndKeepsThePasswordOutOfEveryLogFile) {
  testing::TempFolder folder("gastrow");
  platform::SetProgramFileForTests(folder.path() / "gastrow");
  uint16_t port = 0;
  {
    // A port found free may be taken by someone else's connection before the program binds it:
    // then try another.
    platform::MainLoop loop(platform::RealClock());
    // Declared after the loop it refers to, so it is destroyed first.
    std::unique_ptr<TunnelProgram> started;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      port = FreePort();
      platform::IniFile ini(folder.path() / "gastrow.dat");
      ini.WriteInteger("Configuracoes", "Port", port);
      ini.WriteString("Configuracoes", "SenhaLoginDispositivo", "K9x!Pq2Z");
      ini.WriteString("Log", "Level", "stDebug");
      started = std::make_unique<TunnelProgram>(loop);
      started->Start();
      // Start() does not throw when the port is taken; Port() differing from the one asked for is
      // the sign. The program is then dropped and built again, because the new port has to be read
      // from the ini.
      if (started->Port() != port) started.reset();
    }
    ASSERT_TRUE(started) << ReadAll(*std::filesystem::directory_iterator(folder.path() / "Logs"));
    TunnelProgram& program = *started;

    testing::DeviceSimulator device;
    ASSERT_TRUE(device.Connect("127.0.0.1", port));
    ASSERT_TRUE(device.SendLogin("PRG00001"));
    const auto answer = device.ReadLoginAnswer();
    ASSERT_TRUE(answer);
    // Shows that the password really passed through the program, which gives the search of the
    // logs below its meaning.
    EXPECT_EQ(answer->password, "K9x!Pq2Z");
    ASSERT_TRUE(device.SendAccept());
    ASSERT_TRUE(device.SendFrame(0, 1, "hello"));
    device.Close();
    // Nothing tells the test when the frame and the close have been handled, so they get some real
    // time before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program.Stop();
  }
  // The block has ended, so the program and its loop are gone before the path changes and the logs
  // are read.
  platform::SetProgramFileForTests({});

  const platform::IniFile ini(folder.path() / "gastrow.dat");
  // The ini already had a Port, yet this missing key was still filled in with its default.
  EXPECT_EQ(ini.ReadString("CriticalSection", "SegundosMaximoEspera", ""), "2400");
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "Logs" / "PRG00001" / "proc"));
  // Counted so that the searches below cannot pass just because no log was written.
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path() / "Logs")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = ReadAll(entry.path());
    EXPECT_EQ(text.find("K9x!Pq2Z"), std::string::npos) << entry.path();
    // The traffic log shows bytes in hexadecimal, so the password is searched for in that form
    // too.
    EXPECT_EQ(text.find(HexUpper("K9x!Pq2Z")), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 3) << "main log, traffic log and procedure log";
  std::string traffic;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "Logs" / "PRG00001"))
    if (entry.is_regular_file()) traffic += ReadAll(entry.path());
  // The password has 8 characters, which take 16 hexadecimal digits, so 16 asterisks stand in
  // their place.
  EXPECT_NE(traffic.find("OUT(000001 01 00 000e) 1/1>(" + std::string(16, '*')), std::string::npos)
      << traffic;
}

}  // namespace
}  // namespace quorvel::tunnel

namespace quorvel::tunnel {
namespace {

TEST(TunnelProgram, PortTakenAtStartIsTriedAgainEveryThreeSeconds) {
  testing::TempFolder folder("gastrow_port");
  platform::SetProgramFileForTests(folder.path() / "gastrow");
  asio::io_context io;
  const uint16_t port = FreePort();
  // Takes the port before the program starts, so that its first attempt to listen has to fail.
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port));
  platform::IniFile(folder.path() / "gastrow.dat").WriteInteger("Configuracoes", "Port", port);
  // No broker under the fake clock: its waits would only pass when the test advances it.
  platform::IniFile(folder.path() / "gastrow.dat").WriteInteger("ActiveMQ", "Porta", 1);

  testing::FakeClock clock;
  platform::MainLoop loop(clock);
  loop.Start();
  TunnelProgram program(loop, clock);
  // Returns only when Start() has ended, so the failed first attempt is already behind.
  loop.RunAndWait([&] { program.Start(); });
  testing::DeviceSimulator device;
  // The start-up timer, the buffer replay and the request supervisor wait on the clock.
  ASSERT_TRUE(clock.AwaitWaiters(3)) << "the retry waits on the clock";
  // Freed before the clock moves: the retry comes due at 3000 ms and must find the port open.
  holder.reset();
  EXPECT_FALSE(device.Connect("127.0.0.1", port)) << "nobody listens yet";
  // Advanced only after the waiters were seen on the clock. Time that passes before the retry
  // begins to wait would not count for it.
  clock.Advance(std::chrono::milliseconds(3000));
  bool listening = false;
  // The retry runs on another thread once the clock has moved, so it is polled in real time, for
  // 200 rounds of 10 ms, about 2 seconds plus the connection attempts.
  for (int i = 0; i < 200 && !listening; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listening = device.Connect("127.0.0.1", port);
  }
  EXPECT_TRUE(listening);
  // The broker start waits between its attempts on the clock: time flows while the program stops.
  std::atomic<bool> stopped{false};
  // A thread of its own, because Stop() blocks this one. Each round gives the program one second
  // of fake time for about 2 ms of real time.
  std::thread time_flows([&] {
    while (!stopped) {
      clock.Advance(std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  program.Stop();
  // Set only after Stop() has returned, as the stop may need the time to flow until its end. The
  // join must follow before `stopped` and the clock go out of scope, since the thread uses both by
  // reference.
  stopped = true;
  time_flows.join();
  platform::SetProgramFileForTests({});

  // No [Log] Level: the main log runs at stError, and the stop's lines are still in it.
  std::string main_log;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "Logs"))
    if (entry.is_regular_file()) main_log += ReadAll(entry.path());
  EXPECT_NE(main_log.find("Tunel Encerrado por pedido do usuario"), std::string::npos) << main_log;
  EXPECT_NE(main_log.find("Encerrando tcpsAVL: "), std::string::npos) << main_log;
}

}  // namespace
}  // namespace quorvel::tunnel

namespace quorvel::tunnel {
namespace {

// What the servers received of one device's messages, by their SEND frames' bodies.
size_t BodiesWith(const testing::FakeStompServer& broker, const std::string& text) {
  // Counts frames, not occurrences: a body that holds the text twice adds one.
  size_t found = 0;
  for (const auto& f : broker.Delivered())
    if (f.frame.body.find(text) != std::string::npos) ++found;
  return found;
}

TEST(TunnelProgram, ReplicaBrokersGetACopyOfWhatIsRelayedOnceTheirWriterRuns) {
  // Both servers are created before the ini is written, because their ports go into it. Both are
  // on this machine, so only the port tells main broker and replica apart.
  testing::FakeStompServer main_broker;
  testing::FakeStompServer replica;
  testing::TempFolder folder("gastrow_replica");
  platform::SetProgramFileForTests(folder.path() / "gastrow");
  {
    platform::IniFile ini(folder.path() / "gastrow.dat");
    ini.WriteInteger("ActiveMQ", "Porta", main_broker.port());
    ini.WriteInteger("ReplicacaoAMQ", "TOTAL", 1);
    ini.WriteString("ReplicacaoAMQ", "NOME_0", "Espelho");
    ini.WriteString("ReplicacaoAMQ", "HOST_0", "127.0.0.1");
    ini.WriteInteger("ReplicacaoAMQ", "PORTA_0", replica.port());
  }
  platform::MainLoop loop(platform::RealClock());
  loop.Start();
  std::unique_ptr<TunnelProgram> program;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !program; ++attempt) {
    port = FreePort();
    platform::IniFile(folder.path() / "gastrow.dat").WriteInteger("Configuracoes", "Port", port);
    program = std::make_unique<TunnelProgram>(loop);
    loop.RunAndWait([&] { program->Start(); });
    if (program->Port() != port) program.reset();
  }
  ASSERT_TRUE(program);
  // A message relayed before the replica's writer runs would not be copied, so the device only
  // connects after this.
  ASSERT_TRUE(replica.WaitUntil([&] { return replica.Connections() > 0; },
                                std::chrono::seconds(20)));

  testing::DeviceSimulator device;
  ASSERT_TRUE(device.Connect("127.0.0.1", port));
  ASSERT_TRUE(device.SendLogin("REP00001"));
  ASSERT_TRUE(device.ReadLoginAnswer());
  ASSERT_TRUE(device.SendAccept());
  // The login is relayed too: the copies are counted by the messages' own text.
  ASSERT_TRUE(device.SendFrame(0, 1, "copiada"));
  EXPECT_TRUE(main_broker.WaitUntil([&] { return BodiesWith(main_broker, "copiada") > 0; }));
  EXPECT_TRUE(replica.WaitUntil([&] { return BodiesWith(replica, "copiada") > 0; }));
  // The wait above ends at the first copy; the exact count then shows that the message was not
  // sent twice.
  EXPECT_EQ(BodiesWith(replica, "copiada"), 1u);
  EXPECT_EQ(BodiesWith(main_broker, "copiada"), 1u);

  // Removed from the console: its keys leave the settings and it gets nothing more.
  const auto commands = program->ConsoleCommands();
  // Found by name, so the test does not depend on the order of the console commands.
  const auto remove = std::find_if(commands.begin(), commands.end(),
                                   [](const auto& c) { return c.name == "replica-remove"; });
  ASSERT_NE(remove, commands.end());
  EXPECT_EQ(remove->run("Espelho"), "Configurações aplicadas");
  // Counted after the removal and by the device's identifier, so that any later message of this
  // device would raise it, whatever its text.
  const size_t copies = BodiesWith(replica, "REP00001");
  ASSERT_TRUE(device.SendFrame(0, 1, "sem copia"));
  // The main broker's copy shows that the message has been relayed; comparing the replica's count
  // before that would prove nothing.
  EXPECT_TRUE(main_broker.WaitUntil([&] { return BodiesWith(main_broker, "sem copia") > 0; }));
  EXPECT_EQ(BodiesWith(replica, "REP00001"), copies);
  device.Close();
  // Stopped on the loop, as it was started, and destroyed while the loop still exists.
  loop.RunAndWait([&] { program->Stop(); });
  program.reset();
  platform::SetProgramFileForTests({});
  const platform::IniFile ini(folder.path() / "gastrow.dat");
  // Read after the stop, so this also shows that stopping does not write the removed server back.
  EXPECT_EQ(ini.ReadInteger("ReplicacaoAMQ", "TOTAL", -1), 0);
  EXPECT_FALSE(ini.ValueExists("ReplicacaoAMQ", "HOST_0"));
}

}  // namespace
}  // namespace quorvel::tunnel
