/*
 * Runs one sample table through reading, writing and the console group, and checks the struct, the
 * file text and the warnings. The fixture gives each test its own temporary folder, and the file
 * does not exist until a test or a write-back creates it. The rows differ in bounds, write-back
 * and choice rules, so one read exercises many of the combinations.
 */
#include "common/config/settings_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testing/services.h"

namespace quorvel::common {
namespace {

enum class Mode { kOff, kSlow, kFast };

struct Sample {
  int port = 0;
  int timeout = 0;
  int hold = 0;
  bool on = false;
  std::string code;
  std::string password;
  Mode mode = Mode::kSlow;
  Mode level = Mode::kSlow;
};

using Key = SettingKey;

// Bounds and Written work only on temporaries, so they are chained onto the factory call. Settings
// without such a method, such as unset_value or secret, need a named key that is then moved into
// its row. Tests index the console settings by this row order.
SettingsTable<Sample> Table() {
  Key hold = Key::Integer("S", "Hold", 2400).Written(WriteBack::kWhenMissing);
  hold.unset_value = "-1";
  Key password = Key::Text("S", "Password", "ABCDEFGH").Bounds(8, 8, OutOfRange::kDefault);
  password.secret = true;
  Key level = Key::Choice("L", "Level", "slow", {{"slow", 1}, {"fast", 2}});
  level.choices_ignore_case = true;
  level.unknown_choice = UnknownChoice::kFallback;
  // 0 is Mode::kOff, which none of this row's texts stands for, so a test can tell the fallback
  // from a value that was read.
  level.fallback_choice = 0;
  return {
      Row(Key::Integer("S", "Port", 739).Bounds(1, 65535, OutOfRange::kDefault), &Sample::port),
      Row(Key::Integer("S", "Timeout", 10)
              .Bounds(3, 90, OutOfRange::kClamp)
              .Written(WriteBack::kWhenMissingOrOutOfRange),
          &Sample::timeout),
      Row(std::move(hold), &Sample::hold),
      Row(Key::Boolean("S", "On", true), &Sample::on),
      Row(Key::Text("S", "Code", "5B61"), &Sample::code),
      Row(std::move(password), &Sample::password),
      Row(Key::Choice("S", "Mode", "slow", {{"off", 0}, {"slow", 1}, {"fast", 2}}), &Sample::mode),
      Row(std::move(level), &Sample::level),
  };
}

class SettingsTableTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string Text() {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Takes the starting settings by value so a test can see which members a read leaves alone.
  // Since `ini` is not const, the overload that writes back to the same file is chosen.
  Sample Read(Sample start = {}) {
    platform::IniFile ini(path);
    ReadSettings(ini, Table(), start, [this](const std::string& line) { warnings.push_back(line); });
    return start;
  }

  testing::TempFolder folder{"qv_settings_table"};
  std::filesystem::path path = folder.path() / "p.dat";
  std::vector<std::string> warnings;
};

TEST_F(SettingsTableTest, MissingKeysTakeTheDefaultsAndOnlyMarkedOnesAreWritten) {
  const Sample s = Read();
  EXPECT_EQ(s.port, 739);
  EXPECT_EQ(s.timeout, 10);
  EXPECT_EQ(s.hold, 2400);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.code, "5B61");
  EXPECT_EQ(s.password, "ABCDEFGH");
  EXPECT_EQ(s.mode, Mode::kSlow);
  EXPECT_EQ(s.level, Mode::kSlow);
  // Only Timeout and Hold ask for write-back, and they appear in table order.
  EXPECT_EQ(Text(), "[S]\nTimeout=10\nHold=2400\n");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(SettingsTableTest, ValuesAreBoundedAsTheirRowsSay) {
  Write("[S]\nPort=70000\nTimeout=500\nHold=-1\nOn=-1\nCode=\nPassword=SHORT\nMode=FAST\n"
        "[L]\nLevel=FAST\n");
  Sample start;
  // kOff is neither the row's default nor what "FAST" would mean, so finding it afterwards proves
  // the member was not touched.
  start.mode = Mode::kOff;
  const Sample s = Read(start);
  EXPECT_EQ(s.port, 739) << "out of range: the default";
  EXPECT_EQ(s.timeout, 90) << "out of range: clamped";
  EXPECT_EQ(s.hold, 2400);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.code, "");
  EXPECT_EQ(s.password, "ABCDEFGH");
  EXPECT_EQ(s.mode, Mode::kOff) << "an unknown choice leaves the value";
  EXPECT_EQ(s.level, Mode::kFast) << "compared without regard to case";
  // Timeout is rewritten as its clamped value and Hold because -1 counts as missing. Port and
  // Password fall back in memory only, as their rows never write back.
  EXPECT_EQ(Text(), "[S]\nPort=70000\nTimeout=90\nHold=2400\nOn=-1\nCode=\nPassword=SHORT\n"
                    "Mode=FAST\n[L]\nLevel=FAST\n");
  // Port and Password warn because they fall back to the default; clamping Timeout gives no
  // warning. The password is secret, so its warning must not contain the value.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "[S] Port = 70000 fora da faixa 1..65535: usando 739");
  EXPECT_EQ(warnings[1].find("SHORT"), std::string::npos) << warnings[1];
}

TEST_F(SettingsTableTest, MalformedValuesReadAsTheDefault) {
  // The doubled minus sign makes Port no integer at all, so it takes the default without a bounds
  // check. "True" is no number, so On is true only through its default.
  Write("[S]\nPort=--9223372036854775808\nTimeout=x\nHold=abc\nOn=True\nMode=\n[L]\nLevel=?\n");
  const Sample s = Read();
  EXPECT_EQ(s.port, 739);
  EXPECT_EQ(s.timeout, 10);
  EXPECT_EQ(s.hold, 2400) << "a value that cannot be read counts as unset";
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.level, Mode::kOff) << "the fallback of an unknown choice";
  platform::IniFile ini(path);
  EXPECT_EQ(ini.ReadString("S", "Hold", ""), "2400");
  EXPECT_EQ(ini.ReadString("S", "Timeout", ""), "x") << "a malformed value is not out of range";
}

TEST_F(SettingsTableTest, WriteThenReadGivesTheSameSettings) {
  Sample s;
  s.port = 1234;
  s.timeout = 33;
  s.hold = 60;
  s.on = false;
  s.code = "5B5C";
  s.password = "12345678";
  s.mode = Mode::kFast;
  // Level therefore comes back as kSlow, the one member that does not survive the round trip.
  s.level = Mode::kOff;  // no text stands for it: the default is written
  platform::IniFile ini(path);
  ASSERT_TRUE(WriteSettings(ini, Table(), s));
  EXPECT_EQ(ini.ReadString("S", "On", ""), "0");
  EXPECT_EQ(ini.ReadString("S", "Mode", ""), "fast");
  const Sample back = Read();
  EXPECT_EQ(back.port, 1234);
  EXPECT_EQ(back.timeout, 33);
  EXPECT_EQ(back.hold, 60);
  EXPECT_FALSE(back.on);
  EXPECT_EQ(back.code, "5B5C");
  EXPECT_EQ(back.password, "12345678");
  EXPECT_EQ(back.mode, Mode::kFast);
  EXPECT_EQ(back.level, Mode::kSlow);
}

TEST_F(SettingsTableTest, AReadOnlyFileRefusesATableThatWritesBack) {
  // Being const selects the overload that passes no file to write to, which the Timeout and Hold
  // rows do not allow.
  const platform::IniFile ini(path);
  Sample s;
  EXPECT_THROW(ReadSettings(ini, Table(), s), std::logic_error);
}

TEST_F(SettingsTableTest, ConsoleGroupShowsChecksAndWritesThroughTheRows) {
  platform::IniFile ini(path);
  Sample memory = Read();
  int taken = 0;
  // The group keeps a reference to `ini`, and the callbacks refer to `memory` and `taken`, so all
  // three must outlive it.
  auto group = SettingsGroup<Sample>("Geral", ini, Table(), [&] { return memory; },
                                     [&](const Sample& s) {
                                       memory = s;
                                       ++taken;
                                     });
  ASSERT_EQ(group.settings.size(), 8u);
  EXPECT_EQ(group.settings[3].choices, (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(group.settings[6].choices, (std::vector<std::string>{"off", "slow", "fast"}));
  auto shown = group.read();
  EXPECT_EQ(shown["Port"], "739");
  EXPECT_EQ(shown["Mode"], "slow");
  EXPECT_EQ(shown["Password"], "") << "a secret is never shown";

  const std::string before = Text();
  // Typed values are held to stricter rules than file values: a Timeout of 2 would be clamped to 3
  // on reading but is refused here. Each error returns before anything is written or handed over.
  for (const std::map<std::string, std::string>& bad :
       {std::map<std::string, std::string>{{"Port", "0"}}, {{"Port", "x"}}, {{"Timeout", "2"}},
        {{"Mode", "warp"}}, {{"Password", "short"}}, {{"Nope", "1"}}}) {
    EXPECT_NE(group.apply(bad), "") << bad.begin()->first << "=" << bad.begin()->second;
  }
  EXPECT_EQ(Text(), before);
  EXPECT_EQ(taken, 0);

  // Names match without regard to case, so "port" finds Port. The empty password is skipped, and
  // the whole table is then written, including the password still in memory.
  EXPECT_EQ(group.apply({{"port", "8080"}, {"Mode", "fast"}, {"Password", ""}}), "");
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(memory.port, 8080);
  EXPECT_EQ(memory.mode, Mode::kFast);
  EXPECT_EQ(memory.password, "ABCDEFGH") << "an empty secret leaves it as it was";
  EXPECT_EQ(ini.ReadString("S", "Port", ""), "8080");
  EXPECT_EQ(ini.ReadString("S", "Mode", ""), "fast");
}

}  // namespace
}  // namespace quorvel::common
