/*
 * Checks that reading broker settings yields the defaults when the ini file does not exist, and
 * the file's values, corrected where they make no sense, when it does.
 */
#include "common/broker/broker_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/ini/ini_file.h"
#include "testing/services.h"

namespace quorvel::common {
namespace {

TEST(BrokerSettings, DefaultsAndOptionalLogin) {
  testing::TempFolder folder;
  platform::IniFile empty(folder.path() / "none.ini");
  const auto defaults = ReadBrokerConnection(empty, "Tarnwell", "Tarnwell", 300);
  EXPECT_EQ(defaults, (TConfigServidoresStomp{"Tarnwell", "127.0.0.1", "Tarnwell", 61613, 300}));
  const auto no_login = ReadBrokerOptions(empty);
  EXPECT_TRUE(no_login.user.empty());
  EXPECT_TRUE(no_login.password.empty());
  // The spool file sits beside the ini file under the same base name: none.ini gives none.spool.
  EXPECT_EQ(no_login.spool_file, (folder.path() / "none.spool").string());
  EXPECT_EQ(no_login.spool_max_bytes, 256u * 1024 * 1024);
  EXPECT_EQ(no_login.duplicate_window, 100000u);
  EXPECT_EQ(no_login.task_stop_after_s, 7);
  EXPECT_EQ(no_login.task_forget_after_s, 15);

  {
    // The inner block closes the stream, so the text is on disk before IniFile reads it. The keys
    // deliberately mix upper and lower case.
    std::ofstream out(folder.path() / "p.ini");
    out << "[activemq]\nidentificador=Proc1\nip=10.0.0.5\nporta=61614\nUSUARIO=svc\nsenha=s3\n"
           "TamanhoMaximoFila=50\nTamanhoMaximoMensagem=-1\nTamanhoMaximoSpoolMB=3\n"
           "DuplicateWindow=500\nTempoMaximoTarefa=400\nTempoEsquecerTarefa=20\n";
  }
  platform::IniFile ini(folder.path() / "p.ini");
  // "X" is only the fallback identifier and gives way to the file's Proc1; the topic and the
  // interval come from the arguments.
  EXPECT_EQ(ReadBrokerConnection(ini, "X", "ServidorProcessos", 60000),
            (TConfigServidoresStomp{"Proc1", "10.0.0.5", "ServidorProcessos", 61614, 60000}));
  const auto login = ReadBrokerOptions(ini);
  EXPECT_EQ(login.user, "svc");
  EXPECT_EQ(login.password, "s3");
  EXPECT_EQ(login.max_queue_length, 50u);
  // The file says -1, which is not a usable size, so the default stays.
  EXPECT_EQ(login.max_message_size, BrokerOptions{}.max_message_size);
  EXPECT_EQ(login.spool_max_bytes, 3u * 1024 * 1024);
  EXPECT_EQ(login.duplicate_window, 500u);
  EXPECT_EQ(login.task_stop_after_s, 400);
  // The file asks for 20, which is below the stop time of 400, and is raised to 400.
  EXPECT_EQ(login.task_forget_after_s, 400);  // never before the task was told to stop
}

}  // namespace
}  // namespace quorvel::common
