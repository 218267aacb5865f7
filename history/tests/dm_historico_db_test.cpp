// The history server's data module on a fresh database: the technology servers are asked once
// per run to fetch the time-zone list again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "history/frame/dm_historico.h"
#include "platform/loop/main_loop.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::history {
namespace {

class DmHistoricoDbTest : public testing::ProgramDatabaseTest {
 protected:
  DmHistoricoDbTest() : ProgramDatabaseTest("qv_dm_historico", "pellith") {}
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    Db().Execute(
        "INSERT INTO EMPRESAS (CODIGO, GMT_DEFAULT, USAR_GMT_OPERACAO) VALUES (1, -3, 'F')");
  }
};

TEST_F(DmHistoricoDbTest, TimeZonesAreAskedForOnceTheBrokerRunsAndOnlyOncePerRun) {
  const auto con = ProgramPath() / "pellith.con";
  std::ofstream(con) << Db().ConnectionText();
  std::filesystem::permissions(con, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write);
  testing::FakeClock clock;
  testing::RecordingBroker broker;
  platform::MainLoop loop(clock);
  HistoryDependencies deps;
  deps.clock = &clock;
  deps.broker = &broker;
  deps.broker_starter = &broker;
  deps.loop = &loop;
  deps.program_folder = ProgramPath();
  TdmPrincipal dm(std::move(deps));
  dm.DataModuleCreate();
  ASSERT_TRUE(dm.DatabaseConnected());
  const auto topics = [&] {
    std::vector<std::string> names;
    for (const auto& m : broker.MessagesOf("PedirListaHorarioGMT")) {
      EXPECT_EQ(m.body, "");
      names.push_back(m.topic);
    }
    return names;
  };

  // The first pass starts the broker manager after the list was read: still due.
  dm.StartupPass();
  ASSERT_TRUE(broker.started);
  EXPECT_TRUE(topics().empty());
  dm.StartupPass();
  const std::vector<std::string> seven{"AvlVelmira",  "CanVelmira",  "MifareVelmira",
                                       "APCVelmira",  "RfidVelmira", "SerialVelmira",
                                       "TecladoVelmira"};
  EXPECT_EQ(topics(), seven);
  // A reload of the lists reads the list again but asks nobody a second time.
  dm.RecarregarListas();
  EXPECT_EQ(dm.getListaHorarioGMT().ListaEmpresas->Count(), 1);
  dm.StartupPass();
  EXPECT_EQ(topics(), seven);
  dm.DataModuleDestroy(platform::Milliseconds(0));
}

}  // namespace
}  // namespace quorvel::history
