// The history server's settings and switches.
#include <gtest/gtest.h>

#include <fstream>

#include "history/frame/history_settings.h"
#include "testing/services.h"

namespace quorvel::history {
namespace {

// The bounds are inclusive: 2 and 20 are kept, 1 and 0 fall below, 25 lies above. 258 shows that
// the number is cut to one byte before the range check: 258 - 256 = 2, which is in range, so 2 is
// used and the file keeps its "258". The file changes only when the check replaces the value.
TEST(HistorySettingsTest, MaximumWorkersOutsideTwoToTwentyBecomesTenAndIsWrittenBack) {
  struct Case {
    const char* value;
    int used;
    std::string written;  // the file's value afterwards
  };
  const Case cases[] = {{"25", 10, "10"}, {"2", 2, "2"}, {"258", 2, "258"}, {"1", 10, "10"},
                        {"0", 10, "10"}, {"20", 20, "20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::TempFolder folder;
    const auto file = folder.path() / "pellith.dat";
    std::ofstream(file) << "[Configuracoes]\nMaximoThreadsHistoricoSimultaneas=" << c.value << "\n";
    platform::IniFile ini(file);
    EXPECT_EQ(CarregarConfigIni(ini).MaximumWorkers(), c.used);
    // Opened anew from the path, so the check sees what reached the file and not what the first
    // object holds.
    EXPECT_EQ(platform::IniFile(file).ReadString("Configuracoes", "MaximoThreadsHistoricoSimultaneas", ""),
              c.written);
  }
}

// The cleanup interval is no plain conversion of hours: 0 gives 300000 ms (five minutes) and 4
// gives 3600000 ms (one hour). A transaction timeout of 200 comes back as 90, and keys absent from
// the file take their defaults.
TEST(HistorySettingsTest, ConnectionTypeCleanupIntervalAndDefaults) {
  testing::TempFolder folder;
  const auto file = folder.path() / "pellith.dat";
  std::ofstream(file) << "[ServidorProcessosDobrel]\nTipoConexao=ro\n[Configuracoes]\n"
                         "HorasEntreControleGC=0\nTimeOutTransacao=200\n";
  platform::IniFile ini(file);
  const auto s = CarregarConfigIni(ini);
  EXPECT_FALSE(s.ConexaoRO());  // exact comparison: "ro" is the broker
  EXPECT_EQ(s.AtomCleanupIntervalMs(), 300000);
  EXPECT_EQ(s.TimeOutTransacao, 90);
  EXPECT_EQ(s.KMCorteHistorico, 2000);
  EXPECT_EQ(s.TargetNamespace, "http://tempuri.org/");
  // Built without a file, this shows that the false above came from the "ro" that was read.
  HistorySettings defaults;
  EXPECT_TRUE(defaults.ConexaoRO());
  defaults.HorasEntreControleGC = 4;
  EXPECT_EQ(defaults.AtomCleanupIntervalMs(), 3600000);
  const auto broker = ReadHistoryBrokerSection(ini);
  EXPECT_EQ(broker.connection.IdentificadorDestinatario, "TarnwellHistorico");
  EXPECT_EQ(broker.connection.TempoEspera, 300);
}

// Zero and negative minutes become 5, while 1 is kept. A namespace gains a slash only when it
// lacks one, and an empty one becomes the default.
TEST(HistorySettingsTest, SwitchOffMinutesStayPositiveAndTheNamespaceEndsInASlash) {
  struct Case {
    const char* file;
    int minutes;
    const char* target_namespace;
  };
  const Case cases[] = {
      {"[ComandosBaixa]\nMinutos=0\n[ServidorProcessosDobrel]\nTargetNamespace=http://frota.test\n", 5,
       "http://frota.test/"},
      {"[ComandosBaixa]\nMinutos=-3\n[ServidorProcessosDobrel]\nTargetNamespace=\n", 5, "http://tempuri.org/"},
      {"[ComandosBaixa]\nMinutos=1\n[ServidorProcessosDobrel]\nTargetNamespace=http://frota.test/ns/\n", 1,
       "http://frota.test/ns/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempFolder folder;
    const auto file = folder.path() / "pellith.dat";
    std::ofstream(file) << c.file;
    platform::IniFile ini(file);
    const auto s = CarregarConfigIni(ini);
    EXPECT_EQ(s.MinutosComandosBaixa, c.minutes);
    EXPECT_EQ(s.TargetNamespace, c.target_namespace);
  }
}

// Reading the switches from a folder without the file also creates the entry, with "F".
TEST(HistorySettingsTest, SwitchesAndBusFleetSending) {
  testing::TempFolder folder;
  const auto file = folder.path() / "ConfigQuorvelServers.dat";
  platform::IniFile switches(file);
  const auto read = CarregarHabilitados(switches);
  EXPECT_FALSE(read.BUS);
  EXPECT_EQ(platform::IniFile(file).ReadString("HABILITADO", "ENVIO_HISTORICOS", ""), "F");
  struct Case {
    bool bus, ligado, envio, sending_on, sender;
  };
  // Both functions give the same answer in these rows: envio alone is enough, otherwise bus and
  // ligado are both needed.
  const Case cases[] = {
      {true, true, false, true, true},   {false, true, false, false, false},
      {false, false, true, true, true},  {true, false, false, false, false},
      {false, true, true, true, true},
  };
  for (const auto& c : cases) {
    const HistorySwitches s{c.bus, c.envio};
    EXPECT_EQ(ServidorDobrelLigado(c.ligado, s), c.sending_on);
    EXPECT_EQ(BusSenderWanted(c.ligado, s), c.sender);
  }
}

}  // namespace
}  // namespace quorvel::history
