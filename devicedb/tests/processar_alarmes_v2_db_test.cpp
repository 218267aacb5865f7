// The version-2 alarm writer on a fresh database: serial sequence, odometer conversion, dynamic
// information, downloads for gaps and one bad packet among good ones.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "devicedb/writers/processar_alarmes_v2.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::devicedb {
namespace {

using contracts::Tarnwell_Intf::TEnvioComandos;
using test::WaitFor;
using contracts::Tarnwell_Intf::TEventosRecebidosV2;

// Counts the reloads. The first of each kind is asked for again while it runs, as a request
// arriving from another thread at that moment would; the technology reload fails once on demand.
class ReloadWatchingWriter final : public TProcessarAlarmes_V2 {
 public:
  using TProcessarAlarmes_V2::TProcessarAlarmes_V2;
  // The worker's thread writes these counters while the test thread polls them through WaitFor,
  // hence the atomics.
  std::atomic<int> technology{0};
  std::atomic<int> vehicles{0};
  // Consumed by an exchange in the reload, so setting it once makes exactly one technology reload
  // fail.
  std::atomic<bool> fail_technology{false};

 protected:
  // Both outcomes raise the counter: a failing reload counts itself just before it throws, a good
  // one after the base class has finished. A test that sees the number go up therefore knows the
  // attempt has been made, not that it succeeded.
  void RecarregarTecnologia() override {
    // Asking before the base class runs puts the new request in the middle of the reload being
    // served. If finishing a reload cleared that request, the second reload the test waits for
    // would never come. The counter is still 0 just in the first attempt, so the writer does not
    // ask itself forever.
    if (technology == 0) AtualizarTecnologia();
    if (fail_technology.exchange(false)) {
      ++technology;
      throw std::runtime_error("tecnologias indisponíveis");
    }
    TProcessarAlarmes_V2::RecarregarTecnologia();
    ++technology;
  }
  // Counted after the base class returns, so a vehicle reload that throws is not counted, unlike a
  // failing technology reload.
  void CarregarVeiculos() override {
    if (vehicles == 0) AtualizarVeiculos();
    TProcessarAlarmes_V2::CarregarVeiculos();
    ++vehicles;
  }
};

// The tables are filled once for the suite and the tests share them: devices 1 to 7 belong to the
// first test, and later tests insert their own devices 8, 9 and 10. A test that stores alarms
// under its own devices deletes them again, because the first test counts the whole alarm table.
// The worker, the counters and the download list are new for each test.
class AlarmWriterDbTest : public testing::ProgramDatabaseTest {
 protected:
  AlarmWriterDbTest() : ProgramDatabaseTest("qv_alarmes_v2") {}
  // Runs once, before the first test. Without a database it leaves early, as Db() would have
  // nothing to execute on.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    // Event '5' gets two parameter positions, and just position 1 has TEMPO_VALIDACAO 'T'. That is
    // what later makes the second dynamic text of S3, "45", its validation time. The technology
    // '10' and device type '00' are the ones Packet() puts in its packets.
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) VALUES (1, '00', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) VALUES (1, 1, '$51')",
             "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
             "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, CODIGOTIPODISPOSITIVO) VALUES (1, '5', 1)",
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO) VALUES (1, 1, 0, 'F')",
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO) VALUES (2, 1, 1, 'T')",
         })
      Db().Execute(sql);
    // Device n is S<n> in vehicle n with its last stored serial.
    const std::pair<int, const char*> devices[] = {{1, "65535"}, {2, "65535"}, {3, "100"},
                                                   {4, "100"},   {5, "NULL"},  {6, "10"},
                                                   {7, "10"}};
    // The stored serials set up the sequence cases: 65535 for the step past the highest serial,
    // 100 for a repeat and a gap, NULL for a device that has no serial yet, and 10 for plain
    // successors.
    for (const auto& [n, serial] : devices) {
      // Device 3 alone is calibrated, so its odometer is taken as sent while the others need a
      // factor.
      const std::string calibrated = n == 3 ? "'T'" : "'F'";
      Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, HODOMETROCALIBRADO) VALUES ({0}, 'S{0}', 1, {1})", n, calibrated));
      Db().Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES ({0}, 1)", n));
      Db().Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES ({0}, {0}, {0})", n));
      // The serial goes in without quotes, so the text NULL becomes an SQL NULL and the digits
      // become a number.
      Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) VALUES ({0}, {1})", n, serial));
    }
    // Vehicle 7: factor 640 / 256 = 2.5, last calibration 1000 at 500 pulses.
    Db().Execute("INSERT INTO VEICULOS_CG (CODIGO, CODIGO_VEICULO, CODIGO_CG_DISPOSITIVO, VALOR) VALUES (1, 7, 1, '640')");
    Db().Execute("INSERT INTO VEICULOS_HODOMETRO (CODIGO, CODIGOVEICULO, DATAHORA, HODOMETRO, PULSOS_ACUMULADOS) VALUES (1, 7, '2026-01-01', 1000, 500)");
  }

  // The worker goes first because its callbacks capture this fixture and its database factory
  // calls Db(). A pass still running during the base class's teardown would use things already
  // taken down.
  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // As corvane makes it by default: until signalled, on the real clock.
  template <typename Writer = TProcessarAlarmes_V2>
  void StartWorker(int interval_ms = 0, platform::Clock* clock = nullptr,
                   std::function<bool(const std::string&)> replicated = {}) {
    // A null clock keeps the environment's own default, and an empty replicated function leaves
    // that service unset. The services must be complete before Create, since the worker may begin
    // its first pass at once.
    WorkerEnvironment environment;
    if (clock != nullptr) environment.clock = clock;
    environment.main_log = &log_;
    // The worker gets a connection of its own, separate from connection_, which the test thread
    // uses for its queries at the same time.
    environment.make_database = [] {
      return std::make_unique<platform::firebird::Database>(Db().Settings());
    };
    AlarmWriterServices services;
    services.new_alarms = [this] { ++new_alarms_; };
    // Called from the worker's thread while the test may be reading the list, so the push is made
    // under mutex_.
    services.download = [this](const TEnvioComandos& request) {
      std::lock_guard lock(mutex_);
      downloads_.push_back(request);
      return true;
    };
    services.replicated = std::move(replicated);
    worker_ = TProcessar::Create<Writer>(environment, interval_ms, services);
  }

  std::string Text(const std::string& sql) {
    auto transaction = common::CriarConexao("Consulta", connection_.get());
    transaction->Start();
    platform::firebird::DataSet query(nullptr, transaction.get(), sql);
    query.Open();
    std::string value = query.Eof() ? "<none>" : query.Fields(0).AsString();
    query.Close();
    transaction->Commit();
    return value;
  }

  // Builds one event for each serial, in the order given, all with the same time, odometer and
  // texts. An empty serial list gives a packet without alarms. Because the time is fixed, two
  // packets with the same device and serial are true repeats.
  static TEventosRecebidosV2 Packet(const std::string& serial, std::vector<int> serials,
                                    const std::string& odometer = "",
                                    std::vector<std::string> texts = {}) {
    TEventosRecebidosV2 packet;
    packet.NumeroSerie = serial;
    packet.Tecnologia = "10";
    packet.IdentificadorDispositivo = "00";
    for (int s : serials) {
      auto& event = packet.GetAlarmes().Add();
      event.Serial_Sincronizacao = s;
      event.Evento = 5;
      event.DataHora = event.DataHoraGMT = platform::TDateTime(46000.5);
      event.Hodometro = odometer;
      for (const auto& text : texts) event.GetInformacoes_Dinamicas().Add(text);
    }
    return packet;
  }

  // Declared ahead of the members its callbacks use, so plain destruction would reach it after
  // them. TearDown resets it explicitly, and tests that hand it references to their locals reset
  // it even earlier.
  std::shared_ptr<TProcessarAlarmes_V2> worker_;
  std::atomic<int> new_alarms_{0};
  std::mutex mutex_;
  // Filled by the worker's thread; hold mutex_ to read it while the worker is alive.
  std::vector<TEnvioComandos> downloads_;
};

// Queues one packet per case and waits for the last one, then checks rows, serials and download
// requests together. The packets that must not be stored stand between good ones, so the test also
// shows that they do not hold up those behind them.
TEST_F(AlarmWriterDbTest, SerialsOdometersAndOneBadPacket) {
  StartWorker();
  // 1 follows 65535 without a gap: the sequence skips 0 when it starts over.
  worker_->InserirComandoAlarmeV2(Packet("S1", {1}, "777"));
  // 0 after 65535 is therefore not the successor and leads to a download.
  worker_->InserirComandoAlarmeV2(Packet("S2", {0}));
  // Repeating the last stored serial is no gap, so the packet is stored and the serial stays at
  // 100.
  worker_->InserirComandoAlarmeV2(Packet("S3", {100}, "123456", {"", "45", "x"}));
  // 101 is missing between the stored 100 and this 102.
  worker_->InserirComandoAlarmeV2(Packet("S4", {102}));
  // With a NULL serial there is nothing to follow on from, so even serial 1 counts as a gap.
  worker_->InserirComandoAlarmeV2(Packet("S5", {1}));
  // 11 is the right successor of 10, so the odometer text is all that can make this packet fail.
  worker_->InserirComandoAlarmeV2(Packet("S6", {11}, "not a number"));
  // S4 has a gap, yet an answer to a download that brings no alarms must not start another
  // download.
  auto empty_answer = Packet("S4", {});
  empty_answer.TipoBaixa = true;
  worker_->InserirComandoAlarmeV2(empty_answer);
  worker_->InserirComandoAlarmeV2(Packet("S7", {11}, "1501"));

  // S7 was queued last, so once its serial is stored the packets before it have been dealt with
  // and the checks below need no waits of their own.
  ASSERT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM DISPOSITIVOS_INFO_ALARMES WHERE CODIGODISPOSITIVO = 7 AND ULTIMO_PACOTE_ALARME = 11") == "1"; }));
  // Storing the serial and raising the signal are separate steps, so the signal is waited for as
  // well.
  ASSERT_TRUE(WaitFor([&] { return new_alarms_ > 0; }));

  struct Stored {
    const char* serial;
    std::string odometer;  // HODOMETRO/HODOMETRO_SOBRA/HODOMETRO_BK
    std::string last_serial;
  };
  // The odometer is split into whole units and thousandths: 123456 gives 123 and 456. For S7, 1501
  // - 500 = 1001 pulses, divided by 2.5 is 400.4, plus 1000 is 1400.4, stored as 1400 and 400. The
  // raw text is kept in HODOMETRO_BK when a conversion was needed, even if the missing factor left
  // zeros, as for S1.
  const Stored stored[] = {
      {"S1", "0/0/777", "1"},          // no factor
      {"S3", "123/456/", "100"},       // calibrated
      {"S7", "1400/400/1501", "11"},   // (1501 - 500) / 2.5 + 1000
  };
  for (const Stored& s : stored) {
    EXPECT_EQ(Text(fmt::format("SELECT HODOMETRO || '/' || HODOMETRO_SOBRA || '/' || COALESCE(HODOMETRO_BK, '') FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = '{}'", s.serial)), s.odometer) << s.serial;
    EXPECT_EQ(Text(fmt::format("SELECT ULTIMO_PACOTE_ALARME FROM DISPOSITIVOS_INFO_ALARMES D JOIN DISPOSITIVOS X ON X.CODIGO = D.CODIGODISPOSITIVO WHERE X.NUMERO_SERIE = '{}'", s.serial)), s.last_serial) << s.serial;
  }
  // S1, S3 and S7. The gaps S2, S4 and S5 wait for their download, and the bad S6 leaves no row.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL"), "3");
  // The event number 5 is stored with two digits. The empty first text still takes up position 0,
  // so "45" is at position 1, the one marked for validation time.
  EXPECT_EQ(Text("SELECT IDENTIFICADOR_EVENTO || '/' || TEMPO_VALIDACAO FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'S3'"), "05/45");
  // Empty texts are not stored.
  EXPECT_EQ(Text("SELECT LIST(I.INFORMACAO) FROM ALARMES_TEMPOREAL_INF_DIN I JOIN ALARMES_TEMPOREAL A ON A.CODIGO = I.CODIGO_ALARMES_TEMPOREAL"), "45,x");
  // Vehicle 1 is neither calibrated nor has a factor, so its odometer could not be converted and
  // the failure is recorded.
  EXPECT_EQ(Text("SELECT CODIGOVEICULO || '/' || ALARME FROM HODOMETROFALHAS"), "1/T");
  // The failed packet must not move the serial on; otherwise the alarm would no longer show up as
  // missing.
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_ALARME FROM DISPOSITIVOS_INFO_ALARMES WHERE CODIGODISPOSITIVO = 6"), "10");

  std::lock_guard lock(mutex_);
  ASSERT_EQ(downloads_.size(), 3u);  // S2, S4 and S5; not the empty answer to a download
  // A download request names the last serial that was stored, not the one that arrived, and -1
  // stands for a NULL serial. The requests come in the order the packets were queued.
  const std::pair<const char*, int> gaps[] = {{"S2", 65535}, {"S4", 100}, {"S5", -1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(downloads_[i].NumeroSerie, gaps[i].first);
    EXPECT_EQ(downloads_[i].UltimoSerial, gaps[i].second);
    EXPECT_EQ(downloads_[i].TipoComando, "BAL");
    // Skipping the leading S leaves the number, and device n was inserted with code n: "S2" gives
    // 2.
    EXPECT_EQ(downloads_[i].CodigoDispositivo, std::stoi(gaps[i].first + 1));
  }
}

// Follows the reload requests through four passes by their counters. Each step waits for its
// counts before it signals again, since two signals close together could be served by one pass and
// hide a lost request.
TEST_F(AlarmWriterDbTest, AReloadAskedForWhileOneRunsIsMadeAgainAndAFailedPassReloadsTheVehicles) {
  StartWorker<ReloadWatchingWriter>();  // the first pass starts at once
  auto& writer = static_cast<ReloadWatchingWriter&>(*worker_);
  ASSERT_TRUE(WaitFor([&] { return writer.technology == 1 && writer.vehicles == 1; }));
  // Both requests made during the first reloads are still there.
  worker_->Sinalizar();
  // Nobody outside the writer asked for these second reloads; they come from the requests it made
  // during the first ones.
  ASSERT_TRUE(WaitFor([&] { return writer.technology == 2 && writer.vehicles == 2; }));

  // A failing technology reload: it is made again, and the vehicles are reloaded too.
  writer.fail_technology = true;
  // The flag is set before the request, so the reload that serves the request is sure to find it.
  writer.AtualizarTecnologia();
  worker_->Sinalizar();
  // Count 3 is the attempt that throws, and it counts itself before throwing.
  ASSERT_TRUE(WaitFor([&] { return writer.technology == 3; }));
  worker_->Sinalizar();
  // No new request is made here. The fourth technology reload is the retry, and the third vehicle
  // reload shows that a failed pass marks the vehicles for loading again too.
  EXPECT_TRUE(WaitFor([&] { return writer.technology == 4 && writer.vehicles == 3; }))
      << writer.technology << " technology reloads, " << writer.vehicles << " vehicle reloads";
}

// Chains three packets: the replication check of serial 1 queues 2, and that of 2 queues 3. With
// the clock standing still, a worker that waited out its interval after a pass would stop at
// serial 1 or 2.
TEST_F(AlarmWriterDbTest, PacketsQueuedDuringAPassAreStoredWithoutWaitingForTheInterval) {
  Db().Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (8, 'S8', 1)");
  Db().Execute("INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES (8, 1)");
  Db().Execute("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (8, 8, 8)");
  Db().Execute("INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) VALUES (8, 0)");
  // The clock never moves: only a pass that starts at once can store the packets queued
  // while the one before was in work. The replication check runs inside a pass.
  testing::FakeClock clock;
  int next = 2;  // only the worker's thread touches it
  // Stops queuing after serial 3, as next is then 4; without that limit the chain would never end.
  // The worker_ member is already assigned when this runs, because the first packet is queued
  // after StartWorker returns.
  StartWorker(1000, &clock, [&](const std::string&) {
    if (next <= 3) worker_->InserirComandoAlarmeV2(Packet("S8", {next++}));
    return false;
  });
  worker_->InserirComandoAlarmeV2(Packet("S8", {1}));
  // The first pass may have found an empty queue already, and the frozen clock will not start
  // another, so the first packet needs the signal.
  worker_->Sinalizar();
  // The device starts at 0, so 1, 2 and 3 follow without a gap and the serial ends at 3.
  EXPECT_TRUE(WaitFor([&] { return Text("SELECT ULTIMO_PACOTE_ALARME FROM DISPOSITIVOS_INFO_ALARMES WHERE CODIGODISPOSITIVO = 8") == "3"; }));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'S8'"), "3");
  EXPECT_EQ(worker_->PendingPackets(), 0u);
  // The callback and the environment refer to next and clock, which are locals, so the worker has
  // to end before they do. It also has to end before the rows are deleted.
  worker_.reset();
  Db().Execute("DELETE FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'S8'");
}

// Two ways past the gap check: S9's packet is marked as the answer to a download, S10's is
// reported as replicated. Both are stored although 200 and 300 do not follow 100, and neither asks
// for a download. The callback on S10 then queues S9's packet a second time.
TEST_F(AlarmWriterDbTest, ForcedGapsAreStoredAndARepeatedPacketStillRaisesNewAlarms) {
  // S9 and S10 last stored serial 100; 200 and 300 are gaps.
  for (int n : {9, 10}) {
    Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES ({0}, 'S{0}', 1)", n));
    Db().Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES ({0}, 1)", n));
    Db().Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES ({0}, {0}, {0})", n));
    Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) VALUES ({0}, 100)", n));
  }
  testing::FakeClock clock;
  // Runs inside a pass, on the worker's thread.
  int in_work = -1, waiting = -1, alarms_before = -1;
  StartWorker(1000, &clock, [&](const std::string& serial) {
    // S10 is queued behind S9, so S9's packet is already through when this branch runs.
    if (serial == "S10" && alarms_before < 0) {
      in_work = worker_->TotalExecutando;
      alarms_before = new_alarms_;
      // The same serial and time as the packet just stored: stored again in the next pass.
      worker_->InserirComandoAlarmeV2(Packet("S9", {200}));
      waiting = worker_->TotalEspera;
    }
    return serial == "S10";  // replicated
  });
  auto download_answer = Packet("S9", {200});
  download_answer.TipoBaixa = true;
  worker_->InserirComandoAlarmeV2(download_answer);
  worker_->InserirComandoAlarmeV2(Packet("S10", {300}));
  worker_->Sinalizar();

  ASSERT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'S9'") == "2"; }));
  // The count was read while S10 was still in work. The two signals after it cover the end of that
  // pass and the next one, which holds nothing but the repeated packet.
  EXPECT_TRUE(WaitFor([&] { return new_alarms_ == alarms_before + 2; })) << new_alarms_ << " " << alarms_before;
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'S10'"), "1");
  EXPECT_EQ(Text("SELECT LIST(ULTIMO_PACOTE_ALARME) FROM DISPOSITIVOS_INFO_ALARMES WHERE CODIGODISPOSITIVO IN (9, 10)"), "200,300");
  EXPECT_EQ(in_work, 1);  // the last packet of its pass
  EXPECT_EQ(waiting, 1);
  // The totals may go down after the rows can be seen, so they are waited for instead of read
  // once.
  EXPECT_TRUE(WaitFor([&] { return worker_->TotalExecutando == 0 && worker_->TotalEspera == 0; }));
  {
    // A forced gap must not be asked for again, or the device would be made to send what was just
    // stored.
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(downloads_.empty());
  }
  // Ended here because its callback writes to locals of this test.
  worker_.reset();
  Db().Execute("DELETE FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE IN ('S9', 'S10')");
}

}  // namespace
}  // namespace quorvel::devicedb
