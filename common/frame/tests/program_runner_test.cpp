#include "common/frame/program_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::common {
namespace {

// The smallest program: records what the runner makes it do.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> log;
  bool created = false;
  bool fail_start = false;
  int status_published = 0;
  // The caller picks the list, and one lock covers both. The other fields are plain: the tests set
  // them before a run or read them after it.
  void Add(std::vector<std::string>& to, std::string what) {
    std::lock_guard lock(mutex);
    to.push_back(std::move(what));
  }
};

class SampleProgram : public Program {
 public:
  // Copies the stop function but keeps references to the journal and the loop, so both must
  // outlive the program.
  SampleProgram(Journal& journal, const ProgramContext& context)
      : journal_(journal), request_stop_(context.request_stop), loop_(context.loop) {}
  ScreenLines& Screen() override { return screen_; }
  void Log(const std::string& line) override {
    journal_.Add(journal_.log, line);
    screen_.Add(line);
  }
  // Asks for the stop at once, so a run ends without outside help. With fail_start set it throws
  // before that, and the runner has to end the program by itself.
  void Start() override {
    journal_.Add(journal_.events, loop_.InLoop() ? "start on the loop" : "start elsewhere");
    if (journal_.fail_start) throw std::runtime_error("settings unreadable");
    request_stop_();
  }
  std::vector<ShutdownStep> ShutdownSteps() override {
    return {{"first", [this] { journal_.Add(journal_.events, "first"); }},
            {"second",
             [this] {
               // Recorded before the throw, so the journal shows both that this step ran and that
               // the third one still followed.
               journal_.Add(journal_.events, "second");
               throw std::runtime_error("boom");
             }},
            {"third", [this] { journal_.Add(journal_.events, "third"); }}};
  }
  void PublishStatus(platform::Console& console) override {
    ++journal_.status_published;
    console.SetStatus("Estado", "Ok");
  }

 private:
  Journal& journal_;
  std::function<void()> request_stop_;
  platform::MainLoop& loop_;
  ScreenLines screen_;
};

class ProgramRunnerTest : public ::testing::Test {
 protected:
  ProgramRunnerTest() {
    platform::SetProgramFileForTests(folder_.path() / "sample");
    options_.service.lock_folder = folder_.path();
    options_.service.clock = &clock_;
    // Every variable reads as unset, so the environment of the test machine cannot change the
    // result.
    options_.service.environment = [](const char*) -> const char* { return nullptr; };
    options_.out = &out_;
    std::filesystem::create_directories(units_);
    options_.installer.folder = units_;
    // Joins the words with single spaces, giving entries such as "enable sample.service", and
    // answers the status the test has chosen.
    options_.installer.systemctl = [this](const std::vector<std::string>& arguments) {
      std::string call;
      for (const auto& word : arguments) call += (call.empty() ? "" : " ") + word;
      systemctl_calls_.push_back(call);
      return systemctl_status_;
    };
    definition_.title = "Sample";
    definition_.unit.name = "sample";
    definition_.unit.description = "Sample service";
    definition_.unit.after = {"network-online.target"};
    definition_.create = [this](const ProgramContext& context) -> std::unique_ptr<Program> {
      // Set as soon as a program is asked for, which lets the install test prove that none was
      // made.
      journal_.created = true;
      EXPECT_EQ(context.folder, folder_.path());
      EXPECT_EQ(context.name, "sample");
      return std::make_unique<SampleProgram>(journal_, context);
    };
  }
  ~ProgramRunnerTest() override { platform::SetProgramFileForTests({}); }

  int Run(std::vector<const char*> argv) {
    return RunProgram(static_cast<int>(argv.size()), argv.data(), definition_, options_);
  }
  void WriteIni(const std::string& section, const std::string& key, const std::string& value) {
    platform::IniFile(folder_.path() / "sample.dat").WriteString(section, key, value);
  }
  // Reads without the lock, so call it only after Run has returned.
  std::string Log() {
    std::string text;
    for (const auto& line : journal_.log) text += line + "\n";
    return text;
  }

  // Declared first because units_ is built from it.
  quorvel::testing::TempFolder folder_{"qv_runner"};
  std::filesystem::path units_ = folder_.path() / "units";
  quorvel::testing::FakeClock clock_;
  std::ostringstream out_;
  RunnerOptions options_;
  ProgramDefinition definition_;
  Journal journal_;
  std::vector<std::string> systemctl_calls_;
  int systemctl_status_ = 0;
};

TEST_F(ProgramRunnerTest, AStopRequestRunsEveryStepInOrderEvenAfterOneFails) {
  WriteIni("Interface", "Utilizar", "False");  // service mode without a console
  EXPECT_EQ(Run({"sample", "--service"}), 0);
  EXPECT_EQ(journal_.events,
            (std::vector<std::string>{"start on the loop", "first", "second", "third"}));
  EXPECT_NE(Log().find("Falha em second: boom"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Console em"), std::string::npos);
  EXPECT_EQ(out_.str(), "") << "no terminal echo in service mode";
}

// Start records its event before it throws, so the expected events equal those of a normal stop.
// Only the exit code and the log line tell the two apart.
TEST_F(ProgramRunnerTest, AFailedStartStillRunsTheStepsAndEndsWithOne) {
  WriteIni("Interface", "Utilizar", "False");
  journal_.fail_start = true;
  EXPECT_EQ(Run({"sample", "-SILENT"}), 1);
  EXPECT_EQ(journal_.events,
            (std::vector<std::string>{"start on the loop", "first", "second", "third"}));
  EXPECT_NE(Log().find("Falha em start: settings unreadable"), std::string::npos) << Log();
}

TEST_F(ProgramRunnerTest, WindowModeServesTheConsoleAndEchoesTheScreenLines) {
  // With port 0 the number is not known beforehand, so the texts looked for below end at the
  // colon.
  WriteIni("Interface", "PortaConsole", "0");
  EXPECT_EQ(Run({"sample"}), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Console em http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(journal_.status_published, 1) << "published once at start";
  EXPECT_NE(out_.str().find("Console em http://127.0.0.1:"), std::string::npos) << out_.str();
}

TEST_F(ProgramRunnerTest, InstallAndUninstallWriteAndRemoveTheUnitWithoutRunning) {
  const std::filesystem::path unit = units_ / "sample.service";
  EXPECT_EQ(Run({"sample", "-INSTALL"}), 0);
  EXPECT_FALSE(journal_.created);
  std::ifstream in(unit);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Description=Sample service\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("ExecStart=" + (folder_.path() / "sample").string() + " --service\n"),
            std::string::npos);
  EXPECT_NE(text.str().find("WorkingDirectory=" + folder_.path().string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.str().find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.str().find("After=network-online.target\n"), std::string::npos);
  // The reload comes before the enable, so that systemd knows the new unit file. Uninstalling
  // turns the order round, with the disable first.
  EXPECT_EQ(systemctl_calls_, (std::vector<std::string>{"daemon-reload", "enable sample.service"}));
  EXPECT_EQ(out_.str(), "Service installed successfully\n");

  // Emptied so that the exact comparisons below see the second run alone.
  out_.str("");
  systemctl_calls_.clear();
  EXPECT_EQ(Run({"sample", "/uninstall", "/Silent"}), 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(systemctl_calls_,
            (std::vector<std::string>{"disable sample.service", "daemon-reload"}));
  EXPECT_EQ(out_.str(), "") << "SILENT keeps it quiet";

  // Nothing to remove, then a systemctl that fails: both said, both end with 1.
  EXPECT_EQ(Run({"sample", "--UNINSTALL"}), 1);
  EXPECT_NE(out_.str().find("Service \"sample\" failed to uninstall"), std::string::npos);
  // From here every systemctl call fails. The message names daemon-reload because that is the
  // first call an install makes.
  systemctl_status_ = 1;
  EXPECT_EQ(Run({"sample", "-install"}), 1);
  EXPECT_NE(out_.str().find("systemctl daemon-reload ended with 1"), std::string::npos)
      << out_.str();
  EXPECT_FALSE(journal_.created);
}

}  // namespace
}  // namespace quorvel::common
