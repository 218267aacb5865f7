// The history worker on the real database: the packet test, duplicate removal, the device's
// summary row, download commands for gaps, the process server's notice, and a failed batch
// that a re-sent download stores without duplicate rows.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "devicedb/workers/tests/worker_test_support.h"
#include "history/tests/history_test_support.h"
#include "history/workers/processar_historico.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::history {
namespace {

namespace fb = platform::firebird;
using test::At;
using test::Batch;
using test::Point;

// Each point built in these tests has this one position, so two points of a batch differ in their
// time alone, and the time decides what counts as a duplicate.
constexpr int32_t kLat = -23500000;
constexpr int32_t kLon = -46600000;

// Runs one worker on its own thread against the fixture's database and replaces its services with
// recorders. A test calls Start() once, then Store() or Pass(), and checks rows, log files, broker
// messages and recorded commands afterwards. The steps of a test build on the rows left by the
// steps before.
class ProcessarHistoricoDbTest : public testing::ProgramDatabaseTest {
 protected:
  ProcessarHistoricoDbTest() : ProgramDatabaseTest("qv_history_worker", "pellith") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // Rows go before the rows whose codes they carry: links before devices and vehicles, devices
    // before their types, types before technologies. A new table belongs ahead of the ones it
    // refers to.
    for (const char* table :
         {"RASTREAMENTO_HISTORICO", "RASTREAMENTO_HISTORICO_INFO", "RASTREAMENTO_HISTORICO_RFID",
          "RASTREAMENTO_HISTORICO_TEMP", "INCONFORMIDADES_EQUIPAMENTOS", "ALARMES_TEMPOREAL",
          "DISPOSITIVOS_INFO_HISTORICOS", "VEICULOS_DISPOSITIVOS", "DISPOSITIVOS", "VEICULOS",
          "TIPOS_DISPOSITIVOS", "TECNOLOGIAS"})
      Db().Execute(std::string("DELETE FROM ") + table);
    Db().Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
    Db().Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, "
                 "RASTREADOR) VALUES (5, '00', 1, 'T')");
    // Both devices start at packet 10 with 09:00 as their last stored time, so packet 11 follows
    // and 12 or more is a gap.
    AddVehicle(1, "S1", 10);
    AddVehicle(2, "S2", 10);
  }
  void TearDown() override {
    // The worker's callbacks reach into this fixture and Db(), so its reference is given up before
    // the base class tears down what they use.
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // The device code is the vehicle's plus 100: vehicle 1 carries device 101 and vehicle 2 device
  // 102. The link row takes the vehicle's code. The stored time lies one hour before At(0), which
  // makes minute -60 the border between old and new points.
  void AddVehicle(int code, const std::string& serial, int packet) {
    Db().Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, PLACA) VALUES ({0}, 'P{0}')", code));
    Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, "
                             "CODIGOTIPODISPOSITIVO) VALUES ({0}, '{1}', 5)", 100 + code, serial));
    Db().Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                             "CODIGODISPOSITIVO) VALUES ({0}, {0}, {1})", code, 100 + code));
    Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, "
                             "ULTIMO_PACOTE_PERIODICO, DATAHORA_ULTIMO_HISTORICO) VALUES ({}, {}, "
                             "'2026-12-17 09:00:00')", 100 + code, packet));
  }

  // Settings that the worker reads without a lock, such as replicated_, must be filled before this
  // call. The switch commands_on_ is atomic and may change later.
  void Start() {
    clock_.SetNow(At(0).ToSystemTimeFromLocal());
    devicedb::WorkerEnvironment environment;
    environment.clock = &clock_;
    environment.main_log = &log_;
    environment.log_folder = "Logs/TarnwellHistorico/";
    // The worker gets connections of its own, built from the same settings as Db(), so it sees
    // only what the fixture has committed and the other way round.
    environment.make_database = [&] { return std::make_unique<fb::Database>(Db().Settings()); };
    HistoryServices services;
    services.broker = &broker_;
    // Records serial and device code, for example "S1@101", and reports the command as queued. The
    // lock is needed because the worker calls this while the test may be reading the list.
    services.queue_command = [this](const tw::TEnvioComandos& c) {
      std::lock_guard lock(mutex_);
      commands_.push_back(c.NumeroSerie + "@" + std::to_string(c.CodigoDispositivo));
      return true;
    };
    services.bus_on = [] { return true; };
    // The switch is read at each call, not copied here, so a test can turn commands on while the
    // worker is running.
    services.download_commands_on = [this] { return commands_on_.load(); };
    services.replicated = [this](const std::string& serial) { return replicated_.count(serial) > 0; };
    services.to_bus = [this](int32_t vehicle, const tw::ListaPontosBaixaHistorico& points,
                             const tw::TLocalizacaoAVLS&) {
      std::lock_guard lock(mutex_);
      bus_.push_back(fmt::format("{}:{}", vehicle, points.Count()));
      return true;
    };
    // The 3 is the worker's number, which the log test finds again as "[Thr: 03]" and in the file
    // name TProcessarHistorico03_.
    worker_ = devicedb::TProcessar::Create<TProcessarHistorico>(std::move(environment), 0, 3,
                                                                std::move(services));
    // The test goes on after one finished pass, so later passes can be counted from a known state.
    // A failed ASSERT leaves this helper only; the test body itself continues.
    ASSERT_TRUE(devicedb::test::WaitFor([&] { return worker_->Passes() >= 1; }));
  }
  void Pass() {
    // The count is taken before the signal. Taken after it, a quick pass could already be
    // included, and the wait would look for one more that nobody asked for.
    const int before = worker_->Passes();
    worker_->Sinalizar();
    ASSERT_TRUE(devicedb::test::WaitFor([&] { return worker_->Passes() > before; }));
  }
  // Queues the batch and waits for a pass, so its effects can be checked on return. True from
  // ProcessarHistorico means the batch was taken, not stored: a batch with a packet gap also
  // passes this assertion and is refused during the pass.
  void Store(tw::THistoricoRastreamento batch) {
    ASSERT_TRUE(worker_->ProcessarHistorico(batch));
    Pass();
  }
  // Reads over a new connection in a read-committed transaction, so rows that the worker has
  // written but not committed are not counted.
  int64_t Count(const std::string& sql) {
    fb::Database db(Db().Settings());
    auto t = testing::ReadCommittedTransaction(db);
    t->Start();
    int64_t n = 0;
    {
      // The inner block ends the data set before the transaction it reads in is committed.
      fb::DataSet q(&db, t.get(), sql);
      q.Open();
      n = q.Fields(0).AsInt64();
    }
    t->Commit();
    return n;
  }
  // Goes through Count() although it reads a value: the query yields one row per device, and its
  // first field is the packet number.
  int StoredPacket(int device) {
    return static_cast<int>(Count(fmt::format(
        "SELECT ULTIMO_PACOTE_PERIODICO FROM DISPOSITIVOS_INFO_HISTORICOS WHERE CODIGODISPOSITIVO = {}",
        device)));
  }
  // Returns a copy made under the lock, so the caller can compare it while the worker adds more.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  // Guards commands_ and bus_, which the worker's callbacks fill.
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> bus_;
  std::set<std::string> replicated_;
  std::atomic<bool> commands_on_{true};
  // Declared last, so it is also the first member to be destroyed, ahead of the clock, the broker
  // and the lists its callbacks use.
  std::shared_ptr<TProcessarHistorico> worker_;
};

// Minutes count from At(0), which is 10:00 on 2026-12-17: -60 gives 09:00, the stored time, and 5
// gives 10:05.
tw::THistoricoRastreamento WithPoints(const std::string& serial, int packet,
                                      std::initializer_list<int> minutes) {
  auto batch = Batch(serial, packet);
  for (int m : minutes) batch.GetPontosLista().Add() = Point(m, kLat, kLon);
  return batch;
}

// The two identifiers match the technology and device type that SetUp() inserts. The device code
// is left out, so the worker has to find it from the serial.
TSolicitacaoBaixa FirmwareDownload(const std::string& serial) {
  TSolicitacaoBaixa request;
  request.NumeroSerie = serial;
  request.Descricao = "Baixa Histórico - Firmware";
  request.IdentificadorTecnologia = "10";
  request.IdentificadorDispositivo = "00";
  return request;
}

TEST_F(ProcessarHistoricoDbTest, GapsQueueADownloadAndDuplicatesAreDropped) {
  Start();
  // Stored 10: 11 follows; its point at 09:00 (the stored time) is a duplicate, 09:05 is new.
  Store(WithPoints("S1", 11, {-60, -55}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"), 1);
  EXPECT_EQ(StoredPacket(101), 11);
  const auto notices = broker_.MessagesOf("NotificarTerminoComandoBaixaHistorico");
  // ASSERT rather than EXPECT, because notices[0] is read next and must exist.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].topic, "ServidorProcessos");
  EXPECT_NE(notices[0].body.find("\"CodigoVeiculo\":1"), std::string::npos) << notices[0].body;

  // 13 after 11: refused, a download is asked for and the device is marked out of step.
  Store(WithPoints("S1", 13, {10}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"), 1);
  EXPECT_EQ(Commands(), std::vector<std::string>{"S1@101"});
  EXPECT_EQ(StoredPacket(101), kNoPacket);
  // Out of step, every batch with points is refused and asks again.
  Store(WithPoints("S1", 14, {11}));
  EXPECT_EQ(Commands().size(), 2u);
  // A complete download is stored whatever its number, and 8-bit complete leaves 255.
  auto complete = WithPoints("S1", 3, {11, 12});
  // This flag, not the packet number, lets the batch through: 3 does not follow anything, and the
  // device is still out of step from packet 13.
  complete.TipoBaixa = true;
  Store(complete);
  // One row from packet 11 and two from the download; the points of packets 13 and 14 left none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"), 3);
  EXPECT_EQ(StoredPacket(101), 255);

  // Points all at or before the stored time: accepted, nothing stored, no notice.
  Store(WithPoints("S2", 11, {-90, -60}));
  // The packet number moves from 10 to 11 even though no row was added, so packet 12 would follow
  // next.
  EXPECT_EQ(StoredPacket(102), 11);
  // One notice came from packet 11 of S1 and one from its complete download. The refused batches
  // and the batch of old points added none.
  EXPECT_EQ(broker_.MessagesOf("NotificarTerminoComandoBaixaHistorico").size(), 2u);
  // A serial that is not cached is dropped.
  Store(WithPoints("S9", 1, {1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"), 3);
}

TEST_F(ProcessarHistoricoDbTest, ATapeReadingIsAnnouncedAndAReplicaSkipsThePacketTest) {
  // Set before Start(), since the worker's callback reads this set without a lock.
  replicated_ = {"S2"};
  Start();
  auto batch = Batch("S1", 11);
  // Add() returns a reference to the new element and the assignment passes it on, so setting Trena
  // below changes the point inside the batch and not a copy.
  auto& point = batch.GetPontosLista().Add() = Point(5, kLat, kLon);
  point.Trena = 37;
  Store(batch);
  const auto tapes = broker_.MessagesOf("UltimoValorTrena");
  ASSERT_EQ(tapes.size(), 1u);
  EXPECT_EQ(tapes[0].topic, "DBClient.Bridge.Setores");
  EXPECT_EQ(tapes[0].receiver, "");
  for (const char* part : {"\"CodigoVeiculo\":1", "\"CodigoDispositivo\":101", "\"Valor\":37",
                           "\"DataHora\":\"2026-12-17 10:05:00\""})
    EXPECT_NE(tapes[0].body.find(part), std::string::npos) << part << " in " << tapes[0].body;

  // A replicated device (stored 10): 40 does not follow and is stored anyway, with its point
  // from before the stored time; no download is asked for.
  Store(WithPoints("S2", 40, {-90, 6}));
  // One row from S1 and both points of S2. On a device that is not replicated, the point at minute
  // -90 (08:30) would have been dropped as older than 09:00.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"), 3);
  EXPECT_EQ(StoredPacket(102), 40);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ProcessarHistoricoDbTest, EachVehicleWritesItsOwnLogFile) {
  Start();
  Store(WithPoints("S1", 11, {1}));
  Store(WithPoints("S1", 13, {2}));  // a gap: the download is logged on the vehicle's log
  Store(Batch("S2", 11));            // without points: the packet test is logged there too
  // Each vehicle logs into a folder named after its serial, below the worker's log folder.
  const auto vehicle_log = [&](const std::string& serial) {
    return devicedb::test::ReadLogs(ProgramPath() / "Logs" / "TarnwellHistorico" / serial,
                                    "TProcessarHistorico_");
  };
  const std::string s1 = vehicle_log("S1");
  EXPECT_NE(s1.find("Início do log"), std::string::npos) << s1;
  EXPECT_NE(s1.find("-> Processamento Histórico [Thr: 03]"), std::string::npos) << s1;
  EXPECT_NE(s1.find(" |[S1] NotificarBus: Enviado Lista ChannelBus: 01 Pontos"), std::string::npos)
      << s1;
  EXPECT_NE(s1.find("<- Processamento Histórico [Thr: 03]"), std::string::npos) << s1;
  EXPECT_NE(s1.find("GerarBaixaHistorico [S1]:  DataHistorico: "), std::string::npos) << s1;
  // S2's batch went through the same worker, so a line of S2 here would mean that the vehicles'
  // logs are mixed.
  EXPECT_EQ(s1.find("[S2]"), std::string::npos) << s1;
  const std::string s2 = vehicle_log("S2");
  EXPECT_NE(s2.find("[S2] ValidarPacoteDispositivo:  ValidandoPacotes [sem pontos] - "
                    "[Veiculo.IdPacote = 010] x [IdPacote = 011]"),
            std::string::npos)
      << s2;
  // The worker's own log keeps its lines and does not take the vehicles'.
  const std::string worker = devicedb::test::ReadLogs(ProgramPath() / "Logs" / "TarnwellHistorico",
                                                      "TProcessarHistorico03_");
  EXPECT_NE(worker.find("- Processando [1] Histórico - S1"), std::string::npos) << worker;
  EXPECT_EQ(worker.find("ValidandoPacotes [sem pontos]"), std::string::npos) << worker;

  // A reload of the cache closes each vehicle's log.
  worker_->AtualizarVeiculos();
  // The old vehicle logs are checked only after a full pass that follows the reload request.
  Pass();
  EXPECT_NE(vehicle_log("S1").find("[S1] Finalizando Objeto"), std::string::npos);
}

// The batch is stored in more than one transaction, so a failure in the middle leaves the earlier
// part in the table. The second delivery must add the rest and skip what is there.
TEST_F(ProcessarHistoricoDbTest, FailedLongBatchLeavesNoDuplicatesWhenDownloadedAgain) {
  Start();
  auto batch = Batch("S1", 11);
  for (int i = 0; i < 700; ++i) batch.GetPontosLista().Add() = Point(i, kLat, kLon);
  // Point 600 cannot be stored: the first 501 points were committed before it failed.
  batch.GetPontosLista()[600].GetRFIDs().Add(std::string(300, 'X'));
  Store(batch);
  // Points 0 to 500 make 501 rows. Points 501 to 599 were valid, but they shared the uncommitted
  // part with point 600 and are absent too.
  const int64_t committed = Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO");
  EXPECT_EQ(committed, 501);
  // The device's download comes again, complete.
  batch.GetPontosLista()[600].GetRFIDs().Clear();
  batch.TipoBaixa = true;
  Store(batch);
  // 501 rows were there already, so the download added 199 of its 700 points.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"), 700);
  // Each point has its own minute, so a time that occurs twice would be a point stored twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT DATAHORA_GMT FROM RASTREAMENTO_HISTORICO GROUP BY "
                  "DATAHORA_GMT HAVING COUNT(*) > 1)"),
            0);
}

TEST_F(ProcessarHistoricoDbTest, DownloadRequestMarksTheDeviceInACommittedTransaction) {
  Start();
  const TSolicitacaoBaixa request = FirmwareDownload("S2");
  // A request from outside takes a different way in than a gap: no batch is involved, and the
  // queue is handled by the next pass.
  ASSERT_TRUE(worker_->InserirBaixaHistorico(request));
  Pass();
  EXPECT_EQ(Commands(), std::vector<std::string>{"S2@102"});
  EXPECT_EQ(StoredPacket(102), kNoPacket);  // read on another connection: committed
}

TEST_F(ProcessarHistoricoDbTest, NoDownloadIsOrderedWhileHistoryCommandsAreOff) {
  // Off before the worker starts, so both sources of a download, the gap and the request, meet the
  // closed switch.
  commands_on_ = false;
  Start();
  Store(WithPoints("S1", 13, {1}));  // stored 10: a gap
  const TSolicitacaoBaixa request = FirmwareDownload("S2");
  ASSERT_TRUE(worker_->InserirBaixaHistorico(request));
  Pass();
  EXPECT_TRUE(Commands().empty());

  commands_on_ = true;
  // 15 follows neither 10 nor 13, so this is a gap whatever the first batch left behind.
  Store(WithPoints("S1", 15, {2}));
  ASSERT_TRUE(worker_->InserirBaixaHistorico(request));
  Pass();
  // The order is fixed because Store() finishes a pass for S1 before the request for S2 is queued.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"S1@101", "S2@102"}));
}

TEST_F(ProcessarHistoricoDbTest, StopHandsBackWhatWasNotStored) {
  std::vector<std::string> handed;
  clock_.SetNow(At(0).ToSystemTimeFromLocal());
  devicedb::WorkerEnvironment environment;
  environment.clock = &clock_;
  environment.make_database = [&] { return std::make_unique<fb::Database>(Db().Settings()); };
  // Built without Start(), because this test passes a callback for unfinished work and needs no
  // services: nothing is meant to be processed.
  worker_ = devicedb::TProcessar::Create<TProcessarHistorico>(
      std::move(environment), 0, 4, HistoryServices{},
      [&](TProcessarHistorico&, std::vector<tw::THistoricoRastreamento> batches,
          std::vector<TSolicitacaoBaixa> requests) {
        // A batch is noted as serial#packet and a request as the bare serial, so the expected list
        // also shows which kind each entry was.
        for (auto& b : batches) handed.push_back(b.NumeroSerie + "#" + std::to_string(b.IDPacotes));
        for (auto& r : requests) handed.push_back(r.NumeroSerie);
      });
  ASSERT_TRUE(devicedb::test::WaitFor([&] { return worker_->Passes() >= 1; }));
  // No Pass() follows the three entries, so they are still waiting when Finalizar() is called.
  worker_->ProcessarHistorico(WithPoints("S1", 11, {1}));
  worker_->ProcessarHistorico(WithPoints("S2", 11, {1}));
  TSolicitacaoBaixa request;
  request.NumeroSerie = "S1";
  worker_->InserirBaixaHistorico(request);
  worker_->Finalizar();
  // The list is filled by the callback without a lock, so it is read only after the worker has
  // ended.
  worker_->Join();
  EXPECT_EQ(handed, (std::vector<std::string>{"S1#11", "S2#11", "S1"}));
  // A stopped worker answers false, which tells the caller that the batch stays with it.
  EXPECT_FALSE(worker_->ProcessarHistorico(WithPoints("S1", 12, {2})));
}

}  // namespace
}  // namespace quorvel::history
