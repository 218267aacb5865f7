// The version-2 alarm writer's commit points in a long packet, and what a commit that fails after
// one of them leaves stored.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/tests/commit_points_test_support.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "devicedb/writers/processar_alarmes_v2.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb {
namespace {

using contracts::Tarnwell_Intf::TEventosRecebidosV2;
using test::WaitFor;

class AlarmWriterV2CommitPointsDbTest : public testing::ProgramDatabaseTest {
 protected:
  AlarmWriterV2CommitPointsDbTest() : ProgramDatabaseTest("qv_alarmes_v2_commits") {}

  // Devices MIL, FALHA and NUNCA (codes 1 to 3), each in its own vehicle, last stored serial 0.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    test::CreateCommitPointRecorder(Db());
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) VALUES (1, '00', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) VALUES (1, 1, '$51')",
             "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
         })
      Db().Execute(sql);
    int n = 0;
    for (const char* serial : {"MIL", "FALHA", "NUNCA"}) {
      ++n;
      Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, HODOMETROCALIBRADO) VALUES ({}, '{}', 1, 'T')", n, serial));
      Db().Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES ({0}, 1)", n));
      Db().Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES ({0}, {0}, {0})", n));
      Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) VALUES ({0}, 0)", n));
    }
  }

  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  std::string Text(const std::string& sql) {
    std::lock_guard lock(connection_mutex_);
    auto transaction = common::CriarConexao("Consulta", connection_.get());
    transaction->Start();
    platform::firebird::DataSet query(nullptr, transaction.get(), sql);
    query.Open();
    std::string value = query.Eof() ? "<none>" : query.Fields(0).AsString();
    query.Close();
    transaction->Commit();
    return value;
  }

  std::shared_ptr<TProcessarAlarmes_V2> worker_;
};

TEST_F(AlarmWriterV2CommitPointsDbTest, LongPacketsCommitEveryFiveHundredEvents) {
  struct Case {
    const char* serial;
    int events;
    std::vector<int> points;  // rows of the serial at each commit; negative: refused
    const char* stored;       // rows stored / the device's last stored packet
    bool flag;
  };
  const Case cases[] = {
      // After the events with index 500 and 1000, then at the end of the packet.
      {"MIL", 1001, {501, 1001, 1001}, "1001/1001", true},
      // The second commit point fails: the first 501 events and their counters stay, and the
      // rest of the packet is dropped; the next packet is a gap and asks for them again.
      {"FALHA", 1001, {501, -1001}, "501/501", true},
      // Nothing committed, nothing announced.
      {"NUNCA", 3, {-3}, "0/0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    std::atomic<int> new_alarms{0};
    WorkerEnvironment environment;
    environment.main_log = &log_;
    environment.make_database = [] {
      return std::make_unique<platform::firebird::Database>(Db().Settings());
    };
    AlarmWriterServices services;
    services.new_alarms = [&new_alarms] { ++new_alarms; };
    worker_ = TProcessar::Create<TProcessarAlarmes_V2>(environment, 0, services);

    TEventosRecebidosV2 packet;
    packet.NumeroSerie = c.serial;
    packet.Tecnologia = "10";
    packet.IdentificadorDispositivo = "00";
    for (int i = 1; i <= c.events; ++i) {
      auto& event = packet.GetAlarmes().Add();
      event.Serial_Sincronizacao = i;
      event.Evento = 9;
      event.Velocidade = i;
      event.DataHora = event.DataHoraGMT = platform::TDateTime(46000.5);
    }
    worker_->InserirComandoAlarmeV2(std::move(packet));
    ASSERT_TRUE(WaitFor([&] {
      return worker_->PendingPackets() == 0 &&
             Text(fmt::format("SELECT COUNT(*) FROM COMMIT_POINTS WHERE SERIE = '{}'", c.serial)) ==
                 std::to_string(c.points.size());
    }));
    // The pass is over once its statements are closed: stop the worker to be sure.
    worker_.reset();

    {
      // A later pass of the writer (a reload after the failure) may commit again on the same
      // connection before the worker stops: only the packet's own commit points are compared.
      std::lock_guard lock(connection_mutex_);
      auto points = test::CommitPoints(*connection_, c.serial);
      ASSERT_GE(points.size(), c.points.size());
      points.resize(c.points.size());
      EXPECT_EQ(points, c.points);
    }
    EXPECT_EQ(Text(fmt::format("SELECT (SELECT COUNT(DISTINCT VELOCIDADE) FROM ALARMES_TEMPOREAL"
                               " WHERE NUMERO_SERIE = '{0}') || '/' || I.ULTIMO_PACOTE_ALARME"
                               " FROM DISPOSITIVOS_INFO_ALARMES I JOIN DISPOSITIVOS D"
                               " ON D.CODIGO = I.CODIGODISPOSITIVO WHERE D.NUMERO_SERIE = '{0}'",
                               c.serial)),
              c.stored);
    EXPECT_EQ(new_alarms > 0, c.flag);
  }
}

}  // namespace
}  // namespace quorvel::devicedb
