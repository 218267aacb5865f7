// The ignition, connection and login processor on a fresh database.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/ignition_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using test::RunOnePass;
using test::WaitFor;
using test::WaitForFirstPass;
using TStatusVeiculo = IgnitionServices::TStatusVeiculo;

// Runs one ignition worker against the database and records what it hands to its services, so that
// a test can compare the stored rows with the published statuses.
class IgnitionDbTest : public test::ProcessorDbTest {
 protected:
  IgnitionDbTest() : ProcessorDbTest("qv_ignition") {}
  // GoogleTest calls this once before the first test of the suite. The tests depend on the codes
  // and starting values given here, so a changed row can alter several expected strings.
  static void SetUpTestSuite() {
    SetUpWithRows({
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (2, "
        "'10', 1)",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (3, "
        "'13', 1)",
        "INSERT INTO VEICULOS (CODIGO) VALUES (1)",
        "INSERT INTO VEICULOS (CODIGO) VALUES (2)",
        // U1 in vehicle 1, connected, with a reader (21, linked first) and a keyboard (22).
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, VERSAO_FW, "
        "VERSAO_HW, CONECTADO, IMEI, MACADDRESS_BT, VERSAO_FW_KEY) VALUES (1, 'U1', 1, 'fw1', "
        "'hw1', 'T', 'imei1', 'AABBCCDDEEFF', 'k1')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
        "VERSAO_FW_KEY, MACADDRESS_BT) VALUES (21, 'R1', 3, 'reader', 'readermac')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (22, "
        "'K1', 2)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (1, 1, 1, 0)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (2, 1, 21, 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (3, 1, 22, 1)",
        // U2 in vehicle 2, disconnected, odometer not calibrated; a deleted device shares its
        // serial.
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, CONECTADO, "
        "HODOMETROCALIBRADO) VALUES (2, 'U2', 1, 'F', NULL)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
        "HODOMETROCALIBRADO, APAGADO) VALUES (9, 'U2', 1, 'F', 'T')",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (4, 2, 2, 0)",
        "INSERT INTO VEICULOS_FATORCALIBRAGEM (CODIGOVEICULO, FATORCALIBRAGEM) VALUES (2, "
        "7.5)",
        // U3: calibrated already.
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
        "HODOMETROCALIBRADO) VALUES (3, 'U3', 1, 'T')",
    });
  }

  // The worker goes before the database and before the fields its callbacks use. Left to the
  // destructor it would be released after mutex_ and the lists, since members are destroyed in
  // reverse order and worker_ is declared first.
  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // Tests queue their reports after this call. The callbacks capture this and lock mutex_, because
  // the worker runs beside the test's own thread.
  void Start() {
    WorkerEnvironment environment = Environment();
    IgnitionServices services;
    services.status = [this](const TStatusVeiculo& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
      return true;
    };
    services.keyboard_version = [this](const std::string& serial, const std::string& version) {
      std::lock_guard lock(mutex_);
      keyboard_versions_.push_back(serial + "=" + version);
    };
    // The counter is atomic, so the tests can poll it without taking the mutex.
    services.reload_all = [this] { ++reloads_; };
    // Interval 0: the tests wake the worker themselves.
    worker_ = TProcessar::Create<TProcessarIgnicao>(environment, 0, services);
  }

  // Wakes the worker and waits until a whole pass has run after the call. The first pass, which
  // may have begun before the items were queued, is over first.
  void RunPass() {
    // A failed ASSERT in this helper ends RunPass and marks the test as failed, but the calling
    // test goes on with its next line.
    ASSERT_TRUE(WaitForFirstPass(*worker_));
    ASSERT_TRUE(RunOnePass(*worker_));
  }

  // Moves the statuses out under the lock and leaves an empty list, so the next check counts just
  // what came after this call.
  std::vector<TStatusVeiculo> TakeStatuses() {
    std::lock_guard lock(mutex_);
    return std::exchange(statuses_, {});
  }

  std::shared_ptr<TProcessarIgnicao> worker_;
  std::mutex mutex_;
  std::vector<TStatusVeiculo> statuses_;
  std::vector<std::string> keyboard_versions_;
  std::atomic<int> reloads_{0};
};

TEST_F(IgnitionDbTest, IgnitionBytesAndSensors) {
  Start();
  struct Case {
    int64_t byte;
    const char* sensor1;
    const char* letter;
    int history_rows;  // after this report
  };
  // Bytes 0, 1 and 2 are stored as L, D and I. The history count stays at 1 for the second report,
  // whose first sensor is "A", and goes to 2 when the third brings "0": a report with "A" adds no
  // history row although it changes the ignition letter.
  const Case cases[] = {{0, "1", "L", 1}, {1, "A", "D", 1}, {2, "0", "I", 2}};
  for (const Case& c : cases) {
    TProcessarIgnicao::IgnitionReport report;
    report.NumeroSerie = "U2";
    report.StatusIgnicao = c.byte;
    report.DataHora = report.DataHoraGMT = platform::TDateTime(46000.5);
    report.StatusSensor = {c.sensor1, "b", "c", "d", "e", "f"};
    // This queues the report; the pass on the next line writes it. Running one pass per case keeps
    // three reports from being handled together.
    worker_->AtualizarStatusIgnicao(report);
    RunPass();
    SCOPED_TRACE(c.byte);
    // U2 starts with CONECTADO 'F', so the T at the end shows that an ignition report also marks
    // the unit as connected in the database.
    EXPECT_EQ(Text("SELECT STATUS_IGNICAO || CONECTADO FROM DISPOSITIVOS WHERE CODIGO = 2"),
              std::string(c.letter) + "T");
    EXPECT_EQ(
        Text("SELECT COUNT(*) FROM DISPOSITIVOS_STATUS_SENSOR_HIST WHERE CODIGODISPOSITIVO = 2"),
        std::to_string(c.history_rows));
    const auto statuses = TakeStatuses();
    // Exactly one status per report, which holds because the list was emptied in the previous
    // case.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].Ignicao, c.letter);
    // "A" leaves the cached sensors as they were: the first report's.
    EXPECT_EQ(statuses[0].StatusSensor1, c.byte == 2 ? "0" : "1");
    EXPECT_EQ(statuses[0].Conectado, "F");  // the database says 'T'; the cache is not changed
  }
}

TEST_F(IgnitionDbTest, ConnectionReportsKeepWhatTheyDoNotSay) {
  Start();
  TProcessarIgnicao::ConnectionReport same;
  same.NumeroSerie = "U1";
  same.Logado = true;
  same.VersaoFW = "fw9";
  worker_->SetarVeiculoLogado(same);  // already connected: nothing written
  RunPass();
  // The report's fw9 is dropped along with the rest, because a login of a unit already marked as
  // connected does not reach the table.
  EXPECT_EQ(Text("SELECT VERSAO_FW FROM DISPOSITIVOS WHERE CODIGO = 1"), "fw1");
  // A status is published even when nothing is written. Taking it here also empties the list for
  // the second half of the test.
  EXPECT_EQ(TakeStatuses().size(), 1u);

  // This report leaves versions and IMEI unset. The worker must keep the stored values for those
  // fields and not overwrite them with empty text.
  TProcessarIgnicao::ConnectionReport off;
  off.NumeroSerie = "U1";
  off.Logado = false;
  worker_->SetarVeiculoLogado(off);
  RunPass();
  EXPECT_EQ(Text("SELECT CONECTADO || '/' || VERSAO_FW || '/' || VERSAO_HW || '/' || IMEI FROM "
                 "DISPOSITIVOS WHERE CODIGO = 1"),
            "F/fw1/hw1/imei1");
  // The fixture gives U1 no last connection time, so a count of 1 proves that the disconnection
  // filled it without comparing a clock value.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM DISPOSITIVOS WHERE CODIGO = 1 AND DATAHORA_ULTIMACONEXAO IS "
                 "NOT NULL"),
            "1");
  const auto statuses = TakeStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Conectado, "F");
  EXPECT_EQ(statuses[0].CodigoAVL, 1);
}

TEST_F(IgnitionDbTest, KeyboardLoginWritesTheKeyboardNotOtherAccessories) {
  Start();
  // Each call waits for its own pass, so the second login meets the values that the first one has
  // stored.
  auto login = [&](const char* mac, const char* version) {
    TProcessarIgnicao::LoginReport report;
    report.NumeroSerie = "U1";
    report.Tecnologia = "10";
    report.Login.Versao_FW = version;
    report.Login.BT_MacAddress = mac;
    report.Login.Serial_Equipamento = "KB-1";
    report.Login.Pulsos = 5;
    worker_->LoginTeclado(report);
    RunPass();
  };
  // The spaces around both values test the trimming. U1 itself (1) and its keyboard (22) get the
  // version and address, while the reader (21) keeps its own although it was linked to the vehicle
  // before the keyboard.
  login(" 112233445566 ", " k2 ");
  EXPECT_EQ(Text("SELECT LIST(CODIGO || ':' || VERSAO_FW_KEY || ':' || MACADDRESS_BT, ',') FROM "
                 "(SELECT * FROM DISPOSITIVOS WHERE CODIGO IN (1, 21, 22) ORDER BY CODIGO)"),
            "1:k2:112233445566,21:reader:readermac,22:k2:112233445566");
  // The keyboard now has an address, and this login brings another one. The version moves on to
  // k3, but the stored address stays and the difference is recorded as a nonconformity.
  login("777777777777", "k3");
  EXPECT_EQ(
      Text("SELECT VERSAO_FW_KEY || ':' || MACADDRESS_BT FROM DISPOSITIVOS WHERE CODIGO = 22"),
      "k3:112233445566");
  // One row in total: the first login met a keyboard without an address and recorded none. The row
  // names the keyboard, 22, not the unit U1.
  EXPECT_EQ(Text("SELECT COUNT(*) || ':' || MAX(CODIGODISPOSITIVO) || ':' || "
                 "MAX(SERIAL_EQUIPAMENTO) || ':' || MAX(PULSOS) FROM DISPOSITIVOS_INCONFORMIDADES"),
            "1:22:KB-1:5");
  std::lock_guard lock(mutex_);
  // The callback receives the version as reported, so " k2 " keeps the spaces that the database
  // columns lost.
  EXPECT_EQ(keyboard_versions_, (std::vector<std::string>{"U1= k2 ", "U1=k3"}));
}

TEST_F(IgnitionDbTest, UbtLoginsOfANewSerialInOnePassMakeOneRow) {
  Start();
  // The three logins are queued without waiting in between, so a later one may be handled before
  // the row of an earlier one could be read back. They must still end as a single row holding the
  // last version, 1.1.
  for (const char* version : {"1.0", "1.1", "1.1"}) {
    TProcessarIgnicao::LoginReport report;
    report.NumeroSerie = "U1";
    report.Login.Versao_FW = version;
    report.Login.Serial_Equipamento = "UBT-7";
    worker_->LoginUBT(report);
  }
  // No device has this serial, so its login must add no row to the count below.
  TProcessarIgnicao::LoginReport stranger;
  stranger.NumeroSerie = "U99";
  worker_->LoginUBT(stranger);
  RunPass();
  EXPECT_EQ(
      Text("SELECT COUNT(*) || ':' || MAX(VERSAO) || ':' || MAX(SERIAL) FROM DISPOSITIVOS_UBT"),
      "1:1.1:UBT-7");
}

TEST_F(IgnitionDbTest, CalibrationMarksOnlyLiveUncalibratedUnits) {
  Start();
  RunPass();
  // U3 is calibrated already and U404 does not exist. Neither may cause a reload, and the full
  // pass that follows makes the count of 0 meaningful.
  for (const char* serial : {"U3", "U404"}) worker_->AtualizarFatorCalibragem(serial);
  RunPass();
  EXPECT_EQ(reloads_.load(), 0);

  worker_->AtualizarFatorCalibragem("U2");
  // The queries below run as soon as the reload is seen, so the worker has to commit its changes
  // before it calls reload_all.
  ASSERT_TRUE(WaitFor([&] { return reloads_.load() == 1; }));
  // Device 9 has the same serial but is marked as deleted, so it keeps F; an update by serial
  // alone would change both.
  EXPECT_EQ(Text("SELECT LIST(CODIGO || ':' || HODOMETROCALIBRADO, ',') FROM (SELECT * FROM "
                 "DISPOSITIVOS WHERE NUMERO_SERIE = 'U2' ORDER BY CODIGO)"),
            "2:T,9:F");
  // The factor goes from 7.5 back to 1. The cast keeps the check free of the column's decimal
  // format.
  EXPECT_EQ(Text("SELECT CAST(FATORCALIBRAGEM AS INTEGER) FROM VEICULOS_FATORCALIBRAGEM WHERE "
                 "CODIGOVEICULO = 2"),
            "1");
  // Calibration also opens an odometer row that starts from zero. COALESCE is needed because
  // joining a null column would turn the whole text into null.
  EXPECT_EQ(
      Text("SELECT CODIGODISPOSITIVO || ':' || HODOMETRO || ':' || PULSOS_ACUMULADOS || ':' || "
           "COALESCE(KM_ACUMULADO, 'null') FROM VEICULOS_HODOMETRO WHERE CODIGOVEICULO = 2"),
      "2:0:0:null");
}

}  // namespace
}  // namespace quorvel::devicedb
