// The broker kit: the [ActiveMQ] login reaches the broker's CONNECT frame through the shared
// settings reader and the manager, and the start pass reports its outcome once, off the
// caller's thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/broker/broker_settings.h"
#include "common/broker/processar_solicitacoes.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/broker_kit.h"
#include "common/manager/tests/manager_fixture.h"
#include "platform/ini/ini_file.h"
#include "testing/broker/fake_broker_threads.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "testing/stomp/fake_stomp_server.h"
#include "testing/wait.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

// Every line of every file below `folder`.
std::string AllFiles(const fs::path& folder) {
  // Lines may still be waiting in the shared log writer; without the flush a search could miss
  // text that is about to be written.
  common::LogWriter::Shared().Flush();
  std::string all;
  std::error_code ec;
  // With the error code, a missing folder gives an empty range and so an empty result instead of
  // an exception. A check that some text is absent therefore proves something only if the folder
  // is known to exist.
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// Collects report lines that arrive on the kit's thread while the test polls. Lines() returns a
// copy made under the lock, so the test can go through it while more are added.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(BrokerKit, LoginOfTheIniReachesTheConnectFrameAndNoFile) {
  test::ProgramFolder program;
  testing::FakeStompServer server;
  server.SetExpectedLogin("svc", "s3cr3t-pass");
  {
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before the settings are read from it.
    std::ofstream(program.path() / "prog.dat")
        << "[ActiveMQ]\nIdentificador=Prog\nIP=127.0.0.1\nPorta=" << server.port()
        << "\nUsuario=svc\nSenha=s3cr3t-pass\nLogLevel=stDebug\n";
  }
  const BrokerSettings settings = ReadBrokerSettings(
      platform::IniFile(program.path() / "prog.dat"), "Prog", "ProgTopico", 300, "LogLevel");
  Reports reports;
  {
    // The kit lives in an inner block: it is gone before the log files are searched, and before
    // "reports", which its callback refers to.
    BrokerKit kit(platform::RealClock(), settings.options, "Logs", settings.log_level);
    BrokerStartPass pass;
    pass.processing = ClasseDe<TProcessarSolicitacoes>();
    pass.connection = settings.connection;
    pass.report = [&](const std::string& line) { reports.Add(line); };
    ASSERT_TRUE(kit.Start(std::move(pass)));
    // Start only says whether the pass was accepted; the outcome comes later through the report
    // callback, so it has to be awaited.
    ASSERT_TRUE(testing::WaitUntil([&] { return !reports.Lines().empty(); },
                                   std::chrono::seconds(10), std::chrono::milliseconds(5)));
    // Comparing the whole list, not just its last line, also catches a second report that has
    // already arrived.
    EXPECT_EQ(reports.Lines(), std::vector<std::string>{"Gerenciamento ActiveMQ Ok"});
    const auto connects = server.Frames("CONNECT");
    ASSERT_EQ(connects.size(), 2u);  // the reader and the writer
    for (const auto& c : connects) {
      EXPECT_EQ(c.frame.Header("login"), "svc");
      EXPECT_EQ(c.frame.Header("passcode"), "s3cr3t-pass");
    }
  }
  // Both folders must exist, or the search for the password below would succeed on nothing.
  EXPECT_TRUE(fs::exists(program.path() / "Logs" / "ActiveMQ" / "Leitor" / "ProgTopico"));
  EXPECT_TRUE(fs::exists(program.path() / "Logs" / "ActiveMQ" / "Escritor" / "ProgTopico"));
  EXPECT_EQ(AllFiles(program.path() / "Logs").find("s3cr3t-pass"), std::string::npos);
}

// Runs a real BrokerKit over fake threads and a fake clock, so a test decides whether a start
// fails and a hold-off never takes real time.
class KitWithFakeThreads : public ::testing::Test {
 protected:
  KitWithFakeThreads() {
    auto f = std::make_unique<testing::FakeThreadFactory>(events);
    // The raw pointer is taken before the move empties "f"; it lets tests switch failure on and
    // look at the readers made, and is good only while the factory lives.
    factory = f.get();
    kit = std::make_unique<BrokerKit>(clock, std::move(f), BrokerOptions{}, "Logs",
                                      TLogLevel::stDebug);
    log.SetDiretorio("Logs/Main/");
  }
  // Builds a new pass for each start, since Start takes it over by move. The log and the callback
  // point into the fixture.
  BrokerStartPass Pass() {
    BrokerStartPass pass;
    pass.processing = ClasseDe<TProcessarSolicitacoes>();
    pass.connection = {"Prog", "127.0.0.1", "Prog", 61613, 300};
    pass.failure_log = &log;
    pass.failure_place = "Passo";
    pass.report = [this](const std::string& line) { reports.Add(line); };
    return pass;
  }
  // Counts all reports since the fixture was built, so the second start of a test waits for 2, not
  // 1.
  bool Reported(size_t count) {
    return testing::WaitUntil([&] { return reports.Lines().size() >= count; },
                              std::chrono::seconds(5), std::chrono::milliseconds(2));
  }

  // Members are destroyed in reverse order: the kit goes first, while the clock, log and reports
  // it uses still exist, and the program folder goes last.
  test::ProgramFolder program;
  testing::FakeClock clock;
  std::shared_ptr<testing::ThreadEvents> events = std::make_shared<testing::ThreadEvents>();
  testing::FakeThreadFactory* factory = nullptr;
  TQuorvelLogger log{clock};
  Reports reports;
  std::unique_ptr<BrokerKit> kit;
};

TEST_F(KitWithFakeThreads, AProgramGivesItsOwnOutcomeText) {
  // The failing round comes first because a start soon after a successful one holds off, and
  // nothing here moves the fake clock on.
  for (const bool fail : {true, false}) {
    factory->fail = fail;
    // The report can arrive before the pass has fully ended, and a start made in that gap would be
    // refused.
    ASSERT_TRUE(testing::WaitUntil([&] { return !kit->Starting(); }, std::chrono::seconds(5),
                                   std::chrono::milliseconds(2)));
    BrokerStartPass pass = Pass();
    pass.report_text = [](bool started) { return started ? "Gestor OK" : "Gestor FALHOU"; };
    ASSERT_TRUE(kit->Start(std::move(pass)));
    ASSERT_TRUE(Reported(fail ? 1 : 2));
    EXPECT_EQ(reports.Lines().back(), fail ? "Gestor FALHOU" : "Gestor OK");
  }
}

TEST_F(KitWithFakeThreads, FailedStartIsLoggedAndReportedAndAHeldOffStartIsAbandoned) {
  factory->fail = true;
  ASSERT_TRUE(kit->Start(Pass()));
  ASSERT_TRUE(Reported(1));
  EXPECT_EQ(reports.Lines().back(), "Gerenciamento ActiveMQ Falhou");
  // The factory's error text must turn up twice: as the manager's last failure and, beside the
  // pass's "Passo", in the main log.
  EXPECT_EQ(kit->Manager().LastStartFailure(), "broker down");
  const std::string main_log = AllFiles(program.path() / "Logs" / "Main");
  EXPECT_NE(main_log.find("Passo"), std::string::npos) << main_log;
  EXPECT_NE(main_log.find("broker down"), std::string::npos) << main_log;

  factory->fail = false;
  ASSERT_TRUE(testing::WaitUntil([&] { return !kit->Starting(); }, std::chrono::seconds(5),
                                 std::chrono::milliseconds(2)));
  ASSERT_TRUE(kit->Start(Pass()));
  ASSERT_TRUE(Reported(2));
  EXPECT_EQ(reports.Lines().back(), "Gerenciamento ActiveMQ Ok");
  // One reader after two starts: the failed one left none behind.
  ASSERT_EQ(factory->readers.size(), 1u);
  EXPECT_EQ(factory->readers[0]->parameters().Aplicacao, "Prog");
  EXPECT_EQ(factory->readers[0]->parameters().TempoEspera, 300);

  // Again within 30 s: everything stops and the start holds off; a second one is refused.
  ASSERT_TRUE(testing::WaitUntil([&] { return !kit->Starting(); }, std::chrono::seconds(5),
                                 std::chrono::milliseconds(2)));
  ASSERT_TRUE(kit->Start(Pass()));
  // Once the start waits on the fake clock it stays there until Stop, which makes the checks below
  // free of timing.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_TRUE(kit->Starting());
  EXPECT_FALSE(kit->Start(Pass()));
  kit->Stop();  // returns: the held-off start is given up
  EXPECT_FALSE(kit->Starting());
  // Giving up counts as a failed start and is still reported; the reader count below shows that no
  // new reader was made for it.
  ASSERT_TRUE(Reported(3));
  EXPECT_EQ(reports.Lines().back(), "Gerenciamento ActiveMQ Falhou");
  EXPECT_EQ(factory->readers.size(), 1u);
}

}  // namespace
}  // namespace quorvel::common
