// The process server's ini rules: bounds, write-back, the old section PERIODICO, the level
// texts, the two switches, and the page's Apply.
#include "processes/frame/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "testing/services.h"

namespace quorvel::processes {
namespace {

// Each test writes an ini text, runs the code under test on it, and opens the file again with a
// new IniFile. The second read shows what reached the disk, not what the first object still holds
// in memory.
class SettingsTest : public ::testing::Test {
 protected:
  platform::IniFile Ini(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // IniFile opens it. Opening it this way also drops what an earlier call wrote.
    std::ofstream(file_) << text;
    return platform::IniFile(file_);
  }
  testing::TempFolder folder_{"qv_mistrel_settings"};
  // Declared after folder_ because its initial value is taken from folder_.path(), and members are
  // initialised in order of declaration.
  std::filesystem::path file_ = folder_.path() / "mistrel.dat";
};

TEST_F(SettingsTest, KeysTakeTheirBoundsAndWriteBackWhatTheirRowSays) {
  // One row of the table: the ini text, the setting to look at, the value the program must use,
  // and what the key must hold in the file afterwards. The last two are separate because a
  // corrected value is not written back for every key.
  struct Case {
    const char* text;
    std::function<int(const ProgramSettings&)> value;
    int used;
    const char* section;
    const char* key;
    const char* file;  // what the file holds afterwards ("" : absent)
  };
  // The cases differ by key and by bound. A purge interval of 3 is raised to 5 and the file
  // corrected to 5, while 60 is cut to 40 but stays 60 in the file. The alarm days are corrected
  // in the file at both ends, 120 to 90 and 2 to 7. An absent SIMULTANEOS gives 1300 and stays
  // absent, unlike the other missing keys here, whose defaults are written.
  const Case cases[] = {
      {"[PERIODICOS]\nMinutosEntreLimpeza=3\n",
       [](const ProgramSettings& s) { return s.TempoMinimoEsperaLimpezaPeriodico; }, 5,
       "PERIODICOS", "MinutosEntreLimpeza", "5"},
      {"[PERIODICOS]\nMinutosEntreLimpeza=60\n",
       [](const ProgramSettings& s) { return s.TempoMinimoEsperaLimpezaPeriodico; }, 40,
       "PERIODICOS", "MinutosEntreLimpeza", "60"},
      {"", [](const ProgramSettings& s) { return s.TempoMinimoEsperaLimpezaPeriodico; }, 5,
       "PERIODICOS", "MinutosEntreLimpeza", "5"},
      {"[Alarmes]\nQtde_Dias_Alarmes_Sem_Motorista=120\n",
       [](const ProgramSettings& s) { return s.QtdeDiasAlarmesSemMotorista; }, 90, "Alarmes",
       "Qtde_Dias_Alarmes_Sem_Motorista", "90"},
      {"[Alarmes]\nQtde_Dias_Alarmes_Sem_Motorista=2\n",
       [](const ProgramSettings& s) { return s.QtdeDiasAlarmesSemMotorista; }, 7, "Alarmes",
       "Qtde_Dias_Alarmes_Sem_Motorista", "7"},
      {"[ITINERARIO]\nTimeOut=2\n",
       [](const ProgramSettings& s) { return s.ItinerarioTempoTimeout; }, 5, "ITINERARIO",
       "TimeOut", "2"},
      {"[PERIODICOS]\nMinutosEntreVerificacao=9\n",
       [](const ProgramSettings& s) { return s.TempoMaximoEsperaPeriodico; }, 5, "PERIODICOS",
       "MinutosEntreVerificacao", "9"},
      {"[CONFIGURACAO]\nDeltaOperacao=-3\n",
       [](const ProgramSettings& s) { return s.DeltaOperacao; }, 0, "CONFIGURACAO", "DeltaOperacao",
       "-3"},
      {"", [](const ProgramSettings& s) { return s.ReprocessarAlarmesPeriodicos ? 1 : 0; }, 1,
       "CONFIGURACAO", "ReprocessarAlarmesPeriodicos", "1"},
      {"", [](const ProgramSettings& s) { return s.IntegracaoTarvo ? 1 : 0; }, 0, "Integracao",
       "Tarvo", "0"},
      {"", [](const ProgramSettings& s) { return s.MaxPeriodicosProcessados; }, 1300, "PERIODICOS",
       "SIMULTANEOS", ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a freshly written file, so no key written for one case is left for the
    // next.
    platform::IniFile ini = Ini(c.text);
    const ProgramSettings settings = ReadProgramSettings(ini);
    EXPECT_EQ(c.value(settings), c.used) << c.text << c.key;
    EXPECT_EQ(platform::IniFile(file_).ReadString(c.section, c.key, ""), c.file) << c.text << c.key;
  }
}

TEST_F(SettingsTest, OldSectionPeriodicoMovesToPeriodicosAndGoes) {
  // Both sections hold the key, to show which one wins: the old section's 800 replaces the 1500
  // already in PERIODICOS.
  platform::IniFile ini = Ini("[PERIODICO]\nSIMULTANEOS=800\n[PERIODICOS]\nSIMULTANEOS=1500\n");
  EXPECT_EQ(ReadProgramSettings(ini).MaxPeriodicosProcessados, 800);
  platform::IniFile after(file_);
  EXPECT_EQ(after.ReadString("PERIODICOS", "SIMULTANEOS", ""), "800");
  EXPECT_FALSE(after.SectionExists("PERIODICO"));
}

TEST_F(SettingsTest, LogLevelTextsAreExactAndAnotherCaseLeavesTheLevelAlone) {
  // The second value is the expected LevelIndex. An empty text counts as stError, index 0; a text
  // that matches no level exactly, such as "stdebug", gives -1.
  const std::pair<const char*, int> cases[] = {{"", 0},          {"stError", 0},  {"stDebug", 1},
                                               {"stWarning", 2}, {"stdebug", -1}, {"nada", -1}};
  for (const auto& [text, index] : cases) {
    platform::IniFile ini = Ini(std::string("[Log]\nLevel=") + text + "\n");
    const ProgramSettings settings = ReadProgramSettings(ini);
    EXPECT_EQ(settings.LevelIndex, index) << text;
  }
  // With index -1 no level was chosen, and Level() falls back to stDebug. The text would mean the
  // same level here, but it is the fallback that gives it, not the match.
  platform::IniFile ini = Ini("[Log]\nLevel=stdebug\n");
  EXPECT_EQ(ReadProgramSettings(ini).Level(), common::TLogLevel::stDebug) << "the designed level";
}

TEST_F(SettingsTest, BrokerSectionDefaultsToTheProgramsBrokerName) {
  // The broker's level is read without regard to case: STERROR is accepted here, while the [Log]
  // section needs the exact spelling. The keys left out take the defaults checked below.
  platform::IniFile ini = Ini("[ActiveMQ]\nLogLevel=STERROR\n");
  const ProgramSettings settings = ReadProgramSettings(ini);
  EXPECT_EQ(settings.Broker.Aplicacao, "ServidorProcessos");
  EXPECT_EQ(settings.Broker.IdentificadorDestinatario, "ServidorProcessos");
  EXPECT_EQ(settings.Broker.Ip, "127.0.0.1");
  EXPECT_EQ(settings.Broker.Porta, 61613);
  EXPECT_EQ(settings.Broker.TempoEspera, 60000);
  EXPECT_EQ(settings.BrokerLogLevel, common::TLogLevel::stError);
}

TEST_F(SettingsTest, SwitchesAreOnOnlyForAnUpperCaseTAndMissingOnesAreWrittenOff) {
  // Setores is present in lower case and Rotas is missing, so one file covers both ways of being
  // off.
  std::ofstream(folder_.path() / "switches.dat") << "[HABILITADO]\nSetores=t\n";
  platform::IniFile file(folder_.path() / "switches.dat");
  Switches switches = CarregarConfigServers(file);
  EXPECT_FALSE(switches.Setores);
  EXPECT_FALSE(switches.Rotas);
  // The missing key is added as F, but the lower-case t is left as it was, although it counts as
  // off.
  EXPECT_EQ(
      platform::IniFile(folder_.path() / "switches.dat").ReadString("HABILITADO", "Rotas", ""),
      "F");
  EXPECT_EQ(
      platform::IniFile(folder_.path() / "switches.dat").ReadString("HABILITADO", "Setores", ""),
      "t");

  // The file is replaced from outside, so a new IniFile is opened for it instead of using the
  // earlier object again.
  std::ofstream(folder_.path() / "switches.dat") << "[HABILITADO]\nSetores=T\nRotas=T\n";
  platform::IniFile on(folder_.path() / "switches.dat");
  switches = CarregarConfigServers(on);
  EXPECT_TRUE(switches.Setores);
  EXPECT_TRUE(switches.Rotas);
}

TEST_F(SettingsTest, ApplyTakesThePagesRulesAndWritesTheKeysBack) {
  platform::IniFile ini = Ini("[CONFIGURACAO]\nIdentificador=PROC07\n");
  const ProgramSettings current = ReadProgramSettings(ini);
  // The fields start from the current settings, so what the test does not change is applied with
  // its present value.
  ConsoleFields fields = ConsoleFieldsOf(current);
  // The entries cover the page's rules: 2500 is cut to 1000 and a timeout of 45 to 30, an empty
  // purge interval becomes 15, "x" becomes 1 and "abc" becomes 1300, while "0" is accepted as 0.
  // The page's rules are not those of the ini reader, which gives 5 for a missing purge interval.
  fields["TempoAguardaProcessamento"] = "2500";
  fields["MinutosEntreLimpeza"] = "";
  fields["MinutosEntreVerificacaoAlarmes"] = "x";
  fields["MinutosEntreVerificacaoPeriodicos"] = "0";
  fields["SIMULTANEOS"] = "abc";
  fields["TimeOut"] = "45";
  fields["Level"] = "stWarning";
  fields["Identificador"] = "ServidorProcessosB";
  fields["Porta"] = "61614";

  const ProgramSettings next = AtualizarVariaveis(ini, current, fields);
  EXPECT_EQ(next.ItinerarioAguardaProcessamento, 1000);
  EXPECT_EQ(next.TempoMinimoEsperaLimpezaPeriodico, 15);
  EXPECT_EQ(next.TempoMaximoEsperaAlarme, 1);
  EXPECT_EQ(next.TempoMaximoEsperaPeriodico, 0);
  EXPECT_EQ(next.MaxPeriodicosProcessados, 1300);
  EXPECT_EQ(next.ItinerarioTempoTimeout, 30);
  EXPECT_EQ(next.Level(), common::TLogLevel::stWarning);
  EXPECT_EQ(next.Broker.Porta, 61614);

  platform::IniFile file(file_);
  // The file gets the corrected values, not the text typed into the page: 1000 for 2500 and 15 for
  // the empty field.
  EXPECT_EQ(file.ReadString("ITINERARIO", "TempoAguardaProcessamento", ""), "1000");
  EXPECT_EQ(file.ReadString("PERIODICOS", "MinutosEntreLimpeza", ""), "15");
  EXPECT_EQ(file.ReadString("Log", "Level", ""), "stWarning");
  // The identity the page shows is the one it writes, and the one the next start reads.
  EXPECT_EQ(file.ReadString("ActiveMQ", "Identificador", ""), "ServidorProcessosB");
  // Two sections have a key of this name. Apply changes the one in ActiveMQ and leaves PROC07 here
  // untouched.
  EXPECT_EQ(file.ReadString("CONFIGURACAO", "Identificador", ""), "PROC07");
  platform::IniFile again(file_);
  EXPECT_EQ(ReadProgramSettings(again).Broker.IdentificadorDestinatario, "ServidorProcessosB");
}

TEST_F(SettingsTest, ApplyWithAPortThatIsNoNumberRaisesAfterWritingTheEarlierKeys) {
  platform::IniFile ini = Ini("");
  const ProgramSettings current = ReadProgramSettings(ini);
  ConsoleFields fields = ConsoleFieldsOf(current);
  // A valid value in a key that is written before the port, to show how far Apply gets before it
  // fails.
  fields["TempoAguardaProcessamento"] = "700";
  fields["Porta"] = "porta";
  // Apply is not all or nothing: keys handled before the bad port are already in the file when the
  // exception leaves, and the port itself is not written.
  EXPECT_THROW(AtualizarVariaveis(ini, current, fields), std::invalid_argument);
  platform::IniFile file(file_);
  EXPECT_EQ(file.ReadString("ITINERARIO", "TempoAguardaProcessamento", ""), "700");
  EXPECT_EQ(file.ReadString("ActiveMQ", "Porta", ""), "");
}

}  // namespace
}  // namespace quorvel::processes
