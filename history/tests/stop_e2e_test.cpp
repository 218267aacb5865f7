// pellith stopped with SIGTERM while its database connections are open: at once after its start,
// while history batches stream in, and while its database server is down. Each stop ends with
// exit code 0 and the ordered stop, and every batch pellith took is stored once. (Batches taken
// while the database server is away: pellith_outage_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "devicedb/workers/tests/worker_test_support.h"
#include "history/tests/stop_device.h"
#include "platform/clock/date_time.h"
#include "testing/db/private_database_server.h"
#include "testing/db/row_checks.h"
#include "testing/db/test_database.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stop_order.h"
#include "testing/wait.h"

namespace quorvel::history {
namespace {

using namespace std::chrono_literals;

using test::AddDevice;
using test::Batch;
using test::kPointsPerBatch;

// Starts a real pellith process in a temporary folder as soon as it is constructed. A test waits
// for a log line, does its work, and calls StopAndCheck() once.
struct StoppablePellith {
  explicit StoppablePellith(const std::string& connection_text)
      : program(folder.path(), QV_PELLITH_BINARY, testing::UniqueName("pellith_stop")) {
    const testing::StompEndpoint broker = testing::BrokerEndpoint();
    // The settings must be on disk before Run(): the .dat file carries the broker and this
    // instance's identity, the .con file the database connection. Both take the program's name.
    program.WriteFile(program.name() + ".dat",
                      fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                  "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                  broker.host, broker.port, identity));
    program.WriteFile(program.name() + ".con", connection_text);
    EXPECT_TRUE(program.Run("saida.txt"));
  }
  std::string Log(const std::string& prefix) const {
    return devicedb::test::ReadLogs(folder.path() / "Logs" / "TarnwellHistorico", prefix);
  }
  // Returns false when the limit passes without the line, so the caller can print the log's tail.
  bool WaitForLine(const std::string& text, std::chrono::seconds limit) const {
    return testing::WaitUntil([&] { return program.Count(text) > 0; }, limit, 50ms);
  }
  // SIGTERM: exit code 0, nothing aborted, the command workers and the broker manager ended.
  void StopAndCheck() {
    EXPECT_EQ(program.Stop(), 0) << program.Tail();
    // saida.txt is the output file given to Run(). It is checked as well as the exit code, so an
    // abort that was printed is not missed.
    EXPECT_EQ(testing::AbortShown(folder.path() / "saida.txt"), "");
    for (const char* line : {"Destroy Thread TProcessarEnvioComandos",
                             "Destroy Thread TProcessarCMD_DBC",
                             "Término forçado pelo Gerenciador de Comunicação"})
      EXPECT_GT(program.Count(line), 0) << line << "\n" << program.Tail();
  }

  // Unique for each instance and used as the receiver of the test's messages, so a batch is
  // addressed to this process and not to another one on the same broker.
  const std::string identity = testing::UniqueName("TarnwellHistoricoStop");
  testing::TempFolder folder{"qv_pellith_stop"};
  // Declared after folder, whose path its constructor needs. Destruction runs the other way, so
  // the process object goes before its folder.
  testing::ProgramProcess program;
};

class PellithStopTest : public testing::DatabaseTest {
 protected:
  // The device is inserted once for the suite. SetUp() then clears the history and sets the packet
  // back to 10 before each test, so Batch(0), which is packet 11, follows.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (HasDatabase()) AddDevice(Db(), stored_);
  }
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function only, so it has to be asked
    // for here before Db() is used.
    if (HasFatalFailure()) return;
    Db().Execute("DELETE FROM RASTREAMENTO_HISTORICO");
    Db().Execute("UPDATE DISPOSITIVOS_INFO_HISTORICOS SET ULTIMO_PACOTE_PERIODICO = 10");
  }
  // TDateTime counts in days, so 10.0 / 24 is ten hours. Ten batches of 30 points, one a minute,
  // cover five hours, which leaves even the last point in the past.
  static inline const platform::TDateTime stored_{
      platform::TDateTime::FromLocal(std::chrono::system_clock::now()).Value() - 10.0 / 24};
};

TEST_F(PellithStopTest, AtOnceAfterStart) {
  testing::RequireBroker();
  // Two points of the start, each with a fresh process: the creation of the history worker and the
  // finished broker setup.
  for (const char* moment : {"Criando thrProcessarHistorico", "Gerenciamento ActiveMQ Ok"}) {
    StoppablePellith pellith(Db().ConnectionText());
    ASSERT_TRUE(pellith.WaitForLine(moment, 30s)) << pellith.program.Tail();
    pellith.StopAndCheck();
  }
}

TEST_F(PellithStopTest, DuringAStreamOfHistoryStoresEveryBatchItTook) {
  testing::RequireBroker();
  StoppablePellith pellith(Db().ConnectionText());
  ASSERT_TRUE(pellith.WaitForLine("Gerenciamento ActiveMQ Ok", 30s)) << pellith.program.Tail();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  testing::ScriptedPeer corvane(broker.host, broker.port, "TarnwellStop", "Tarnwell");
  constexpr int kBatches = 10;
  const std::string taken = test::kBatchTaken;
  // The next batch once pellith took the one before: request tasks may run out of order, and a
  // batch older than the last stored point is a repeat.
  for (int k = 0; k < kBatches; ++k) {
    corvane.Send(
        {"TarnwellHistorico", "InserirBaixaRastreamento", pellith.identity, Batch(k, stored_)});
    // Batch k is the (k + 1)th, so the count must exceed k: for k = 0 one line is enough.
    ASSERT_TRUE(testing::WaitUntil([&] { return pellith.program.Count(taken) > k; }, 20s, 5ms))
        << pellith.program.Tail();
  }
  // Follows directly on the last "taken" line. Taken does not mean stored, so what is still queued
  // has to reach the database during the stop.
  pellith.StopAndCheck();

  EXPECT_EQ(pellith.program.Count(taken), kBatches);
  // 10 batches of 30 points: 300 rows. Fewer would be a batch lost in the stop; the check for
  // repeated times below covers a batch stored twice.
  EXPECT_EQ(Db().Text("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"),
            std::to_string(kBatches * kPointsPerBatch))
      << pellith.program.Tail();
  EXPECT_EQ(testing::RepeatedValues(Db(), "RASTREAMENTO_HISTORICO", "DATAHORA"), 0);
}

TEST_F(PellithStopTest, WhileItsDatabaseServerIsDown) {
  testing::RequireBroker();
  // A server of its own, because this test kills it and the suite's database must stay up for the
  // others.
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qvpellithstop");
  AddDevice(*database, stored_);
  {
    StoppablePellith pellith(database->ConnectionText());
    ASSERT_TRUE(pellith.WaitForLine("Gerenciamento ActiveMQ Ok", 30s)) << pellith.program.Tail();
    // Counted before the kill, so errors from the start are not taken for the outage. The test
    // needs one more than this.
    const int failures = pellith.program.Count("Erro em (");
    server.Kill();
    const testing::StompEndpoint broker = testing::BrokerEndpoint();
    testing::ScriptedPeer corvane(broker.host, broker.port, "TarnwellStop", "Tarnwell");
    // Gives pellith work that needs the database, so the stop comes after it has met the outage.
    corvane.Send({"TarnwellHistorico", "InserirBaixaRastreamento", pellith.identity, Batch(0, stored_)});
    EXPECT_TRUE(testing::WaitUntil([&] { return pellith.program.Count("Erro em (") > failures; },
                                   60s, 100ms))
        << pellith.program.Tail();
    pellith.StopAndCheck();
  }
  // pellith is gone at the end of the block above. The server runs again before the database
  // object is released, so its cleanup does not meet a dead server.
  server.Start();
  database.reset();
}

}  // namespace
}  // namespace quorvel::history
