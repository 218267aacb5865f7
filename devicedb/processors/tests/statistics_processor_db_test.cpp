// The telemetry statistics processor on a fresh database: stored rows, the packet check and the
// downloads it asks for, operations, the production record and long downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/statistics_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"
#include "testing/fake_clock.h"

namespace quorvel::devicedb {
namespace {

using test::RunOnePass;
using test::WaitFor;
using test::WaitForFirstPass;
using TEstatisticoAVLS = TProcessarEstatistico::TEstatisticoAVLS;
using ListaEstatisticosAVLS = TProcessarEstatistico::ListaEstatisticosAVLS;

platform::TDateTime At(int day, int hour, int minute = 0, int second = 0) {
  return platform::TDateTime::FromParts({2026, 5, day, hour, minute, second, 0});
}

class StatisticsDbTest : public test::ProcessorDbTest {
 protected:
  StatisticsDbTest() : ProcessorDbTest("qv_statistics") {}
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
             "VALUES (1, '00', 1, 'T')",
             "INSERT INTO EMPRESAS (CODIGO, APELIDO) VALUES (5, 'PLAIN')",
             "INSERT INTO EMPRESAS (CODIGO, APELIDO, UTILIZA_OPERACAO_TEMPOREAL) VALUES (6, 'RT', "
             "'T')",
             "INSERT INTO EMPRESAS (CODIGO, APELIDO) VALUES (7, 'BRISKO')",
             "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (1, 5)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (30, 1)",
             "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
             "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
             "VALUES (1, 1, '$51')",
         })
      Db().Execute(sql);
    // Unit n: vehicle n, device n, serial Un; every unit reports odometers in metres.
    struct Unit {
      int n, company;
      const char* firmware;
      const char* last_packet;
      const char* real_time;
    };
    for (const Unit& u :
         {Unit{1, 5, "h80", "41", "F"}, Unit{2, 6, "h80", "NULL", "T"}, Unit{3, 5, "h80", "7", "F"},
          Unit{4, 7, "h70", "NULL", "F"}, Unit{5, 5, "h70", "NULL", "F"},
          Unit{6, 5, "h80", "3", "F"}, Unit{7, 5, "h80", "NULL", "F"},
          // Units 8 to 11 report side by side.
          Unit{8, 5, "h70", "NULL", "F"}, Unit{9, 5, "h70", "NULL", "F"},
          Unit{10, 5, "h70", "NULL", "F"}, Unit{11, 5, "h70", "NULL", "F"},
          // Unit 12 has no control-group row and unit 13 a deleted configuration group:
          // neither is served.
          Unit{12, 5, "h80", "NULL", "F"}, Unit{13, 5, "h80", "NULL", "F"}}) {
      Db().Execute(
          fmt::format("INSERT INTO VEICULOS (CODIGO, CODIGOEMPRESA, IDENTIFICADOR, "
                      "CHAVE_ESTRANGEIRA, UTILIZA_OPERACAO_TEMPOREAL, CODIGO_GRUPO_CG) VALUES "
                      "({0}, {1}, 'CAR-{0}', 'EXT-{0}', '{2}', {3})",
                      u.n, u.company, u.real_time, u.n == 13 ? 2 : 1));
      if (u.n != 5 && u.n != 12)
        Db().Execute(
            fmt::format("INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, "
                        "CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES ({0}, {1}, {1}, 30)",
                        100 + u.n, u.n));
      Db().Execute(
          fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, "
                      "CODIGOTIPODISPOSITIVO, VERSAO_FW, HODOMETROCALIBRADO) VALUES ({0}, "
                      "'U{0}', 1, '{1}', 'T')",
                      u.n, u.firmware));
      Db().Execute(
          fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                      "CODIGODISPOSITIVO) VALUES ({0}, {0}, {0})",
                      u.n));
      Db().Execute(
          fmt::format("INSERT INTO DISPOSITIVOS_INFO_ESTATISTICOS (CODIGODISPOSITIVO, "
                      "ULTIMO_PACOTE_ESTATISTICO, DATAHORA_ULTPACOTE_ESTATISTICO, "
                      "ULTIMO_HODOMETRO, ULTIMO_HODOMETRO_SOBRA) VALUES ({0}, {1}, NULL, "
                      "1500, 900)",
                      u.n, u.last_packet));
    }
    Db().Execute("INSERT INTO CG_GERAL (CODIGO, APAGADO) VALUES (2, 'T')");
    // Unit 7 has never had an info row.
    Db().Execute("DELETE FROM DISPOSITIVOS_INFO_ESTATISTICOS WHERE CODIGODISPOSITIVO = 7");
    // Unit 5 runs primary operation 30 since noon of the 14th; before that its history.
    for (const char* sql : {
             "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOOPERACOES, CODIGOOPERACAOPRIMARIA, DATAHORA_INI_OPERACAOPRIMARIA) VALUES (1, "
             "5, "
             "5, 30, 30, '2026-05-14 12:00:00')",
             "INSERT INTO GRUPOSCONTROLE_VEICULOS_HIST_OP (CODIGO, CODIGOVEICULO, CODIGOOPERACAO, "
             "DATAHORA_INI, DATAHORA_FIM) VALUES (1, 5, 21, '2026-05-14 06:00:00', "
             "'2026-05-14 12:00:00')",
         })
      Db().Execute(sql);
  }

  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  void Start(platform::Clock* clock = nullptr) {
    WorkerEnvironment environment = Environment();
    if (clock) environment.clock = clock;
    ProcessorServices services;
    services.command = [this](const TEnvioComandos& command) {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      return true;
    };
    worker_ = TProcessar::Create<TProcessarEstatistico>(std::move(environment), 0, services);
    ASSERT_TRUE(WaitForFirstPass(*worker_));
  }
  // Runs one whole cycle that starts after everything queued so far.
  void Cycle() { ASSERT_TRUE(RunOnePass(*worker_)); }
  void Send(const char* serial, const ListaEstatisticosAVLS& records, bool download = false) {
    worker_->InformarDadosEstatisticos(records, serial, "00", "10", download);
    Cycle();
  }
  std::vector<TEnvioComandos> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  testing::FakeClock clock_;  // outlives the worker, which TearDown ends
  std::mutex mutex_;
  std::vector<TEnvioComandos> commands_;
  std::shared_ptr<TProcessarEstatistico> worker_;
};

TEstatisticoAVLS& Add(ListaEstatisticosAVLS& list, int id, platform::TDateTime when,
                      int64_t metres = 1501000) {
  TEstatisticoAVLS& record = list.Add();
  record.IDPacote = id;
  record.DataHora = when;
  record.DataHoraGMT = when;
  record.HodometroAcumulado = metres;
  record.Intervalo = 1;
  record.Versao = 3;
  return record;
}

TEST_F(StatisticsDbTest, StoresRecordsEventsAndBandsInSequence) {
  Start();
  ListaEstatisticosAVLS packet;
  TEstatisticoAVLS& first = Add(packet, 42, At(14, 10), 1500700);  // the odometer went back
  first.TempoFaixaVelocidade.Get().TempoFaixaVelocidade3 = 12;
  auto& event = first.Eventos.Get().Add();
  event.Identificador = 9;
  event.Quantidade = 0;
  event.Tempo = 5;
  auto& empty = first.Eventos.Get().Add();
  empty.Identificador = 10;
  first.ConsumoAbsoluto = 70;
  TEstatisticoAVLS& second = Add(packet, 43, At(14, 11), 1502100);
  second.ConsumoAbsoluto = 95;
  Send("U1", packet);

  // Two consecutive keys ending at the generator's value.
  EXPECT_EQ(Text("SELECT (MAX(CODIGO) - MIN(CODIGO)) || ':' || (GEN_ID(GEN_ESTATISTICOS_AVLS, 0) - "
                 "MAX(CODIGO)) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 1"),
            "1:0");
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT HODOMETRO || ':' || "
                 "HODOMETRO_SOBRA || ':' || HODOMETRO_PARCIAL || ':' || HODOMETRO_PARCIAL_SOBRA || "
                 "':' || CONSUMO_PARCIAL || ':' || COALESCE(CAST(TIPO AS VARCHAR(9)), '-') || "
                 "':' || COALESCE(CAST(INTERVALO AS VARCHAR(9)), '-') AS R FROM ESTATISTICOS_AVLS "
                 "WHERE CODIGOVEICULO = 1 "
                 "ORDER BY CODIGO)"),
            "1500:700:0:-200:70:0:-,1502:100:1:400:25:0:-");
  EXPECT_EQ(Text("SELECT CAST(I.QUANTIDADE_EXCEDIDA AS INTEGER) || ':' || EA.HODOMETRO_SOBRA FROM "
                 "INCONFORMIDADES_EQUIPAMENTOS I JOIN ESTATISTICOS_AVLS EA ON EA.CODIGO = "
                 "I.CODIGO_ESTATISTICOS_AVLS WHERE I.CODIGO_VEICULO = 1"),
            "-200:700");
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT E.IDENTIFICADOR_EVENTO || ':' || "
                 "COALESCE(CAST(E.QUANTIDADE AS VARCHAR(9)), 'null') || ':' || E.TEMPO AS R FROM "
                 "ESTATISTICOS_AVLS_EVENTOS E JOIN ESTATISTICOS_AVLS EA ON EA.CODIGO = "
                 "E.CODIGO_ESTATISTICOS_AVLS WHERE EA.CODIGOVEICULO = 1)"),
            "9:null:5");
  EXPECT_EQ(Text("SELECT COALESCE(CAST(FAIXAVELOCIDADE1 AS VARCHAR(9)), 'null') || ':' || "
                 "FAIXAVELOCIDADE3 || ':' || COALESCE(CAST(FAIXAVELOCIDADE6 AS VARCHAR(9)), "
                 "'null') FROM ESTATISTICOS_AVLS_FAIXAVEL"),
            "null:12:null");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS_FAIXAGIRO"), "0");
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_ESTATISTICO || ':' || ULTIMO_HODOMETRO || ':' || "
                 "ULTIMO_HODOMETRO_SOBRA || ':' || ULTIMO_CONSUMO_ABSOLUTO FROM "
                 "DISPOSITIVOS_INFO_ESTATISTICOS WHERE CODIGODISPOSITIVO = 1"),
            "43:1502:100:95");
  EXPECT_TRUE(Commands().empty());

  // 45 after 43 is a gap: nothing stored, a download from the start; 46 that follows is
  // refused too until the download answers.
  ListaEstatisticosAVLS gap;
  Add(gap, 45, At(14, 13));
  Send("U1", gap);
  ListaEstatisticosAVLS next;
  Add(next, 46, At(14, 14));
  Send("U1", next);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 1"), "2");
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].TipoComando, "BEST");
  EXPECT_EQ(commands[0].Descricao, "Baixa Estatistico - Falta de Pacote");
  EXPECT_EQ(commands[0].UltimoSerial, 0);
  EXPECT_EQ(commands[0].VersaoFW, "h80");
  EXPECT_EQ(commands[0].CodigoDispositivo, 1);
  EXPECT_EQ(commands[0].IdentificadorTecnologia, "10");

  // The download answer is stored whatever its numbers; records not later than the last
  // stored one are skipped, and a download of format 3 starts the count again.
  ListaEstatisticosAVLS download;
  Add(download, 43, At(14, 11));
  Add(download, 44, At(14, 12), 1503000);
  Add(download, 45, At(14, 13), 1504000);
  Send("U1", download, true);
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT EXTRACT(HOUR FROM DATAHORA) AS R FROM "
                 "ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 1 ORDER BY DATAHORA)"),
            "10,11,12,13");
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_ESTATISTICO FROM DISPOSITIVOS_INFO_ESTATISTICOS WHERE "
                 "CODIGODISPOSITIVO = 1"),
            "0");
}

TEST_F(StatisticsDbTest, OperationsFromTheVehicleOrTheRealTimeQueue) {
  Start();
  ListaEstatisticosAVLS real_time;
  Add(real_time, 0, At(14, 10));
  Add(real_time, 1, At(14, 11));
  Send("U2", real_time);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 2 AND "
                 "CODIGOOPERACAO IS NULL"),
            "2");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTAT_AVLS_OPTEMPOREAL EO JOIN ESTATISTICOS_AVLS EA ON "
                 "EA.CODIGO = EO.CODIGO_ESTATISTICOS_AVLS WHERE EA.CODIGOVEICULO = 2 AND "
                 "EO.TIPOINSERCAO = 'T'"),
            "2");

  // Older firmware, time rule: the first record has no stored time to follow.
  struct Case {
    platform::TDateTime when;
    const char* operation;
  };
  const Case cases[] = {
      {At(14, 6), "null"},       // at the start of the history row
      {At(14, 8), "21"},         // inside the history row
      {At(14, 12), "21"},        // at the start of the primary operation: still history
      {At(14, 12, 0, 1), "30"},  // after it: the cached primary operation
  };
  ListaEstatisticosAVLS records;
  for (const Case& c : cases) Add(records, 0, c.when).Intervalo = 0;
  Send("U5", records);
  std::string expected;
  for (const Case& c : cases) expected += std::string(expected.empty() ? "" : ",") + c.operation;
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT COALESCE(CAST(CODIGOOPERACAO AS VARCHAR(9)), "
                 "'null') AS R FROM "
                 "ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 5 ORDER BY DATAHORA)"),
            expected);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTAT_AVLS_OPTEMPOREAL EO JOIN ESTATISTICOS_AVLS EA ON "
                 "EA.CODIGO = EO.CODIGO_ESTATISTICOS_AVLS WHERE EA.CODIGOVEICULO = 5"),
            "0");
}

TEST_F(StatisticsDbTest, ProductionRecordLeavesMissingEventsEmpty) {
  Start();
  ListaEstatisticosAVLS packet;
  TEstatisticoAVLS& with = Add(packet, 0, At(14, 10, 30, 15));
  auto& q28 = with.Eventos.Get().Add();
  q28.Identificador = 28;
  q28.Quantidade = 4;
  auto& t16 = with.Eventos.Get().Add();
  t16.Identificador = 16;
  t16.Tempo = 90;
  Add(packet, 0, At(14, 11));  // no events: nothing carried over from the record before
  Send("U4", packet);
  EXPECT_EQ(Text("SELECT LIST(R, '|') FROM (SELECT CODIGO_CAMPO || '=' || COALESCE(VALOR_STRING, "
                 "CAST(VALOR_INTEIRO AS VARCHAR(9)), 'null') AS R FROM TAB_VERT_REPOSITORIO WHERE "
                 "CODIGO_TABELA = 10 "
                 "AND CODIGO_CAMPO <> 53 ORDER BY CODIGO)"),
            "52=PROD - CAR-4 - 2026-05-14 10:30:15|54=null|55=CAR-4 - 2026-05-14|56=4|57=90|"
            "51=EXT-4|52=PROD - CAR-4 - 2026-05-14 11:00:00|54=null|55=CAR-4 - 2026-05-14|"
            "56=null|57=null|51=EXT-4");
  EXPECT_EQ(Text("SELECT COUNT(DISTINCT CODIGO_GRUPO) FROM TAB_VERT_REPOSITORIO WHERE "
                 "CODIGO_TABELA = 10"),
            "2");
}

TEST_F(StatisticsDbTest, UnitWithoutAnInfoRowGetsOne) {
  Start();
  ListaEstatisticosAVLS packet;
  Add(packet, 0, At(14, 10));
  Send("U7", packet);
  ListaEstatisticosAVLS next;
  Add(next, 1, At(14, 11));
  Send("U7", next);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 7"), "2");
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_ESTATISTICO || ':' || ULTIMO_HODOMETRO FROM "
                 "DISPOSITIVOS_INFO_ESTATISTICOS WHERE CODIGODISPOSITIVO = 7"),
            "1:1501");
  EXPECT_TRUE(Commands().empty());
}

TEST_F(StatisticsDbTest, FailureAfterARetainingCommitKeepsRecordsAndTheirInfo) {
  Start();
  // A download of 600 records whose record 550 cannot be stored (its event number does not
  // fit the column).
  ListaEstatisticosAVLS download;
  for (int i = 0; i < 600; ++i) {
    TEstatisticoAVLS& record = Add(download, 8 + i, At(1 + i / 24, i % 24));
    if (i == 550) {
      auto& event = record.Eventos.Get().Add();
      event.Identificador = 70000;
      event.Quantidade = 1;
    }
  }
  Send("U3", download, true);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 3"), "501");
  // The device's info was kept with the records: the last one committed.
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_ESTATISTICO || ':' || IIF(DATAHORA_ULTPACOTE_ESTATISTICO = "
                 "(SELECT MAX(DATAHORA_GMT) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 3), "
                 "'last', 'past') FROM DISPOSITIVOS_INFO_ESTATISTICOS WHERE CODIGODISPOSITIVO = 3"),
            "0:last");
  // What was rolled back is asked for again.
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].TipoComando, "BEST");

  // The unit sends the whole download again, now well formed: nothing is stored twice.
  download[550].Eventos.Get()[0].Identificador = 28;
  Send("U3", download, true);
  EXPECT_EQ(Text("SELECT COUNT(*) || ':' || COUNT(DISTINCT DATAHORA_GMT) FROM ESTATISTICOS_AVLS "
                 "WHERE CODIGOVEICULO = 3"),
            "600:600");
}

TEST_F(StatisticsDbTest, QueuedDownloadsAndTheHalfHourReload) {
  Start(&clock_);
  const int64_t a = worker_->InserirBaixaEstatistico("U6", "00", "10", "Baixa firmware");
  const int64_t b = worker_->InserirBaixaEstatistico("U99", "00", "10", "Baixa firmware");
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  Cycle();
  auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);  // U99 is not known: logged, no command
  EXPECT_EQ(commands[0].NumeroSerie, "U6");
  EXPECT_EQ(commands[0].Descricao, "Baixa firmware");
  // The queued download holds back live packets until the answer comes.
  ListaEstatisticosAVLS live;
  Add(live, 4, At(14, 10));
  Send("U6", live);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 6"), "0");

  const int reloads = worker_->Reloads();
  clock_.Advance(std::chrono::minutes(29));
  Cycle();
  Cycle();
  EXPECT_EQ(worker_->Reloads(), reloads);
  clock_.Advance(std::chrono::minutes(2));
  Cycle();  // notices the age
  Cycle();  // reloads
  EXPECT_EQ(worker_->Reloads(), reloads + 1);
  // The reload brought the stored number back: 4 follows 3 again.
  Send("U6", live);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO = 6"), "1");
}

// Packets of several units queued from threads of their own while the worker runs its cycles and
// other threads read copies of the cached vehicles: every record is stored once, in its unit's
// order (the ThreadSanitizer build runs this too).
TEST_F(StatisticsDbTest, UnitsReportingSideBySideLoseNothing) {
  Start();
  constexpr int kPackets = 5, kRecords = 3;
  const std::vector<std::string> serials = {"U8", "U9", "U10", "U11"};
  std::atomic<int> producing{static_cast<int>(serials.size())};
  std::vector<std::jthread> threads;
  for (const std::string& serial : serials)
    threads.emplace_back([&, serial] {
      for (int p = 0; p < kPackets; ++p) {
        ListaEstatisticosAVLS packet;
        for (int r = 0; r < kRecords; ++r) {
          const int id = p * kRecords + r + 1;
          Add(packet, id, At(15, 1 + id)).Intervalo = 0;
        }
        worker_->InformarDadosEstatisticos(packet, serial, "00", "10", false);
        worker_->AtualizarVersaoFW_Key(serial, "K1");
      }
      --producing;
    });
  threads.emplace_back([&] {
    while (producing > 0)
      for (const std::string& serial : serials) {
        const auto vehicle = worker_->BuscarVeiculo(serial);
        ASSERT_TRUE(vehicle.has_value());
        EXPECT_LE(vehicle->IDPacote, kPackets * kRecords);
      }
  });
  while (producing > 0) Cycle();
  threads.clear();
  Cycle();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO BETWEEN 8 AND 11"),
            std::to_string(serials.size() * kPackets * kRecords));
  EXPECT_EQ(Text("SELECT LIST(ULTIMO_PACOTE_ESTATISTICO, ',') FROM (SELECT "
                 "ULTIMO_PACOTE_ESTATISTICO FROM DISPOSITIVOS_INFO_ESTATISTICOS WHERE "
                 "CODIGODISPOSITIVO BETWEEN 8 AND 11 ORDER BY CODIGODISPOSITIVO)"),
            "15,15,15,15");
  EXPECT_TRUE(Commands().empty());
}

// Vehicles without a control-group row or with a deleted configuration group are not served;
// a packet without records fails like a broken one and asks for a download.
TEST_F(StatisticsDbTest, UnservedVehiclesAndEmptyPackets) {
  Start();
  for (const char* serial : {"U12", "U13"}) {
    ListaEstatisticosAVLS packet;
    Add(packet, 1, At(14, 10));
    Send(serial, packet, true);
  }
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGOVEICULO IN (12, 13)"), "0");
  EXPECT_TRUE(Commands().empty());

  Send("U3", ListaEstatisticosAVLS());
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].TipoComando, "BEST");
  EXPECT_EQ(commands[0].NumeroSerie, "U3");
  EXPECT_EQ(commands[0].UltimoSerial, 0);
  EXPECT_TRUE(worker_->ReloadRequested());
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_ESTATISTICO FROM DISPOSITIVOS_INFO_ESTATISTICOS WHERE "
                 "CODIGODISPOSITIVO = 3"),
            "7");
}

// Neither an odometer beyond 32-bit kilometres nor a history that cannot be read fails the
// packet: the columns that cannot hold a value are stored as NULL and nothing is asked again.
TEST_F(StatisticsDbTest, OutOfRangeOdometerAndUnreadableHistoryStoreNulls) {
  Db().Execute(
      "ALTER TABLE GRUPOSCONTROLE_VEICULOS_HIST_OP ALTER COLUMN DATAHORA_FIM TO DATAHORA_FIM_X");
  Start();
  ListaEstatisticosAVLS records;
  Add(records, 0, At(14, 8), 3'000'000'000'000LL).Intervalo = 0;
  Send("U5", records);
  EXPECT_EQ(Text("SELECT COALESCE(CAST(HODOMETRO AS VARCHAR(12)), 'null') || ':' || "
                 "COALESCE(CAST(HODOMETRO_PARCIAL AS VARCHAR(12)), 'null') || ':' || "
                 "COALESCE(CAST(CODIGOOPERACAO AS VARCHAR(9)), 'null') FROM ESTATISTICOS_AVLS "
                 "WHERE CODIGOVEICULO = 5"),
            "null:null:null");
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_ESTATISTICO || ':' || ULTIMO_HODOMETRO FROM "
                 "DISPOSITIVOS_INFO_ESTATISTICOS WHERE CODIGODISPOSITIVO = 5"),
            "0:1500");
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace quorvel::devicedb
