/*
 * Pins down how the firmware settings are read from an INI file and repaired on the way. Time-outs
 * are forced into a range and the corrected value is stored, while the send password counts only
 * when it is stored as a hash. Each test writes its own temporary file, reads it through
 * ReadFirmwareSettings and then looks at both the returned settings and the file.
 */
#include "firmware/core/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/console/console_password.h"
#include "platform/ini/ini_file.h"
#include "testing/services.h"

namespace quorvel::firmware {
namespace {

using std::chrono::minutes;

TEST(FirmwareSettings, TimeOutsAreBoundedAndWrittenBack) {
  struct Case {
    const char* file;
    minutes timeout, tunnel;
    const char* written_timeout;  // empty: the file keeps what it had
    const char* written_tunnel;
  };
  // The cases cover missing values (2 and 20 minutes are taken), too large ones (10 minutes
  // becomes 5, two hours become 60 minutes), a too small one (30 seconds becomes 1 minute), values
  // kept as they are, and text that isn't a time, which falls back to the default.
  const Case cases[] = {
      {"", minutes(2), minutes(20), "00:02:00", "00:20:00"},
      {"TimeOut=00:10:00\nTimeOutTunel=00:30:00\n", minutes(5), minutes(30), "00:05:00", "00:30:00"},
      {"TimeOut=00:00:30\nTimeOutTunel=02:00:00\n", minutes(1), minutes(60), "00:01:00", "01:00:00"},
      {"TimeOut=00:03:00\nTimeOutTunel=00:08:00\n", minutes(3), minutes(8), "00:03:00", "00:08:00"},
      {"TimeOut=tres\nTimeOutTunel=00:08:00\n", minutes(2), minutes(8), "00:02:00", "00:08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempFolder folder("fwsettings");
    const auto path = folder.path() / "brondel.dat";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading.
    std::ofstream(path) << "[Configuracao]\n" << c.file;
    platform::IniFile ini(path);
    std::vector<std::string> warnings;
    const auto s = ReadFirmwareSettings(ini, &warnings);
    EXPECT_EQ(s.timeout, c.timeout);
    EXPECT_EQ(s.tunnel_timeout, c.tunnel);
    // A second reader shows what reached the disk, not what the first object holds in memory.
    platform::IniFile again(path);
    EXPECT_EQ(again.ReadString("Configuracao", "TimeOut", ""), c.written_timeout);
    EXPECT_EQ(again.ReadString("Configuracao", "TimeOutTunel", ""), c.written_tunnel);
    // The input has no such section, so this value can only come from the read itself, which fills
    // it in.
    EXPECT_EQ(again.ReadString("ActiveMQ", "Identificador", ""), "AtualizadorFirmware");
  }
}

TEST(FirmwareSettings, SendPasswordIsAHashAndNoneRefusesSending) {
  testing::TempFolder folder("fwpassword");
  const auto path = folder.path() / "brondel.dat";
  std::ofstream(path) << "[Configuracao]\nSenhaEnvio=segredo1234\n";
  platform::IniFile ini(path);
  std::vector<std::string> warnings;
  // A password written in clear is not taken: sending stays refused.
  auto s = ReadFirmwareSettings(ini, &warnings);
  EXPECT_EQ(CheckSendPassword(s, "segredo1234"), PasswordCheck::kNotSet);
  // Only the clear password is warned about; the missing time-outs take their defaults silently.
  EXPECT_EQ(warnings.size(), 1u);
  ASSERT_TRUE(StoreSendPassword(ini, "segredo1234"));
  EXPECT_TRUE(platform::IsConsolePasswordHash(ini.ReadString("Configuracao", "SenhaEnvio", "")));
  // The earlier settings were read before the hash was stored, so they are read again. Passing no
  // warning list is allowed.
  s = ReadFirmwareSettings(ini, nullptr);
  EXPECT_EQ(CheckSendPassword(s, "segredo1234"), PasswordCheck::kAccepted);
  EXPECT_EQ(CheckSendPassword(s, "Segredo1234"), PasswordCheck::kWrong);
  // Once a password is stored, an empty entry is a wrong password and no longer "not set".
  EXPECT_EQ(CheckSendPassword(s, ""), PasswordCheck::kWrong);
}

}  // namespace
}  // namespace quorvel::firmware
