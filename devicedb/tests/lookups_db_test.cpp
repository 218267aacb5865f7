// The main data module's look-ups and time-zone list on a fresh database.
#include <gtest/gtest.h>

#include <fstream>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/lookups/lookups.h"
#include "devicedb/frame/dm_principal.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;
using contracts::Tarnwell_Intf::ListaPontosLatLon;

// The seed rows go in once for the suite and its tests share them, so a test that updates one puts
// the old value back before it ends, as the REMOVIDO and GMT_DEFAULT updates do.
class LookupsDbTest : public testing::ProgramDatabaseTest {
 protected:
  LookupsDbTest() : ProgramDatabaseTest("qv_consultas") {}
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // Without a database there is nothing to seed, and Db() must not be asked to run the inserts.
    if (!HasDatabase()) return;
    // Rows that must be left out sit beside rows that must be found: device A002, company 3 and
    // zone 3 are marked APAGADO, and FORMAS_COORDENADAS and the commands of device 3 are inserted
    // against their intended order. Adding a row here can change the counts expected in several
    // tests.
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) VALUES (1, '00', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) VALUES (2, '01', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) VALUES (3, 'KB', 1, 'F')",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, 'A001', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, APAGADO) VALUES (2, 'A002', 1, 'T')",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (3, 'B001', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (4, 'A003', 2)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (5, 'A004', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (50, 'KB050', 3)",
             "INSERT INTO EMPRESAS (CODIGO, GMT_DEFAULT, USAR_GMT_OPERACAO) VALUES (1, -3, 'F')",
             "INSERT INTO EMPRESAS (CODIGO, GMT_DEFAULT, USAR_GMT_OPERACAO) VALUES (2, -2, 'T')",
             "INSERT INTO EMPRESAS (CODIGO, GMT_DEFAULT, USAR_GMT_OPERACAO, APAGADO) VALUES (3, -1, 'F', 'T')",
             "INSERT INTO FUSOS_HORARIOS (CODIGO, CODIGOEMPRESA, VALOR) VALUES (1, 1, -5)",
             "INSERT INTO FUSOS_HORARIOS (CODIGO, CODIGOEMPRESA, DATAHORA_INI, DATAHORA_FIM, VALOR, CODIGOFORMA) VALUES (2, 1, '2026-01-01 00:00', '2026-12-31 00:00', -4, 10)",
             "INSERT INTO FUSOS_HORARIOS (CODIGO, CODIGOEMPRESA, VALOR, APAGADO) VALUES (3, 1, -9, 'T')",
             "INSERT INTO FORMAS_COORDENADAS (CODIGOFORMA, SEQUENCIA, LATITUDE, LONGITUDE) VALUES (10, 2, 20, 21)",
             "INSERT INTO FORMAS_COORDENADAS (CODIGOFORMA, SEQUENCIA, LATITUDE, LONGITUDE) VALUES (10, 1, 10, 11)",
             "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA, HORARIOVERAO_SERVIDOR_INICIO, FUSOHORARIO_OFICIAL, FUSOHORARIO_VERAO) VALUES (1, 2, '2026-10-01 00:00', 3, 2)",
             "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA, HORARIOVERAO_SERVIDOR_INICIO, FUSOHORARIO_OFICIAL, FUSOHORARIO_VERAO) VALUES (2, 1, '2026-10-01 00:00', 3, 2)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (1, 1)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (2, 2)",
             // A001 in vehicle 100 (operation of company 2), A004 in vehicle 200 (company 1),
             // the terminal KB050 attached to A001.
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOAVLS) VALUES (1, 100, 1, 0)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOAVLS) VALUES (2, 200, 5, 0)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOAVLS) VALUES (3, 100, 50, 1)",
             "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES (1, 100, 1, 1)",
             "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES (2, 200, 5, 2)",
             // Commands: device 1 has a finished and an open one; device 2 one cancelled without
             // result; device 3 rows inserted out of code order.
             "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, RESULTADO, RESPOSTACOMANDO) VALUES (10, 1, 'F', 'ok', 'BEST')",
             "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, RESPOSTACOMANDO) VALUES (11, 1, 'P', 'BEST')",
             "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, RESPOSTACOMANDO) VALUES (20, 2, 'X', 'BEST')",
             "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, RESULTADO, RESPOSTACOMANDO) VALUES (31, 3, 'F', 'ok', 'BEST')",
             "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, RESPOSTACOMANDO) VALUES (30, 3, 'X', 'BEST')",
         })
      Db().Execute(sql);
  }

  // Each test gets its own look-up object, so the vehicle cache starts empty and counts such as
  // VehicleMacroCount() do not depend on the test order. The base set-up comes first because
  // connection_ is dereferenced here.
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    lookups_ = std::make_unique<MainLookups>(*connection_, connection_mutex_, log_);
  }
  void TearDown() override {
    // The look-ups were built on the base's connection and mutex, so they go before the base takes
    // its own state down.
    lookups_.reset();
    ProgramDatabaseTest::TearDown();
  }

  std::unique_ptr<MainLookups> lookups_;
};

// The answers are 0 for a command still open, 1 for a last command cancelled without result, and 2
// otherwise, which covers both a finished command and no command at all. Device 3 shows why the
// order matters: its row 31 was inserted before row 30, so insertion order would end on the "X" of
// 30 and give 1, while code order ends on the "F" of 31 and gives 2.
TEST_F(LookupsDbTest, StatusComandoBaixaOpenCommandsAndTheLastRowByCode) {
  struct Case {
    // With code 0 the question is about the device's commands of that type, not one command: for
    // device 1 it takes in both 10 and 11.
    int code, device;
    const char* type;
    int expected;
  } cases[] = {
      {0, 1, "BEST", 0},                      // "F" with result, then "P": still open
      {11, 1, "BEST", 0}, {0, 2, "BEST", 1},  // only "X" without result
      {0, 2, "BAL", 2},                       // no row
      {0, 3, "BEST", 2},  // rows in code order: 30 "X" without result, 31 "F" with result
      {31, 3, "BEST", 2}, {0, 9, "BEST", 2},
  };
  for (const Case& c : cases) {
    // Names the failing case as code/device/type, since the expectation itself sits in a loop.
    SCOPED_TRACE(::testing::Message() << c.code << "/" << c.device << "/" << c.type);
    EXPECT_EQ(lookups_->StatusComandoBaixa(c.code, c.device, c.type), c.expected);
  }
}

TEST_F(LookupsDbTest, ListaNumeroSerieAVLTakesActiveTrackingUnitsOfTheType) {
  auto list = lookups_->ListaNumeroSerieAVL("00");
  // The comparison below is by position, so sorting keeps the test independent of the order the
  // query returns.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"A001", "A004"}));
  // A003 has no row in VEICULOS_DISPOSITIVOS and is still listed, so a link to a vehicle is not
  // what decides; the type identifier asked for is what separates it from A001 and A004.
  EXPECT_EQ(lookups_->ListaNumeroSerieAVL("01"), std::vector<std::string>{"A003"});
  EXPECT_TRUE(lookups_->ListaNumeroSerieAVL("ZZ").empty());
  // Shares its transaction with the status look-up.
  EXPECT_EQ(lookups_->StatusComandoBaixa(0, 2, "BEST"), 1);
}

TEST_F(LookupsDbTest, BuscaVeiculoMacroFindsTheTerminalVehicleAndCachesOnlyHits) {
  // The search starts at the tracking unit and ends at the terminal attached to it: A001 is device
  // 1, link 3 has CODIGOAVLS 1 and leads to device 50 in vehicle 100, and the control group row of
  // that vehicle gives operation 1. The result therefore mixes the unit's serial number with the
  // terminal's code and type.
  const TMacros_Veiculo v = lookups_->BuscaVeiculoMacro("A001");
  EXPECT_EQ(v.NumeroSerie, "A001");
  EXPECT_EQ(v.CodigoDispositivo, 50);
  EXPECT_EQ(v.CodigoVeiculo, 100);
  EXPECT_EQ(v.CodigoOperacao, 1);
  EXPECT_EQ(v.IdentificadorDispositivo, "KB");
  // No link names device 5 in CODIGOAVLS, so A004 has no terminal and the answer is an empty
  // record. The count below stays at 1 because that miss is not kept.
  EXPECT_TRUE(contracts::SameContent(lookups_->BuscaVeiculoMacro("A004"), TMacros_Veiculo{}));
  EXPECT_EQ(lookups_->VehicleMacroCount(), 1u);

  // Removing the terminal's link in the table alone must not change the answer; the next call
  // shows the cached record and the one after ClearVehicleMacros() shows the table again.
  Db().Execute("UPDATE VEICULOS_DISPOSITIVOS SET REMOVIDO = 'T' WHERE CODIGO = 3");
  EXPECT_TRUE(
      contracts::SameContent(lookups_->BuscaVeiculoMacro("A001"), v));  // served from the cache
  lookups_->ClearVehicleMacros();
  EXPECT_TRUE(contracts::SameContent(lookups_->BuscaVeiculoMacro("A001"), TMacros_Veiculo{}));
  // Other tests of the suite read the same link, so it is put back.
  Db().Execute("UPDATE VEICULOS_DISPOSITIVOS SET REMOVIDO = 'F' WHERE CODIGO = 3");
}

// Each look-up swallows the connection failure and returns its usual empty answer. For the status
// that is 2, the same value as for a device without commands, so a caller cannot tell the two
// apart from the result.
TEST_F(LookupsDbTest, ALookUpWithoutADatabaseLogsAndGivesItsDefault) {
  fb::ConnectionSettings s = Db().Settings();
  // The suffix names a database that does not exist, so the failure comes from opening the
  // connection and not from a query.
  s.database_name += ".ausente";
  fb::Database missing(s);
  std::mutex m;
  MainLookups c(missing, m, log_);
  EXPECT_EQ(c.StatusComandoBaixa(0, 1, "BEST"), 2);
  EXPECT_TRUE(c.ListaNumeroSerieAVL("00").empty());
  EXPECT_TRUE(contracts::SameContent(c.BuscaVeiculoMacro("A001"), TMacros_Veiculo{}));
}

TEST_F(LookupsDbTest, TimeZoneListOfCompaniesMapsAndVehicles) {
  // The module finds its database through this file in the program folder, so it is written before
  // DataModuleCreate(). The stream is a temporary and closes the file at the end of the statement.
  std::ofstream(ProgramPath() / "corvane.con") << Db().ConnectionText();
  testing::RecordingBroker broker;
  platform::MainLoop loop(platform::RealClock());
  MainDependencies deps;
  deps.broker = &broker;
  // One recording broker plays both the broker and its starter, so the test can set `started` and
  // read the sent messages in one place.
  deps.broker_starter = &broker;
  deps.loop = &loop;
  deps.program_folder = ProgramPath();
  // Pauses return at once, so the test does not wait for them.
  deps.pause = [](platform::Milliseconds) {};
  {
    // The module is given pointers to the broker and the loop, which are declared outside this
    // block and so outlive it.
    TdmPrincipal dm(std::move(deps));
    dm.DataModuleCreate();
    ASSERT_TRUE(dm.DatabaseConnected());
    const TGMT gmt = dm.getListaHorarioGMT();

    ASSERT_EQ(gmt.ListaEmpresas->Count(), 1);  // company 2 uses its operations' settings, 3 is deleted
    const TEmpresaFusoHorario& e = gmt.ListaEmpresas.Get()[0];
    EXPECT_EQ(e.Codigo, 1);
    EXPECT_EQ(e.FusoDefault, -3);
    // Company 1 has three zone rows; the one worth -9 is marked APAGADO and is left out.
    ASSERT_EQ(e.Fusos->Count(), 2);
    EXPECT_EQ(e.Fusos.Get()[0].Fuso, -4);  // dated zones first, undated last
    EXPECT_EQ(e.Fusos.Get()[0].DataHoraInicio.ToParts().year, 2026);
    const ListaPontosLatLon& points = e.Fusos.Get()[0].ListaPontos.Get();
    ASSERT_EQ(points.Count(), 2);
    // The points follow SEQUENCIA: (20, 21) was inserted first but has sequence 2, so (10, 11)
    // comes before it.
    EXPECT_EQ(std::pair(points[0].Latitude, points[0].Longitude), std::pair(10, 11));
    EXPECT_EQ(std::pair(points[1].Latitude, points[1].Longitude), std::pair(20, 21));
    EXPECT_EQ(e.Fusos.Get()[1].Fuso, -5);
    // Null dates in the table come out as default TDateTime values, which is how an undated zone
    // is recognised here.
    EXPECT_EQ(e.Fusos.Get()[1].DataHoraInicio, platform::TDateTime());
    EXPECT_EQ(e.Fusos.Get()[1].DataHoraFim, platform::TDateTime());

    // There are three links but two entries: the terminal KB050 shares vehicle 100 with A001 and
    // gets no entry of its own.
    ASSERT_EQ(gmt.ListaVeiculos->Count(), 2);
    const TVeiculoFusoHorario& a = gmt.ListaVeiculos.Get()[0];
    EXPECT_EQ(a.NumeroSerie, "A001");
    EXPECT_TRUE(a.UsarGMTOperacao);
    // The operation stores its offsets without sign and the list gives them negated: 3 becomes -3
    // and 2 becomes -2.
    EXPECT_EQ(a.FusoHorarioOficial, -3);
    EXPECT_EQ(a.FusoHorarioVerao, -2);
    EXPECT_EQ(a.HorarioVeraoInicioAVL.ToParts().month, 10);
    const TVeiculoFusoHorario& b = gmt.ListaVeiculos.Get()[1];
    EXPECT_EQ(b.NumeroSerie, "A004");
    // Operation 2 has the same offsets and start date as operation 1, but its company has
    // USAR_GMT_OPERACAO 'F', so none of them is copied and the fields keep their defaults.
    EXPECT_FALSE(b.UsarGMTOperacao);
    EXPECT_EQ(b.FusoHorarioOficial, 0);
    EXPECT_EQ(b.HorarioVeraoInicioAVL, platform::TDateTime());

    // The supervisor asks the technology servers to fetch the list once per load.
    auto requests = [&] {
      // Collects from the whole history of the broker, so a request repeated by a later tick would
      // lengthen the list.
      std::vector<std::string> topics;
      for (const auto& e : broker.Messages())
        if (e.function == "PedirListaHorarioGMT") topics.push_back(e.topic);
      return topics;
    };
    dm.tmrLigaServidorTimer();  // the manager is not running yet: due, but not sent
    EXPECT_TRUE(requests().empty());
    broker.started = true;  // still due: sent on the first tick that finds the manager running
    dm.tmrLigaServidorTimer();
    // The second tick with the manager running must add nothing: the comparison below expects one
    // request for each topic, in the order of kTechnologyTopics.
    dm.tmrLigaServidorTimer();
    const std::vector<std::string> seven(kTechnologyTopics.begin(), kTechnologyTopics.end());
    EXPECT_EQ(requests(), seven);
    broker.started = false;

    // Cached: a change shows only after a reload request.
    Db().Execute("UPDATE EMPRESAS SET GMT_DEFAULT = -1 WHERE CODIGO = 1");
    EXPECT_TRUE(contracts::SameContent(dm.getListaHorarioGMT(), gmt));
    // The call just drops the claim that the list is current; the new value is read by the next
    // getListaHorarioGMT().
    dm.RecarregarListas();
    EXPECT_EQ(dm.getListaHorarioGMT().ListaEmpresas.Get()[0].FusoDefault, -1);
    // From here the table says -3 while the module still holds -1, so the last check can tell the
    // kept list from a fresh load.
    Db().Execute("UPDATE EMPRESAS SET GMT_DEFAULT = -3 WHERE CODIGO = 1");

    // A failed load keeps answering with the last good list.
    dm.RecarregarListas();
    dm.MainDatabase().Disconnect();
    // Without reconnection, and with a database name that does not exist, the load asked for above
    // has no way to succeed.
    dm.MainDatabase().SetAutoReconnect(false);
    dm.MainDatabase().Settings().database_name += ".ausente";
    EXPECT_EQ(dm.getListaHorarioGMT().ListaEmpresas.Get()[0].FusoDefault, -1);
    dm.DataModuleDestroy();
  }
}

}  // namespace
}  // namespace quorvel::devicedb
