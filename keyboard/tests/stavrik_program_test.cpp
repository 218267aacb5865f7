#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "keyboard/settings.h"
#include "keyboard/stavrik_program.h"
#include "platform/ini/ini_file.h"
#include "platform/service/service_unit.h"
#include "testing/packaged_unit.h"
#include "testing/services.h"

namespace quorvel::keyboard {
namespace {

using namespace std::chrono_literals;

TEST(StavrikUnit, IsTheOneInPackaging) {
  EXPECT_TRUE(testing::MatchesPackagedUnit(StavrikDefinition().unit, "stavrik"));
}

TEST(StavrikSettings, BoundsAndWriteBack) {
  struct Case {
    const char* file;
    platform::Milliseconds time_out, time_out_db;
    int tempo_consulta, fuso;
    const char* written_time_out;  // what the file holds afterwards
    const char* written_fuso;
  };
  const Case cases[] = {
      {"", 5min, 1min, 1, -3, "00:05:00", "-3"},
      {"[Configuracao]\nTimeOut=00:45:00\nTimeOutDB=00:10:00\nFusoHorarioPadrao=-5\n"
       "[HorarioVerao]\nTempoConsulta=0\n",
       30min, 5min, 1, -5, "00:45:00", "-5"},
      {"[Configuracao]\nTimeOut=00:12:00\nTimeOutDB=00:03:00\nFusoHorarioPadrao=13\n"
       "[HorarioVerao]\nTempoConsulta=100\n",
       12min, 3min, 48, -3, "00:12:00", "-3"},
      {"[Configuracao]\nTimeOut=abc\nTimeOutDB=x\n[HorarioVerao]\nTempoConsulta=-5\n", 5min, 1min,
       1, -3, "00:05:00", "-3"},
  };
  for (const Case& c : cases) {
    testing::TempFolder folder("stavrik_settings");
    const auto file = folder.path() / "stavrik.dat";
    std::ofstream(file) << c.file;
    platform::IniFile ini(file);
    const StavrikSettings s = LerConfiguracoes(ini, "stavrik");
    EXPECT_EQ(s.control.TimeOut, c.time_out) << c.file;
    EXPECT_EQ(s.control.TimeOutDB, c.time_out_db) << c.file;
    EXPECT_EQ(s.control.TempoConsulta, c.tempo_consulta) << c.file;
    EXPECT_EQ(s.control.FusoHorarioPadrao, c.fuso) << c.file;
    EXPECT_EQ(s.control.Identificador, "stavrik");
    // The reaper leaves a handler its whole wait for the database-side servers.
    EXPECT_EQ(s.broker.options.task_stop_after_s,
              std::chrono::duration_cast<std::chrono::seconds>(c.time_out_db).count() + 10);
    platform::IniFile after(file);
    EXPECT_EQ(after.ReadString("Configuracao", "TimeOut", ""), c.written_time_out) << c.file;
    EXPECT_EQ(after.ReadString("Configuracao", "FusoHorarioPadrao", ""), c.written_fuso) << c.file;
  }
}

}  // namespace
}  // namespace quorvel::keyboard
