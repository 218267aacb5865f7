// pellith takes history batches while its database server is stopped once and killed once: it
// stores again within kReconnectBound of the server's return without being sent anything new,
// every point of every batch it took is stored once, and the failures it logs over an outage do
// not grow with the batches that came meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "history/tests/stop_device.h"
#include "platform/clock/date_time.h"
#include "testing/db/private_database_server.h"
#include "testing/db/row_checks.h"
#include "testing/log_files.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stop_order.h"
#include "testing/wait.h"

namespace quorvel::history {
namespace {

using namespace std::chrono_literals;

// From the server's start to the first point stored through a new connection: a worker that
// ended on its failures is made anew by the supervisor's next tick, and its first pass connects.
constexpr auto kReconnectBound = 30s;
// Failure lines over one outage of about 7 s, whatever the batches: each history worker's pass
// fails, it tries twice more and ends, and the supervisor makes it anew; each failure goes to the
// main log and to the worker's. The stop brings few batches, the kill five times as many or more:
// the kill's lines may exceed the stop's by about a pass of each worker, no more.
constexpr int kFailureLinesPerOutage = 150;
constexpr int kFailureLinesSlack = 24;

// The lines of `log` that hold `text`, for a failure message.
std::string LinesWith(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out += line + "\n";
  return out;
}

TEST(PellithOutage, StopAndKillOfTheServerLoseAndDoubleNoPoint) {
  testing::RequireBroker();
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qvpellithoutage");
  const platform::TDateTime stored(
      platform::TDateTime::FromLocal(std::chrono::system_clock::now()).Value() - 10.0);
  test::AddDevice(*database, stored);
  const auto points = [&] {
    return std::stoi(database->Text("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"));
  };

  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  const std::string identity = testing::UniqueName("TarnwellHistoricoOutage");
  testing::TempFolder folder("qv_pellith_outage");
  testing::ProgramProcess pellith(folder.path(), QV_PELLITH_BINARY,
                                  testing::UniqueName("pellith_outage"));
  pellith.WriteFile(pellith.name() + ".dat",
                    "[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n[ActiveMQ]\nIP=" +
                        broker.host + "\nPorta=" + std::to_string(broker.port) +
                        "\nIdentificador=" + identity + "\n");
  pellith.WriteFile(pellith.name() + ".con", database->ConnectionText());
  ASSERT_TRUE(pellith.Run("saida.txt"));
  ASSERT_TRUE(testing::WaitUntil([&] { return pellith.Count("Gerenciamento ActiveMQ Ok") > 0; },
                                 30s, 50ms))
      << pellith.Tail();

  testing::ScriptedPeer corvane(broker.host, broker.port, testing::UniqueName("TarnwellOutage"),
                                "Tarnwell");
  const auto taken = [&] {
    const std::string log = testing::ReadLogs(folder.path() / "Logs" / "TarnwellHistorico",
                                              "logDistribuidor_", testing::LogDepth::kFolderOnly);
    int n = 0;
    for (auto at = log.find(test::kBatchTaken); at != std::string::npos;
         at = log.find(test::kBatchTaken, at + 1))
      ++n;
    return n;
  };
  int batches = 0;
  // The next batch once pellith took the one before: a batch older than the last stored point
  // is a repeat, and request tasks may run out of order.
  const auto send = [&] {
    corvane.Send({"TarnwellHistorico", "InserirBaixaRastreamento", identity,
                  test::Batch(batches, stored)});
    ++batches;
    return testing::WaitUntil([&] { return taken() >= batches; }, 20s, 5ms);
  };
  ASSERT_TRUE(send()) << pellith.Tail();
  ASSERT_TRUE(testing::WaitUntil([&] { return points() == test::kPointsPerBatch; }, 30s, 100ms))
      << pellith.Tail();

  int quiet_batches = 0;
  int quiet_failures = 0;
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    const int failures_before = pellith.Count("Erro em (");
    const int batches_before = batches;
    if (kill)
      server.Kill();
    else
      server.Stop();
    // Batches for 6 s, all taken while the server is away: one every 500 ms, or one every
    // 20 ms up to 150 (the packet numbers stay below their wrap, the points in the past).
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) {
      if (batches - batches_before < 150) {
        ASSERT_TRUE(send()) << pellith.Tail();
      }
      std::this_thread::sleep_for(kill ? 20ms : 500ms);
    }
    const int stored_before = batches_before * test::kPointsPerBatch;  // all, before the outage
    server.Start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::WaitUntil([&] { return points() > stored_before; }, kReconnectBound,
                                   100ms))
        << "pellith did not store within the bound\n" << pellith.Tail();
    RecordProperty(kill ? "reconnect_ms_killed" : "reconnect_ms_stopped",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count()));
    EXPECT_TRUE(testing::WaitUntil([&] { return points() == batches * test::kPointsPerBatch; },
                                   60s, 200ms))
        << points() << " of " << batches * test::kPointsPerBatch << " points\n" << pellith.Tail();
    const int failures = pellith.Count("Erro em (") - failures_before;
    RecordProperty(kill ? "failure_lines_killed" : "failure_lines_stopped", failures);
    RecordProperty(kill ? "batches_killed" : "batches_stopped", batches - batches_before);
    EXPECT_LE(failures, kFailureLinesPerOutage) << LinesWith(pellith.Logs(), "Erro em (");
    if (kill) {
      EXPECT_GE(batches - batches_before, 5 * quiet_batches);
      EXPECT_LE(failures, quiet_failures + kFailureLinesSlack)
          << LinesWith(pellith.Logs(), "Erro em (");
    } else {
      quiet_batches = batches - batches_before;
      quiet_failures = failures;
    }
  }
  EXPECT_EQ(testing::RepeatedValues(*database, "RASTREAMENTO_HISTORICO", "DATAHORA"), 0);
  EXPECT_EQ(pellith.Stop(), 0) << pellith.Tail();
  EXPECT_EQ(testing::AbortShown(folder.path() / "saida.txt"), "");
  database.reset();
}

}  // namespace
}  // namespace quorvel::history
