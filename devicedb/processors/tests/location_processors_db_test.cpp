// The real-time, location and odometer calibration processors on a fresh database.
#include <gtest/gtest.h>

#include <mutex>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/location_processors.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using test::RunOnePass;
using test::WaitFor;
using test::WaitForFirstPass;
using TStatusComando = LocationServices::TStatusComando;

// The location and calibration workers reach the real-time worker through a service callback, so a
// test decides by the moment of StartRealTime whether they can find a unit.
class LocationDbTest : public test::ProcessorDbTest {
 protected:
  LocationDbTest() : ProcessorDbTest("qv_locations") {}
  static void SetUpTestSuite() {
    // The tests lean on gaps in these rows: customer C-7 has a null latitude and a zero longitude,
    // the reference with the same key has both coordinates, and vehicle 1 has a last position
    // while vehicle 2 has none.
    SetUpWithRows({
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO EMPRESAS (CODIGO) VALUES (5)",
        "INSERT INTO VEICULOS (CODIGO, CODIGOEMPRESA) VALUES (1, 5)",
        "INSERT INTO VEICULOS (CODIGO, CODIGOEMPRESA) VALUES (2, 5)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, "
        "'U1', 1)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (2, "
        "'U2', 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
        "(1, 1, 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
        "(2, 2, 2)",
        // U3 has no history row: the real-time list leaves it out.
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (3, "
        "'U3', 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
        "(3, 2, 3)",
        "INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, ULTIMO_PACOTE_PERIODICO, "
        "DATAHORA_ULTIMO_HISTORICO) VALUES (1, 77, '2026-03-02 08:00:00')",
        "INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO) VALUES (2)",
        "INSERT INTO CLIENTES (CODIGO, CHAVEESTRANGEIRA, CODIGOEMPRESA, LATITUDE, LONGITUDE) "
        "VALUES (1, 'C-7', 5, NULL, 0)",
        "INSERT INTO REFERENCIAS (CODIGO, CHAVEESTRANGEIRA, CODIGOEMPRESA, LATITUDE, "
        "LONGITUDE) VALUES (1, 'C-7', 5, 11, 12)",
        "INSERT INTO VEICULO_ULTIMA_POSICAO (CODIGOVEICULO, CODIGODISPOSITIVO, LATITUDE, "
        "LONGITUDE) VALUES (1, 1, -23, -46)",
    });
  }

  // The two workers that can ask for real_time_ are released before it, so neither calls into it
  // while it goes away. The database is torn down last.
  void TearDown() override {
    calibration_.reset();
    location_.reset();
    real_time_.reset();
    ProgramDatabaseTest::TearDown();
  }

  LocationServices Services() {
    LocationServices services;
    services.real_time_status = [this](const TStatusComando& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
      return true;
    };
    // The pointer is read at the time of the call, not when the services are built. A worker
    // created before StartRealTime therefore finds the real-time worker later, which the
    // calibration test needs.
    services.real_time = [this] {
      std::lock_guard lock(mutex_);
      return real_time_;
    };
    return services;
  }
  void StartRealTime() {
    auto worker = TProcessar::Create<TProcessarDadosTempoReal>(Environment(), 0, Services());
    // Waits until U1 is in the worker's list before real_time_ is set, so the other workers do not
    // meet a list still being loaded. The lock is taken after the wait, because the worker's
    // callbacks need it too.
    ASSERT_TRUE(WaitFor([&] { return worker->BuscarVeiculo("U1").has_value(); }));
    std::lock_guard lock(mutex_);
    real_time_ = worker;
  }

  std::mutex mutex_;
  std::vector<TStatusComando> statuses_;
  std::shared_ptr<TProcessarDadosTempoReal> real_time_;
  std::shared_ptr<TProcessarLocalizacao> location_;
  std::shared_ptr<TProcessarCalibrarHodometro> calibration_;
};

TEST_F(LocationDbTest, RealTimePositionsBecomeStatusesOfKnownUnits) {
  StartRealTime();
  // The packet number comes from the history row: 77 for U1, and -1 for U2, whose row leaves the
  // column null.
  EXPECT_EQ(real_time_->BuscarVeiculo("U1")->IDPacote, 77);
  EXPECT_NE(real_time_->BuscarVeiculo("U1")->DataHoraBaixaHistorico.Value(), 0);
  EXPECT_EQ(real_time_->BuscarVeiculo("U2")->IDPacote, -1);
  EXPECT_FALSE(real_time_->BuscarVeiculo("U3"));
  // U9 is unknown and U3 is missing from the list, so neither may produce a status. The known unit
  // is queued last.
  for (const char* serial : {"U9", "U3", "U1"}) {
    TProcessarDadosTempoReal::Report report;
    report.NumeroSerie = serial;
    report.Posicao.Latitude = -2300;
    report.Posicao.Longitude = -4600;
    report.Posicao.Velocidade = 80;
    report.Posicao.SinalGPS = 7;
    report.Posicao.SinalCelular = 9;
    real_time_->InformarDadosTempoReal(report);
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex_);
    return !statuses_.empty();
  }));
  // One more whole pass gives a wrongly accepted report the chance to show up before the statuses
  // are counted.
  ASSERT_TRUE(RunOnePass(*real_time_));
  // Held to the end of the test, as point refers into statuses_. It is taken after the pass, since
  // the status callback waits for the same mutex.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(statuses_.size(), 1u);
  EXPECT_EQ(statuses_[0].NumeroSerie, "U1");
  EXPECT_EQ(statuses_[0].CodigoDispositivo, 1);
  ASSERT_EQ(statuses_[0].ListaPontos.Get().Count(), 1);
  const auto& point = statuses_[0].ListaPontos.Get()[0];
  EXPECT_EQ(point.Latitude, -2300);
  EXPECT_EQ(point.Velocidade, 80);
  EXPECT_EQ(point.SinalGPS, 7);
  // The report carried a cell signal of 9, but the published point has 0, while the GPS signal 7
  // passes through.
  EXPECT_EQ(point.SinalCelular, 0);
}

TEST_F(LocationDbTest, LocationsFillOnlyMissingCoordinates) {
  StartRealTime();
  location_ = TProcessar::Create<TProcessarLocalizacao>(Environment(), 0, Services());
  // Two locations for the same customer, 100/101 and then 200/201. Waiting for each row in
  // LOCALIZACAO makes certain that the first is the one that fills the customer.
  for (int latitude : {100, 200}) {
    TProcessarLocalizacao::Location location;
    location.NumeroSerie = "U1";
    location.CodigoCliente = "c-7";
    location.Descricao = "doca";
    location.Posicao.Latitude = latitude;
    location.Posicao.Longitude = latitude + 1;
    location_->CadastrarLocalizacao(location);
    ASSERT_TRUE(WaitFor(
        [&] { return Text("SELECT COUNT(*) FROM LOCALIZACAO") == (latitude == 100 ? "1" : "2"); }));
  }
  // Both locations are kept as rows. The customer code "c-7" and the text "doca" come out in
  // capitals, and the company and device codes are derived from the serial.
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT LATITUDE || ':' || CODIGOSISTEMA || ':' || "
                 "DESCRICAO || ':' || CODIGOEMPRESA || ':' || CODIGODISPOSITIVO AS R FROM "
                 "LOCALIZACAO ORDER BY LATITUDE)"),
            "100:C-7:DOCA:5:1,200:C-7:DOCA:5:1");
  // Null and 0 both count as missing, so the first location sets the pair to 100:101 and the
  // routing latitude to 100. The second finds them filled and changes nothing.
  EXPECT_EQ(
      Text("SELECT LATITUDE || ':' || LONGITUDE || ':' || LATITUDE_ROTERIZACAO FROM CLIENTES"),
      "100:101:100");
  // The reference shares the key C-7 but had coordinates from the start, so it keeps them.
  EXPECT_EQ(Text("SELECT LATITUDE || ':' || LONGITUDE FROM REFERENCIAS"), "11:12");
}

TEST_F(LocationDbTest, CalibrationPoints) {
  // Created before the real-time worker on purpose: at this point the service returns a null
  // pointer.
  calibration_ = TProcessar::Create<TProcessarCalibrarHodometro>(Environment(), 0, Services());
  // Without the real-time processor nothing is found.
  calibration_->CalibrarHodometro(std::make_unique<TInfoHodometro>("U1", platform::TDateTime(46000),
                                                                   1, 2, 5000, 100, "00", "10"));
  // Once the first pass has ended, a pass started by a later signal has seen the item.
  ASSERT_TRUE(WaitForFirstPass(*calibration_));
  ASSERT_TRUE(RunOnePass(*calibration_));
  // The item was dropped, not kept for later. If it had been kept, the total further down would be
  // 4 instead of 3.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM VEICULOS_HODOMETRO"), "0");

  StartRealTime();
  calibration_->CalibrarHodometro(std::make_unique<TInfoHodometro>("U1", platform::TDateTime(46000),
                                                                   1, 2, 5000, 100, "00", "10"));
  // Three reports of the second kind, two for U1 with different equipment codes and one for U2.
  // The two for U1 give the rows of type A and C.
  for (const auto& [serial, equipment] :
       {std::pair{"U1", "00"}, std::pair{"U1", "01"}, std::pair{"U2", "00"}}) {
    TInfoCalibracaoHodometro item;
    item.NumeroSerie = serial;
    item.Equipamento = equipment;
    item.Hodometro = 1234567;
    item.Horimetro = 42;
    calibration_->CalibracaoHodometro(item);
  }
  // Three rows: one from the item sent again and two from U1's calibrations. The extra pass after
  // it leaves time for an unwanted row of U2 to appear.
  ASSERT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM VEICULOS_HODOMETRO") == "3"; }));
  ASSERT_TRUE(RunOnePass(*calibration_));
  // A null TIPO tells this kind of row from the others. Its latitude, 1, is the item's own, not
  // the vehicle's last position.
  EXPECT_EQ(Text("SELECT HODOMETRO || ':' || PULSOS_ACUMULADOS || ':' || LATITUDE FROM "
                 "VEICULOS_HODOMETRO WHERE TIPO IS NULL"),
            "100:5000:1");
  // U2 has no last position: no row.
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT CODIGOVEICULO || ':' || HODOMETRO || ':' || "
                 "HODOMETRO_SOBRA || ':' || HORIMETRO || ':' || TIPO || ':' || LATITUDE AS R FROM "
                 "VEICULOS_HODOMETRO WHERE TIPO IS NOT NULL ORDER BY TIPO)"),
            "1:1234:567:42:A:-23,1:1234:567:42:C:-23");
}

}  // namespace
}  // namespace quorvel::devicedb
