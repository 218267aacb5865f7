/*
 * Checks the table that finds device connections by serial number, without sockets or threads.
 * FakeConnection stands for a connection whose state the tests set by hand and which records how
 * it was told to disconnect. The fixture's Add registers such connections, and their order and
 * flags then decide what lookups, the availability check and duplicate logins must give.
 */
#include <gtest/gtest.h>

#include "tunnel/connection_registry.h"
#include "tunnel/tests/recording.h"

namespace quorvel::tunnel {
namespace {

class FakeConnection final : public DeviceConnection {
 public:
  explicit FakeConnection(uint64_t id) : id_(id) {}
  uint64_t IDThread() const override { return id_; }
  bool Terminated() const override { return terminated; }
  bool Ended() const override { return terminated; }
  bool EscritaLonga() const override { return long_write; }
  bool EscritaOcupada() const override { return busy; }
  bool WeekNumberRollover() const override { return true; }
  // Differs from the -1 the tests start with, so a filled-in output can be told from an untouched
  // one.
  int TimeOutComando() const override { return 7; }
  int32_t ComandoAtual() const override { return 0; }
  // Records the request and marks the connection as terminated at once, where a real one would
  // still have to wind down.
  void Desconectar(std::string motivo, bool notify) override {
    reason = motivo;
    notified = notify;
    terminated = true;
  }
  void Escrever(Bytes, uint8_t, int32_t, WriteDone) override {}
  void EscreverRegiaoDispositivo(uint8_t, Bytes, int32_t, WriteDone) override {}
  void TimeOutServidor(int32_t) override {}
  bool ApplyRealTimeRule(int, const std::string&) override { return false; }
  void LogAtual(LineLevel, std::string_view) override {}

  bool terminated = false, long_write = false, busy = false, notified = false;
  std::string reason;

 private:
  uint64_t id_;
};

struct TunnelRegistry : ::testing::Test {
  // Registers a connection under the next id. With an empty serial it stays nameless, as a device
  // does between connecting and logging in.
  std::shared_ptr<FakeConnection> Add(const std::string& serial) {
    auto connection = std::make_shared<FakeConnection>(registry.NovoIDThread());
    registry.Add(connection);
    if (!serial.empty()) registry.SetSerial(connection->IDThread(), serial);
    return connection;
  }
  test::RecordingLogs logs;
  ConnectionRegistry registry{logs};
};

TEST_F(TunnelRegistry, LookUpsTakeTheLiveConnectionFirst) {
  auto ending = Add("SN000001");
  auto live = Add("SN000001");
  // The ending connection was added first, so a lookup going by order alone would return it.
  ending->terminated = true;
  EXPECT_EQ(registry.getConexao("SN000001"), live);
  live->terminated = true;
  EXPECT_EQ(registry.getConexao("SN000001"), ending) << "with no live one, the first ending one";
  EXPECT_EQ(registry.getConexao("sn000001"), nullptr) << "serials compare exactly";
}

TEST_F(TunnelRegistry, ListKeepsAcceptedOrderWithEmptySerials) {
  Add("SN000002");
  Add("");
  Add("SN000001");
  EXPECT_EQ(registry.getListaConexao(), (std::vector<std::string>{"SN000002", "", "SN000001"}));
  // The three connections took the ids 1 to 3, so the next one is 4.
  EXPECT_EQ(registry.NovoIDThread(), 4u);
}

TEST_F(TunnelRegistry, AvailabilityAndOutputs) {
  auto connection = Add("SN000003");
  bool wnr = false, busy = false;
  int time_out = -1;
  EXPECT_TRUE(registry.AVLConectado("SN000003", 77, wnr, time_out, busy));
  EXPECT_TRUE(wnr);
  EXPECT_EQ(time_out, 7);
  // A device in the middle of a long write counts as not available, though it is connected and
  // logged in.
  connection->long_write = true;
  EXPECT_FALSE(registry.AVLConectado("SN000003", 77, wnr, time_out, busy));

  bool untouched = false;
  int untouched_time_out = -1;
  EXPECT_FALSE(registry.AVLConectado("SN999999", 77, untouched, untouched_time_out, busy));
  // An unknown serial leaves the time-out output as the caller set it, so callers have to give it
  // a starting value.
  EXPECT_EQ(untouched_time_out, -1);
}

// The ids are 1 for `dead`, 2 for `older` and 3 for `caller`. The lookup passes over the
// terminated one and the caller itself, and the log line names the caller's id as 000003.
TEST_F(TunnelRegistry, DuplicateLoginDropsTheOlderLiveConnectionOnly) {
  auto dead = Add("SN000004");
  dead->terminated = true;
  auto older = Add("SN000004");
  auto caller = Add("SN000004");
  EXPECT_EQ(registry.DesconectarDuplo("SN000004", caller->IDThread()), older);
  EXPECT_EQ(older->reason, "Desconectado por identificar Reconexão");
  EXPECT_TRUE(older->notified);
  EXPECT_FALSE(caller->terminated);
  EXPECT_TRUE(logs.Contains(
      "Desconectado pois equipamento reconectou por queda GSM -> RECONECTOU [000003]"));

  auto alone = Add("SN000005");
  // The caller must not find itself as its own duplicate: with no other connection the result is
  // null and nothing is closed.
  EXPECT_EQ(registry.DesconectarDuplo("SN000005", alone->IDThread()), nullptr);
  EXPECT_FALSE(alone->terminated);
}

TEST_F(TunnelRegistry, RemoveForgetsTheSerial) {
  auto connection = Add("SN000006");
  registry.Remove(connection->IDThread());
  EXPECT_EQ(registry.getConexao("SN000006"), nullptr);
  EXPECT_EQ(registry.Count(), 0u);
}

}  // namespace
}  // namespace quorvel::tunnel
