#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "testing/devices/device_simulator.h"
#include "testing/services.h"
#include "tunnel/tunnel_program.h"

namespace quorvel::tunnel {
namespace {

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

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
  const uint16_t port = FreePort();
  {
    platform::IniFile ini(folder.path() / "gastrow.dat");
    ini.WriteInteger("Configuracoes", "Port", port);
    ini.WriteString("Configuracoes", "SenhaLoginDispositivo", "K9x!Pq2Z");
    ini.WriteString("Log", "Level", "stDebug");
  }
  {
    TunnelProgram program;
    program.Start(platform::RunMode::kService);
    ASSERT_EQ(program.Port(), port);

    testing::DeviceSimulator device;
    ASSERT_TRUE(device.Connect("127.0.0.1", port));
    ASSERT_TRUE(device.SendLogin("PRG00001"));
    const auto answer = device.ReadLoginAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->password, "K9x!Pq2Z");
    ASSERT_TRUE(device.SendAccept());
    ASSERT_TRUE(device.SendFrame(0, 1, "hello"));
    device.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program.Stop();
  }
  platform::SetProgramFileForTests({});

  const platform::IniFile ini(folder.path() / "gastrow.dat");
  EXPECT_EQ(ini.ReadString("CriticalSection", "SegundosMaximoEspera", ""), "2400");
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "Logs" / "PRG00001" / "proc"));
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path() / "Logs")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = ReadAll(entry.path());
    EXPECT_EQ(text.find("K9x!Pq2Z"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(HexUpper("K9x!Pq2Z")), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 3) << "main log, traffic log and procedure log";
  std::string traffic;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "Logs" / "PRG00001"))
    if (entry.is_regular_file()) traffic += ReadAll(entry.path());
  EXPECT_NE(traffic.find("OUT(000001 01 00 000e) 1/1>(" + std::string(16, '*')), std::string::npos) << traffic;
}

}  // namespace
}  // namespace quorvel::tunnel
