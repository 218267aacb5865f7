/*
 * Checks how stavrik's settings are read from its INI file, bounded and written back, and that its
 * service definition matches the packaged unit. Each settings test writes a small file into its
 * own temp folder and passes it to LerConfiguracoes or to the console group's apply. What was
 * stored is then read through a newly opened IniFile. The console test ends by loading the file
 * that apply wrote, so writer and reader must agree on key names and value formats.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <map>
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

// The value in use and the value in the file may differ. TimeOut=00:45:00 is cut to 30 minutes in
// memory while the file keeps 00:45:00. Text that can't be read, such as "abc", and an
// out-of-range FusoHorarioPadrao of 13 are replaced in the file by the defaults, and missing keys
// are added.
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
    // The broker's stop time checked below follows this bounded value, not the text in the file:
    // TimeOutDB=00:10:00 is cut to 5 minutes, which gives 300 + 10 = 310 seconds.
    EXPECT_EQ(s.control.TimeOutDB, c.time_out_db) << c.file;
    EXPECT_EQ(s.control.TempoConsulta, c.tempo_consulta) << c.file;
    EXPECT_EQ(s.control.FusoHorarioPadrao, c.fuso) << c.file;
    EXPECT_EQ(s.control.Identificador, "stavrik");
    // The reaper leaves a handler its whole wait for the database-side servers.
    EXPECT_EQ(s.broker.options.task_stop_after_s,
              std::chrono::duration_cast<std::chrono::seconds>(c.time_out_db).count() + 10);
    // A second IniFile is opened while the first still exists, so the written values must already
    // be on disk by the time LerConfiguracoes returns.
    platform::IniFile after(file);
    EXPECT_EQ(after.ReadString("Configuracao", "TimeOut", ""), c.written_time_out) << c.file;
    EXPECT_EQ(after.ReadString("Configuracao", "FusoHorarioPadrao", ""), c.written_fuso) << c.file;
  }
}

// A missing level means stError, but an unknown name such as "verboso" gives an empty optional
// instead of falling back to stError.
TEST(StavrikSettings, TheLevelOfEachCommandsOwnLog) {
  const std::pair<const char*, std::optional<common::TLogLevel>> cases[] = {
      {"", common::TLogLevel::stError},
      {"[Log]\nLevel=stError\n", common::TLogLevel::stError},
      {"[Log]\nLevel=stWarning\n", common::TLogLevel::stWarning},
      {"[Log]\nLevel=stDebug\n", common::TLogLevel::stDebug},
      {"[Log]\nLevel=verboso\n", std::nullopt},  // the main logger's
  };
  for (const auto& [text, level] : cases) {
    testing::TempFolder folder("stavrik_level");
    std::ofstream(folder.path() / "stavrik.dat") << text;
    platform::IniFile ini(folder.path() / "stavrik.dat");
    EXPECT_EQ(LerConfiguracoes(ini, "stavrik").control.NivelDispositivo, level) << text;
  }
}

TEST(StavrikSettings, ConsoleApplyChecksEverythingFirstThenWritesAndApplies) {
  testing::TempFolder folder("stavrik_apply");
  const auto file = folder.path() / "stavrik.dat";
  std::ofstream(file) << "[ActiveMQ]\nIP=10.0.0.1\nPorta=61613\nIdentificador=stavrik\n";
  ValoresJanela current;
  current.IP = "10.0.0.1";
  current.Porta = 61613;
  current.Identificador = "stavrik";
  std::vector<ValoresJanela> applied;
  // The first callback supplies the values in force and the second records what apply hands over,
  // so an empty vector proves that nothing was applied. Both refer to locals declared above, which
  // must outlive the group.
  auto group = GrupoConfiguracoes(
      file, [&] { return current; }, [&](const ValoresJanela& v) { applied.push_back(v); });

  struct Refusal {
    std::map<std::string, std::string> values;
    const char* starts;
  };
  // Each case sends a single value. The refusals starting with "Cuidado!!!" are requests for
  // confirmation: the port 61614 refused here is accepted below once Confirmar is "True". The
  // value 49 lies one above the 48 hours to which LerConfiguracoes cuts TempoConsulta.
  const Refusal refusals[] = {
      {{{"Porta", "80"}}, "Favor informar uma porta maior do que 1024!"},
      {{{"Identificador", "  "}}, "A informação de um identificador"},
      {{{"IP", ""}}, "A informação de um endereço"},
      {{{"Identificador", "outro"}}, "Cuidado!!!\n\nAlteração de identificação"},
      {{{"Porta", "61614"}}, "Cuidado!!!\n\nAlteração de configuração de IP e/ou Porta"},
      {{{"TimeOutTunel", "16"}}, "Tempo de TimeOut Tunel é inválido"},
      {{{"TimeOutTWL", "0"}}, "Tempo de TimeOut TWL é inválido"},
      {{{"TempoConsulta", "49"}}, "Intervalo em horas"},
  };
  for (const Refusal& r : refusals) {
    const std::string answer = group.apply(r.values);
    // rfind with start position 0 can match just at the beginning, so this compares the start of
    // the answer and leaves the rest of the text free.
    EXPECT_EQ(answer.rfind(r.starts, 0), 0u) << answer;
  }
  // After all the refusals neither the callback nor the file has seen a change. A TimeOut key in
  // the file would mean that apply writes before its checks are finished.
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(platform::IniFile(file).ReadString("Configuracao", "TimeOut", ""), "");

  // The same identity in another letter case needs no confirmation; a new port does.
  EXPECT_EQ(group.apply({{"Identificador", "STAVRIK"}, {"TimeOutTunel", "12"}, {"Log", "Warning"},
                         {"Replicado", "True"}, {"Porta", "61614"}, {"Confirmar", "True"}}),
            "");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].TimeOutTunel, 12);
  EXPECT_EQ(applied[0].Porta, 61614);
  EXPECT_EQ(applied[0].Nivel, common::TLogLevel::stWarning);
  EXPECT_TRUE(applied[0].Replicado);
  platform::IniFile ini(file);
  // The file's format differs from the console's: 12 minutes become "00:12:00", "True" becomes "1"
  // and "Warning" becomes "stWarning".
  EXPECT_EQ(ini.ReadString("Configuracao", "TimeOut", ""), "00:12:00");
  EXPECT_EQ(ini.ReadString("Configuracao", "Replicado", ""), "1");
  EXPECT_EQ(ini.ReadString("Log", "Level", ""), "stWarning");
  EXPECT_EQ(ini.ReadString("ActiveMQ", "Porta", ""), "61614");
  // The next start uses what was written.
  const StavrikSettings next = LerConfiguracoes(ini, "stavrik");
  EXPECT_EQ(next.control.TimeOut, 12min);
  EXPECT_TRUE(next.control.Replicado);
}

}  // namespace
}  // namespace quorvel::keyboard
