#include "tunnel/quorvel_tunnel_logs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/clock/date_time.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;

const std::string kDivisor(40, '-');
const std::string kBanner = "-------- Início do log (1.0.0.0) --------";

// The main log and the device logs of a tunnel under a temporary program folder.
struct DeviceLogsFixture {
  explicit DeviceLogsFixture(std::size_t open_files) : writer(Options(open_files)) {
    platform::SetProgramFileForTests(temp.path() / "prog");
    main = std::make_unique<common::TQuorvelLogger>(clock, writer);
    main->SetDiretorio("Logs");
    logs = std::make_unique<QuorvelTunnelLogs>(*main, clock, writer);
  }
  ~DeviceLogsFixture() {
    logs.reset();
    main.reset();
    platform::SetProgramFileForTests({});
  }
  static common::LogWriter::Options Options(std::size_t open_files) {
    common::LogWriter::Options options;
    options.max_open_files = open_files;
    return options;
  }
  std::string Day() const {
    const platform::DateParts p = platform::LocalParts(clock.Now());
    return fmt::format("{:02}{:02}{:02}", p.year % 100, p.month, p.day);
  }
  fs::path TrafficFile(const std::string& serial) const {
    return temp.path() / "Logs" / serial / ("avl_" + serial + "_" + Day() + ".log");
  }
  fs::path ProcedureFile(const std::string& serial) const {
    return temp.path() / "Logs" / serial / "proc" / ("avl_" + serial + "proc_" + Day() + ".log");
  }
  // The lines of a file without their time stamps and CR LF ends.
  std::vector<std::string> Bodies(const fs::path& file) {
    writer.Flush();
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> bodies;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
        bodies.push_back("<no CR LF> " + text.substr(start));
        break;
      }
      bodies.push_back(text.substr(start + 24, end - start - 24));
      start = end + 2;
    }
    return bodies;
  }

  testing::TempFolder temp{"qvtunlog"};
  testing::FakeClock clock;
  common::LogWriter writer;
  std::unique_ptr<common::TQuorvelLogger> main;
  std::unique_ptr<QuorvelTunnelLogs> logs;
};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Far more devices than open files, each heard from in turn, three times over: each file gets its
// lines in order and one banner, and the files held open stay within the bound.
TEST(QuorvelTunnelLogsTest, ThousandsOfDevicesInTurnKeepOneBannerPerFile) {
  constexpr int kDevices = 2000;
  constexpr int kRounds = 3;
  constexpr std::size_t kOpenFiles = 64;
  DeviceLogsFixture f(kOpenFiles);
  const std::size_t before = OpenDescriptors();
  const auto serial = [](int d) { return fmt::format("SN{:06}", d); };
  for (int round = 0; round < kRounds; ++round)
    for (int d = 0; d < kDevices; ++d) {
      f.logs->Device(serial(d), fmt::format("IN {} {}", serial(d), round));
      f.logs->Procedure(serial(d), LineLevel::Error, fmt::format("[{}] passo {}", serial(d), round));
    }
  f.writer.Flush();
  EXPECT_LE(OpenDescriptors(), before + kOpenFiles);
  EXPECT_EQ(f.logs->DeviceCount(), static_cast<std::size_t>(kDevices));

  for (int d = 0; d < kDevices; ++d) {
    std::vector<std::string> traffic{kDivisor, kBanner, kDivisor};
    std::vector<std::string> procedure{kDivisor, kBanner, kDivisor};
    for (int round = 0; round < kRounds; ++round) {
      traffic.push_back(fmt::format("IN {} {}", serial(d), round));
      procedure.push_back(fmt::format("[{}] passo {}", serial(d), round));
    }
    ASSERT_EQ(f.Bodies(f.TrafficFile(serial(d))), traffic) << serial(d);
    ASSERT_EQ(f.Bodies(f.ProcedureFile(serial(d))), procedure) << serial(d);
  }
}

// The traffic log takes every line; the procedure log follows the main log's level, and its
// banner comes with its first call even when that call's line is filtered out.
TEST(QuorvelTunnelLogsTest, ProcedureLinesFollowTheMainLevel) {
  DeviceLogsFixture f(8);
  f.main->SetLogLevel(common::TLogLevel::stWarning);
  f.logs->OpenDevice("SN000001");
  f.logs->Procedure("SN000001", LineLevel::Debug, "depuracao");
  f.logs->Procedure("SN000001", LineLevel::Warning, "aviso");
  f.main->SetLogLevel(common::TLogLevel::stError);
  f.logs->Procedure("SN000001", LineLevel::Warning, "aviso filtrado");
  f.logs->Procedure("SN000001", LineLevel::Error, "erro");
  f.logs->Device("SN000001", "PING");
  EXPECT_EQ(f.Bodies(f.ProcedureFile("SN000001")),
            (std::vector<std::string>{kDivisor, kBanner, kDivisor, "aviso", "erro"}));
  EXPECT_EQ(f.Bodies(f.TrafficFile("SN000001")),
            (std::vector<std::string>{kDivisor, kBanner, kDivisor, "PING"}));

  f.logs->Device("../fora", "x");
  const auto main_lines = f.Bodies(f.temp.path() / "Logs" / ("log_" + f.Day() + ".log"));
  EXPECT_EQ(main_lines.back(), "Diretorio de log recusado (sairia da pasta do programa): \"../fora\"");
  EXPECT_FALSE(fs::exists(f.temp.path() / "fora"));
}

// Callers ask Passes before building a line: it must answer exactly what the files let through.
TEST(QuorvelTunnelLogsTest, PassesAnswersWhatTheFilesWrite) {
  DeviceLogsFixture f(8);
  f.logs->OpenDevice("SN000002");
  std::vector<std::string> expected{kDivisor, kBanner, kDivisor};
  for (const auto setting :
       {common::TLogLevel::stDebug, common::TLogLevel::stWarning, common::TLogLevel::stError}) {
    f.main->SetLogLevel(setting);
    for (const auto level : {LineLevel::Debug, LineLevel::Warning, LineLevel::Error}) {
      const std::string text =
          fmt::format("{} {}", static_cast<int>(setting), static_cast<int>(level));
      f.logs->Procedure("SN000002", level, text);
      if (f.logs->Passes(level)) expected.push_back(text);
    }
  }
  EXPECT_EQ(f.Bodies(f.ProcedureFile("SN000002")), expected);
  EXPECT_EQ(expected.size(), 3u + 3 + 2 + 1);  // debug lets all through, error only errors
  EXPECT_FALSE(NullTunnelLogs().Passes(LineLevel::Error));
}

}  // namespace
}  // namespace quorvel::tunnel
