// A route driven end to end with the real programs, broker and database: a vehicle with an open
// sector execution drives past the route's three checkpoints. A device server's history batches
// reach pellith and its positions reach corvane; mistrel's periodic-position pump hands the
// positions to the sector thread, which reads the new history, burns the checkpoints in order,
// reports each step to "DBClient" as "InformaCumprimentoSetor" and shows the progress on its
// console page. And a vehicle that stops reporting: the history download that releases its
// collector event burns the checkpoints without any further position.
#if defined(QV_CORVANE_BINARY) && defined(QV_PELLITH_BINARY)

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "platform/clock/date_time.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"
#include "testing/log_files.h"
#include "testing/peers/device_server/device_server.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/wait.h"

namespace quorvel::processes::sectors {
namespace {

using platform::TDateTime;
using Json = nlohmann::json;

constexpr double kMinute = 1.0 / 1440;
constexpr double kGmtOffset = 3.0 / 24;  // the tests run at GMT-3
constexpr int kLongitude = -46633000;
// Checkpoints 1, 2 and 3 of the route, about 550 m apart on one meridian.
constexpr int kCheckpoints[] = {-23560000, -23555000, -23550000};

std::string Sql(TDateTime t) {
  const auto p = t.ToParts();
  return fmt::format("'{:04}-{:02}-{:02} {:02}:{:02}:{:02}'", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

std::string SqlDate(TDateTime t) { return Sql(t).substr(0, 11) + "'"; }

struct Point {
  double minutes;  // after the execution's start
  int latitude;
};

class RouteE2eTest : public testing::DatabaseTest {
 protected:
  static std::string Text(const std::string& sql) { return Db().Text(sql); }

  // A program in a folder of its own, on the broker under a name of its own (requests carry it
  // as their receiver), with the console on a free port; `switches`: its ConfigQuorvelServers.dat.
  std::unique_ptr<testing::ProgramProcess> Start(const testing::TempFolder& folder,
                                                 const char* binary,
                                                 const std::string& switches = "") {
    const std::string program = testing::UniqueName("route_e2e");
    auto process = std::make_unique<testing::ProgramProcess>(folder.path(), binary, program);
    process->WriteFile(program + ".dat",
                       fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                   "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                   broker_.host, broker_.port, program));
    process->WriteFile(program + ".con", Db().ConnectionText() + "\n");
    if (!switches.empty()) process->WriteFile("ConfigQuorvelServers.dat", switches);
    EXPECT_TRUE(process->Run());
    return process;
  }

  // The value of a line of the program's console status.
  static std::string ConsoleStatus(const testing::ProgramProcess& process,
                                   const std::string& name) {
    const std::string log = process.Logs();
    const std::string mark = "Console em http://127.0.0.1:";
    const auto at = log.find(mark);
    if (at == std::string::npos) return "<no console>";
    httplib::Client client("127.0.0.1", std::atoi(log.c_str() + at + mark.size()));
    const auto answer = client.Get("/api/status");
    if (!answer || answer->status != 200) return "<no answer>";
    const Json status = Json::parse(answer->body, nullptr, false);
    if (status.is_object() && status.contains("values"))
      for (const Json& line : status["values"])
        if (line.value("name", "") == name) return line.value("value", "");
    return "<missing>";
  }

  static bool BrokerReady(const testing::ProgramProcess& process) {
    return testing::WaitUntil([&] { return process.Count("Gerenciamento ActiveMQ Ok") > 0; },
                              std::chrono::seconds(90), std::chrono::milliseconds(100));
  }

  // The history batch a device server sends the history server.
  std::string Batch(int packet, const std::vector<Point>& points) const {
    Json list = Json::array();
    for (const Point& p : points) {
      const double local = start_.Value() + p.minutes * kMinute;
      list.push_back({{"DataHora", local}, {"DataHoraGMT", local + kGmtOffset},
                      {"Latitude", p.latitude}, {"Longitude", kLongitude}, {"Velocidade", 30},
                      {"Ignicao", "T"}, {"HodometroRelativo", -1}, {"Trena", -1},
                      {"Frenagem", -1}, {"GiroMotor", -1}, {"Temperatura", -100}});
    }
    return Json{{"NumeroSerie", "RT0001"}, {"Dispositivo", "00"}, {"Tecnologia", "10"},
                {"IdPacotes", packet}, {"CodPendencia", 0}, {"Versao", 0},
                {"TipoBaixa", false}, {"Pontos", list}}
        .dump();
  }

  // The position a device server sends the device database server.
  std::string Position(const Point& p) const {
    testing::device_server::PositionPacket packet;
    packet.time_gmt = TDateTime(start_.Value() + p.minutes * kMinute + kGmtOffset).ToParts();
    packet.latitude = p.latitude;
    packet.longitude = kLongitude;
    packet.speed = 30;
    packet.gps = 9;
    packet.type = "P";
    return testing::device_server::PositionRequestBody({}, "RT0001", packet);
  }

  // The terminal's last form packet: the device reported up to this time.
  void Status(double minutes) {
    const TDateTime local(start_.Value() + minutes * kMinute);
    const TDateTime gmt(local.Value() + kGmtOffset);
    Db().Execute(fmt::format(
        "UPDATE OR INSERT INTO TABELAS_REPOSITORIO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "DATAHORA, DATAHORA_GMT) VALUES ({}, 70, 700, {}, {}) MATCHING (CODIGO)",
        static_cast<int>(minutes), Sql(local), Sql(gmt)));
    Db().Execute(fmt::format(
        "UPDATE OR INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, "
        "DATAHORA_ULTIMO_PACOTE_TR) VALUES (700, {}) MATCHING (CODIGODISPOSITIVO)",
        Sql(gmt)));
  }

  // Vehicle 70 with its tracker RT0001 (700), whose history was last stored an hour before
  // `start_` (40 minutes ago); sector 8 with a route of three checkpoints; the vehicle's open
  // execution of the sector with its collection window open since `start_`.
  void CreateRoute() {
    // The execution started 40 minutes ago (local time, whole minutes).
    const TDateTime now = TDateTime::FromLocal(std::chrono::system_clock::now());
    start_ = TDateTime(std::floor((now.Value() - 40 * kMinute) * 1440) / 1440);
    const TDateTime day(std::floor(start_.Value()));

    for (const std::string& sql : {
             // The tracked vehicle 70 with its device RT0001 (700).
             std::string("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')"),
             std::string("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, "
                         "RASTREADOR) VALUES (1, '00', 1, 'T')"),
             std::string("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                         "VALUES (700, 'RT0001', 1)"),
             std::string("INSERT INTO VEICULOS (CODIGO, PLACA, IDENTIFICADOR) VALUES (70, "
                         "'RTE2E01', 'V70')"),
             std::string("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                         "CODIGODISPOSITIVO) VALUES (70, 70, 700)"),
             fmt::format("INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, "
                         "ULTIMO_PACOTE_PERIODICO, DATAHORA_ULTIMO_HISTORICO) VALUES (700, 10, {})",
                         Sql(TDateTime(start_.Value() - 60 * kMinute))),
             // Sector 8 and its active route with three checkpoints of 30 m.
             std::string("INSERT INTO SETORES (CODIGO, DESCRICAO, VERIFICA_PACMAN, "
                         "VERIFICA_INCONFORMIDADE) VALUES (8, 'Rota E2E', 'T', 'T')"),
             std::string("INSERT INTO SETORES_ROTAS (CODIGO, CODIGOSETOR, ATIVO, PROCESSADO) "
                         "VALUES (80, 8, 'T', 'T')"),
             // The vehicle's open execution of the sector, its window open from the start.
             fmt::format("INSERT INTO SETORES_REALIZADOS (CODIGO, CODIGOSETOR, CODIGOVEICULO, "
                         "CONTROLE, DATA_EXECUCAO, DATAHORA_INICIO) VALUES (800, 8, 70, 'E2E-800', "
                         "{}, {})",
                         SqlDate(day), Sql(start_)),
             fmt::format("INSERT INTO SETORES_COLETA (CODIGOSETORREALIZADO, DATAHORA_INICIO) "
                         "VALUES (800, {})",
                         Sql(start_)),
         })
      Db().Execute(sql);
    for (int i = 0; i < 3; ++i) {
      Db().Execute(fmt::format(
          "INSERT INTO SETORES_ROTAS_TRECHOS (CODIGO, CODIGOROTA, DISTANCIA) VALUES ({}, 80, 550)",
          801 + i));
      Db().Execute(fmt::format(
          "INSERT INTO SETORES_ROTAS_PACMAN (CODIGO, CODIGOROTA, CODIGOTRECHO, SEQUENCIA, LATITUDE, "
          "LONGITUDE, RAIO, RUA) VALUES ({0}, 80, {0}, {1}, {2}, {3}, 30, 'Rua {1}')",
          801 + i, i + 1, kCheckpoints[i], kLongitude));
    }
  }

  // The sector's reports to "DBClient" from this mistrel, in arrival order.
  std::vector<Json> Reports(const testing::ScriptedPeer& dbclient) const {
    std::vector<Json> reports;
    for (const auto& f : dbclient.Received())
      if (f.Header("Funcao") == "InformaCumprimentoSetor" && f.Header("Sender") == mistrel_name_)
        reports.push_back(Json::parse(f.body, nullptr, false));
    return reports;
  }

  testing::StompEndpoint broker_;
  TDateTime start_;
  std::string mistrel_name_;
};

TEST_F(RouteE2eTest, PositionsOfAVehicleDrivingTheRouteBurnItsCheckpointsInOrder) {
  testing::RequireBroker();
  broker_ = testing::BrokerEndpoint();
  CreateRoute();
  testing::ScriptedPeer dbclient(broker_.host, broker_.port, "DBClient", "DBClient");
  testing::TempFolder mistrel_folder("qv_route_mistrel");
  testing::TempFolder corvane_folder("qv_route_corvane");
  testing::TempFolder pellith_folder("qv_route_pellith");
  auto mistrel = Start(mistrel_folder, QV_MISTREL_BINARY, "[HABILITADO]\nSetores=T\nRotas=F\n");
  mistrel_name_ = mistrel->name();
  auto corvane = Start(corvane_folder, QV_CORVANE_BINARY);
  auto pellith = Start(pellith_folder, QV_PELLITH_BINARY);
  ASSERT_TRUE(BrokerReady(*mistrel)) << mistrel->Tail();
  ASSERT_TRUE(BrokerReady(*corvane)) << corvane->Tail();
  ASSERT_TRUE(BrokerReady(*pellith)) << pellith->Tail();
  // The execution is loaded at start; nothing is burned without history.
  ASSERT_TRUE(testing::WaitUntil([&] { return mistrel->Count("Total de Setores em aberto: 1") > 0; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << mistrel->Tail();

  testing::ScriptedPeer device_server(broker_.host, broker_.port, "AvlVelmira", "AvlVelmira");
  const auto sector_log = [&] {
    const std::string log = testing::ReadLogs(mistrel_folder.path() / "Logs", "LogSetores_",
                                              testing::LogDepth::kWholeSubtree);
    return log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  };
  const auto burned = [&] {
    return Text("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO_PACMAN WHERE CUMPRIDO = 'T'");
  };
  // Drives: the vehicle's history reaches the history server, the terminal reports, and its
  // position reaches the device database server.
  const auto drive = [&](int packet, const std::vector<Point>& points) {
    device_server.Send({"TarnwellHistorico", "InserirBaixaRastreamento", pellith->name(),
                        Batch(packet, points)});
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return Text("SELECT ULTIMO_PACOTE_PERIODICO FROM DISPOSITIVOS_INFO_HISTORICOS WHERE "
                      "CODIGODISPOSITIVO = 700") == std::to_string(packet);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << pellith->Tail();
    Status(points.back().minutes);
    device_server.Send({"Tarnwell", "InformarDadosPeriodico", corvane->name(),
                        Position(points.back())});
  };

  // Past the first checkpoint, halfway to the second.
  drive(11, {{1, -23561000}, {2, kCheckpoints[0]}, {3, -23557500}});
  ASSERT_TRUE(testing::WaitUntil([&] { return Reports(dbclient).size() >= 1; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << sector_log() << "\nburned: " << burned();
  EXPECT_EQ(burned(), "1");
  // On past the second and third checkpoints, well within the history cache's 90 s.
  drive(12, {{4, kCheckpoints[1]}, {5, -23552500}, {6, kCheckpoints[2]}, {7, -23549000}});
  ASSERT_TRUE(testing::WaitUntil([&] { return Reports(dbclient).size() >= 2; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << sector_log() << "\nburned: " << burned();

  // Each checkpoint burned once, in the route's order, at the time the vehicle passed it.
  for (int i = 0; i < 3; ++i) {
    const std::string where = fmt::format(" FROM SETORES_CUMPRIMENTO_PACMAN WHERE CODIGOPACMAN = {}",
                                          801 + i);
    EXPECT_EQ(Text("SELECT CUMPRIDO" + where), "T") << i;
    EXPECT_EQ(Text("SELECT ORDEM_CUMPRIDO" + where), std::to_string(i + 1)) << i;
    EXPECT_EQ(Text("SELECT CODIGOVEICULO" + where), "70") << i;
  }
  EXPECT_LT(Text("SELECT DATAHORA FROM SETORES_CUMPRIMENTO_PACMAN WHERE CODIGOPACMAN = 801"),
            Text("SELECT DATAHORA FROM SETORES_CUMPRIMENTO_PACMAN WHERE CODIGOPACMAN = 803"));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM SETORES_INCONFORMIDADES WHERE NR_INCONFORMIDADES > 0"), "0");

  const std::vector<Json> reports = Reports(dbclient);
  ASSERT_EQ(reports.size(), 2u);
  for (const Json& report : reports) {
    ASSERT_TRUE(report.is_object()) << report;
    EXPECT_EQ(report.value("CodigoSetor", 0), 8) << report;
    EXPECT_EQ(report.value("Descricao", ""), "Rota E2E") << report;
    ASSERT_TRUE(report.contains("DataHora")) << report;
  }
  EXPECT_NEAR(reports[0].value("Porcentagem", 0.0), 100.0 / 3, 0.01) << reports[0];
  EXPECT_DOUBLE_EQ(reports[1].value("Porcentagem", 0.0), 100.0) << reports[1];

  // The operator sees the execution's progress on mistrel's console page.
  std::string progress;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        progress = ConsoleStatus(*mistrel, "Setores (progresso)");
        return progress.find("3 de 3 cumpridos (100.00%)") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(200)))
      << progress;
  EXPECT_NE(progress.find("[8] Rota E2E | RTE2E01"), std::string::npos) << progress;

  EXPECT_EQ(mistrel->Stop(), 0);
  EXPECT_EQ(corvane->Stop(), 0);
  EXPECT_EQ(pellith->Stop(), 0);
}

// A vehicle that has stopped reporting: its collector event waits for the vehicle's history; the
// download that pellith stores and announces ("NotificarTerminoComandoBaixaHistorico") releases
// the event, and the release hands the vehicle to the sector thread, which burns the checkpoints
// the downloaded history passed. No periodic position follows the download.
class HistoryReleaseE2eTest : public RouteE2eTest {};

TEST_F(HistoryReleaseE2eTest, AHistoryDownloadAfterACollectorEventBurnsTheCheckpoints) {
  testing::RequireBroker();
  broker_ = testing::BrokerEndpoint();
  CreateRoute();
  for (const std::string& sql : {
           // The vehicle's alarm profile: entries of function 5 on its collector terminal are
           // decided on the vehicle's itinerary, so they wait for its history.
           std::string("INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')"),
           std::string("UPDATE VEICULOS SET CODIGOEMPRESA = 1 WHERE CODIGO = 70"),
           std::string("INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, "
                       "'Op 1', 1)"),
           std::string("INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (11, 1)"),
           std::string("INSERT INTO ALARMES (CODIGO, DESCRICAO, CODIGOOPERACOES) VALUES (5, "
                       "'Perfil', 11)"),
           std::string("INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, "
                       "CODIGODISPOSITIVO, CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) "
                       "VALUES (40, 70, 700, 11, 5, 1)"),
           std::string("INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
                       "CODIGOTIPODISPOSITIVO) VALUES (60, '05', 'Apontamento', 1)"),
           std::string("INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, "
                       "CODIGODISPOSITIVOEVENTO) VALUES (11, 60)"),
           std::string("INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, "
                       "INSTANCIAEXECUCAO, ORIGEM_EVENTO, CODIGOFUNCAO, ITINERARIO_TIPO, "
                       "ITINERARIO_VALOR) VALUES (700, 5, 60, 1, 'S', 'MAC', 5, 1, 1)"),
           // The entry the device database server stored for the process server, half a
           // minute after the start: the vehicle's history stops an hour earlier.
           fmt::format("INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, "
                       "CODIGODISPOSITIVO, DATAHORA, LATITUDE, LONGITUDE, CODIGOFUNCAO, "
                       "DATAHORA_INSERCAO) VALUES (1, 70, 700, {}, {}, {}, 5, {})",
                       Sql(TDateTime(start_.Value() + 0.5 * kMinute)), kCheckpoints[0],
                       kLongitude, Sql(TDateTime(start_.Value() + kMinute))),
       })
    Db().Execute(sql);

  testing::TempFolder mistrel_folder("qv_release_mistrel");
  testing::TempFolder pellith_folder("qv_release_pellith");
  auto mistrel = Start(mistrel_folder, QV_MISTREL_BINARY, "[HABILITADO]\nSetores=T\nRotas=F\n");
  mistrel_name_ = mistrel->name();
  auto pellith = Start(pellith_folder, QV_PELLITH_BINARY);
  ASSERT_TRUE(BrokerReady(*mistrel)) << mistrel->Tail();
  ASSERT_TRUE(BrokerReady(*pellith)) << pellith->Tail();
  const auto logs = [&](const char* prefix) {
    const std::string log =
        testing::ReadLogs(mistrel_folder.path() / "Logs", prefix, testing::LogDepth::kWholeSubtree);
    return log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return mistrel->Count("Total de Setores em aberto: 1") > 0; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << mistrel->Tail();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return logs("LogAlarmes_").find("AdicionarEsperaBaixaHistorico( Veiculo[70]") !=
               std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << logs("LogAlarmes_");
  const auto burned = [&] {
    return Text("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO_PACMAN WHERE CUMPRIDO = 'T'");
  };
  EXPECT_EQ(burned(), "0");

  // The download: the device server's batch past all three checkpoints reaches pellith.
  testing::ScriptedPeer device_server(broker_.host, broker_.port, "AvlVelmira", "AvlVelmira");
  Status(7);
  device_server.Send({"TarnwellHistorico", "InserirBaixaRastreamento", pellith->name(),
                      Batch(11, {{1, -23561000}, {2, kCheckpoints[0]}, {3, -23557500},
                                 {4, kCheckpoints[1]}, {5, -23552500}, {6, kCheckpoints[2]},
                                 {7, -23549000}})});
  EXPECT_TRUE(testing::WaitUntil([&] { return burned() == "3"; }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(200)))
      << logs("LogSetores_") << "\n" << logs("LogAlarmes_") << "\nburned: " << burned();
  EXPECT_NE(logs("LogAlarmes_").find("Liberar Espera - Histórico"), std::string::npos);
  EXPECT_NE(logs("LogServidorProcessos_").find("Adicionando 1 periodicos em Setores"),
            std::string::npos)
      << logs("LogServidorProcessos_");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Text(fmt::format("SELECT ORDEM_CUMPRIDO FROM SETORES_CUMPRIMENTO_PACMAN WHERE "
                               "CODIGOPACMAN = {}",
                               801 + i)),
              std::to_string(i + 1));

  EXPECT_EQ(mistrel->Stop(), 0) << logs("LogServidorProcessos_");
  EXPECT_EQ(pellith->Stop(), 0);
}

}  // namespace
}  // namespace quorvel::processes::sectors

#endif  // QV_CORVANE_BINARY && QV_PELLITH_BINARY

