// The real corvane binary in a folder of its own against a fresh database: start-up lines, the
// standing workers in table order for its switch file, one instance only, ordered shutdown on
// SIGTERM, a main connection made once the database appears, and its messages on the real broker,
// device commands built from the stored definitions among them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "devicedb/frame/worker_table.h"
#include "platform/console/console.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"
#include "testing/peers/scripted_peer.h"
#include "testing/console_post.h"
#include "testing/program_process.h"
#include "devicedb/tests/corvane_e2e_support.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/db/test_database.h"
#include "testing/services.h"
#include "testing/wait.h"

namespace quorvel::devicedb {
namespace {

namespace fs = std::filesystem;

// corvane's settings files are named after its program file.
class Corvane : public testing::ProgramProcess {
 public:
  Corvane(const fs::path& folder, const std::string& name)
      : ProgramProcess(folder, QV_CORVANE_BINARY, name) {}
  void WriteFile(const std::string& extension, const std::string& text) const {
    ProgramProcess::WriteFile(name() + extension, text);
  }
  void Run() { EXPECT_TRUE(ProgramProcess::Run("saida.txt")); }
  std::string Log() const { return test::MainLog(folder()); }
  bool WaitForLine(const std::string& text, int seconds) const {
    return testing::WaitUntil([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                              std::chrono::milliseconds(50));
  }
};

using CorvaneE2eTest = test::CorvaneDatabaseTest;

TEST_F(CorvaneE2eTest, StartsCreatesWorkersInOrderRefusesASecondCopyAndStopsInOrder) {
  testing::TempFolder folder("qv_corvane");
  Corvane corvane(folder.path(), testing::UniqueName("corvane_e2e"));
  corvane.WriteFile(".dat", "[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n");
  corvane.WriteFile(".con", Db().ConnectionText());
  std::ofstream(folder.path() / "ConfigQuorvelServers.dat")
      << "[HABILITADO]\nTeclado=T\nMACRO_V1=T\nALARME_V1=T\n";
  corvane.Run();

  ASSERT_TRUE(corvane.WaitForLine("Gerenciamento ActiveMQ ", 20)) << corvane.Log();
  std::string log = corvane.Log();
  EXPECT_NE(log.find("CarregarConfigIni"), std::string::npos);
  EXPECT_NE(log.find("Conexão FIB em "), std::string::npos) << log;
  EXPECT_EQ(log.find(Db().Endpoint().password), std::string::npos) << "the password reached the log";
  EXPECT_NE(log.find("Horários baseados em Mapas e 00 veículos carregados"), std::string::npos);
  EXPECT_NE(log.find("Iniciando Gerenciamento ActiveMQ"), std::string::npos);

  // Teclado=T, MACRO_V1=T and ALARME_V1=T select rows 1-5, 8-14 and 19-21, reported in table
  // order: the writers, the batching sender, the command builder, the server requests and the
  // processors built so far are created, the others are not part of this build.
  const std::set<WorkerId> built = {
      WorkerId::ProcessarAlarmes_V2,  WorkerId::ProcessarPeriodico,
      WorkerId::ProcessarMensagens,   WorkerId::ProcessarAlarme,
      WorkerId::ProcessarCMD_DBC,     WorkerId::ProcessarEnvioComandos,
      WorkerId::ProcessarRequisicaoServidores, WorkerId::ProcessarIgnicao,
      WorkerId::ProcessarDadosTempoReal, WorkerId::ProcessarLocalizacao,
      WorkerId::ProcessarCalibrarHodometro, WorkerId::ProcessarEstatistico,
      WorkerId::ProcessarMacros1,     WorkerId::ProcessarMacros2,
      WorkerId::ProcessarMacrosConsulta};
  const Switches switches{.Teclado = true, .MACRO_V1 = true, .ALARME_V1 = true};
  std::size_t previous = 0;
  for (const WorkerEntry& row : WorkerTable()) {
    const std::string reference = row.reference;
    const std::size_t created = log.find("Criando " + reference + "\r\n");
    const std::size_t missing = log.find(reference + " não disponível nesta versão");
    if (!row.condition(switches)) {
      EXPECT_EQ(created, std::string::npos) << reference;
      EXPECT_EQ(missing, std::string::npos) << reference;
      continue;
    }
    const bool is_built = built.count(row.id) > 0;
    EXPECT_EQ(missing == std::string::npos, is_built) << reference;
    const std::size_t pos = is_built ? created : missing;
    ASSERT_NE(pos, std::string::npos) << reference << "\n" << log;
    EXPECT_GT(pos, previous) << reference;
    previous = pos;
  }

  const pid_t second = corvane.Spawn("saida.txt");
  EXPECT_EQ(testing::ProgramProcess::WaitExit(second, std::chrono::seconds(10)), 75);

  EXPECT_EQ(corvane.Stop(), 0);
  log = corvane.Log();
  const auto finishing = log.find("Finalizando servidor");
  const auto connection = log.find("Conexão principal encerrada");
  const auto end_time = log.find("Servidor finalizado");
  ASSERT_NE(finishing, std::string::npos) << log;
  EXPECT_LT(finishing, connection);
  EXPECT_LT(connection, end_time);
}

TEST_F(CorvaneE2eTest, ConnectsOnceTheDatabaseAppears) {
  testing::TempFolder folder("qv_corvane");
  Corvane corvane(folder.path(), testing::UniqueName("corvane_e2e"));
  const auto& endpoint = Db().Endpoint();
  const std::string path =
      (endpoint.data_folder / (testing::UniqueName("qv_corvane_tarde") + ".fdb")).string();
  const std::string server =
      endpoint.host + (endpoint.port == 3050 ? "" : "/" + std::to_string(endpoint.port));
  corvane.WriteFile(".dat", "[Interface]\nPortaConsole=0\n");
  corvane.WriteFile(".con", "FIB?Server=" + server + ";DATABASE=" + path +
                                ";USERID=" + endpoint.user + ";PASSWORD=" + endpoint.password +
                                ";CHARSET=ISO8859_1");
  corvane.Run();
  ASSERT_TRUE(corvane.WaitForLine("Conexão FIB com problemas em", 20)) << corvane.Log();

  const char* source = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string create = std::string("'") + source + "/db/create-database' '" + server + ":" +
                             path + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(create.c_str()), 0);
  const bool connected = corvane.WaitForLine("* * * * * * Conexão Restaurada", 30);
  EXPECT_EQ(corvane.Stop(), 0);
  EXPECT_TRUE(connected) << corvane.Log();

  platform::firebird::ConnectionSettings s = Db().Settings();
  s.database_name = server + ":" + path;
  platform::firebird::Database database(s);
  database.Connect();
  database.Drop();
}

// The items of every "EnviarComandosDispositivo" batch that `frames` hold from `sender`.
std::vector<nlohmann::json> CommandsSent(const std::vector<platform::StompFrame>& frames,
                                         const std::string& sender) {
  std::vector<nlohmann::json> out;
  for (const auto& f : frames) {
    if (f.Header("Sender") != sender || f.Header("Funcao") != "EnviarComandosDispositivo") continue;
    const auto body = nlohmann::json::parse(f.body);
    for (const auto& item : body.at("Lista")) out.push_back(item);
  }
  return out;
}

TEST_F(CorvaneE2eTest, TalksToTheProcessServerTheDeviceServersAndDBClientThroughTheBroker) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // Messages of this instance carry its own name, apart from any other copy on the broker.
  const std::string name = testing::UniqueName("CorvaneE2e");
  testing::ScriptedPeer processes(broker.host, broker.port, "ServidorProcessos",
                                  "ServidorProcessos");
  testing::ScriptedPeer keyboard(broker.host, broker.port, "TecladoVelmira", "TecladoVelmira");
  testing::ScriptedPeer dbclient(broker.host, broker.port, "DBClient", "DBClient");
  const auto here = [&name](std::string function_name) {
    return [&name, function_name](const platform::StompFrame& f) {
      return f.Header("Funcao") == function_name && f.Header("Sender") == name;
    };
  };

  testing::TempFolder folder("qv_corvane");
  Corvane corvane(folder.path(), testing::UniqueName("corvane_e2e"));
  corvane.WriteFile(".dat",
                    fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                "[Configuracoes]\nReplicado=1\n"
                                "[IGNORADOS]\nTOTAL=3\nDISPOSITIVO_0=X1\nDISPOSITIVO_1=\n"
                                "DISPOSITIVO_2=X1\n[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                broker.host, broker.port, name));
  {
    platform::IniFile ini(folder.path() / (corvane.name() + ".dat"));
    ASSERT_TRUE(platform::StoreConsolePassword(ini, "senha-do-teste"));
  }
  corvane.WriteFile(".con", Db().ConnectionText());
  std::ofstream(folder.path() / "ConfigQuorvelServers.dat")
      << "[HABILITADO]\nALARME_V1=T\nTeclado=T\nMACRO_V1=T\n";
  // A company makes the time-zone list non-empty, so the device servers are asked to fetch it.
  Db().Execute("INSERT INTO EMPRESAS (CODIGO, GMT_DEFAULT, USAR_GMT_OPERACAO) VALUES (1, -3, 'F')");
  // Tracking device A100 of type "00" in vehicle 70 (also a mobile terminal's look-up), with a calibration factor, an odometer
  // reading, the calibration definition and the definition of command "RST".
  for (const char* statement : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
           "VALUES (1, '00', 1, 'T')",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
           "VALUES (7, 'A100', 1)",
           "INSERT INTO CG_GERAL (CODIGO) VALUES (3)",
           "INSERT INTO VEICULOS (CODIGO, PLACA, CODIGO_GRUPO_CG) VALUES (70, 'ABC1234', 3)",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) "
           "VALUES (1, 70, 7)",
           "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO, "
           "VALORFIXO) VALUES (51, 1, '$51', '100')",
           "INSERT INTO VEICULOS_CG (CODIGO, CODIGO_VEICULO, CODIGO_CG_DISPOSITIVO, VALOR) "
           "VALUES (1, 70, 51, '512')",
           "INSERT INTO VEICULOS_HODOMETRO (CODIGO, CODIGOVEICULO, HODOMETRO, PULSOS_ACUMULADOS) "
           "VALUES (1, 70, 10, 200)",
           "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, "
           "TIMEOUT_RECONEXAO, RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) "
           "VALUES (40, 'Calibrar', '105', '00:10', 'CAL', 1)",
           "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
           "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
           "VALUES (4, 40, 1, '01:01', 'T', 4, 'B', '')",
           "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, RESPOSTACOMANDO, "
           "CODIGOTIPODISPOSITIVO) VALUES (41, 'Reiniciar', 'RST', 'DIN', 1)",
           // A100 keeps macro bookkeeping; the macro download definition.
           "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO) VALUES (7)",
           "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, "
           "TIMEOUT_RECONEXAO, RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) "
           "VALUES (42, 'Baixar Macros', '300', '00:10', 'OBM', 1)",
           "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
           "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
           "VALUES (5, 42, 1, '01:01', 'T', 4, 'B', '')"})
    Db().Execute(statement);
  corvane.Run();
  ASSERT_TRUE(corvane.WaitForLine("Gerenciamento ActiveMQ Ok", 30)) << corvane.Log();

  // The notice raised at start-up waits for the writer, then goes out once.
  const auto alarms = processes.WaitFor(here("NovosAlarmes"), 15000);
  ASSERT_TRUE(alarms.has_value()) << corvane.Log();
  EXPECT_EQ(alarms->body, "");
  EXPECT_FALSE(alarms->HasHeader("Receiver"));

  // A single event of the keyboard server is stored and announced to the process server.
  keyboard.Send({"Tarnwell", "InserirEvento", name,
                 R"({"NumeroSerie":"A100","Tecnologia":"10","IdentificadorDispositivo":"00",)"
                 R"("IdentificadorEvento":"21","InformacaoAdicional":"",)"
                 R"("Posicao":{"DataHora":46000.5,"Latitude":-23550000,"Velocidade":61}})"});
  const auto announcements = [&] {
    std::size_t count = 0;
    for (const auto& f : processes.Received()) count += here("NovosAlarmes")(f) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(test::WaitFor([&] { return announcements() >= 2; })) << corvane.Log();
  EXPECT_EQ(FirstValue("SELECT IDENTIFICADOR_EVENTO || '/' || LATITUDE || '/' || VELOCIDADE"
                           " FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'A100'"),
            "21/-23550000/61");

  // Reloading the lists from the console resends the ignored devices to the device servers.
  const std::string log = corvane.Log();
  const std::string mark = "Console em http://127.0.0.1:";
  const auto em = log.find(mark);
  ASSERT_NE(em, std::string::npos) << log;
  const int port = std::atoi(log.c_str() + em + mark.size());
  // The run's token, as a script finds it beside the program.
  std::string token;
  std::getline(std::ifstream(folder.path() / (corvane.name() + ".console-token")), token);
  // "Envio de CG" is switched from the console; anything but a yes or a no is refused.
  for (const auto& [argument, status] : std::vector<std::pair<std::string, std::string>>{
           {"True", " 200"}, {"0", " 200"}, {"talvez", " 500"}})
    EXPECT_NE(testing::PostConsole(port, "/api/commands/EnvioCG", token, "senha-do-teste",
                                   nlohmann::json{{"argument", argument}}.dump()).find(status),
              std::string::npos)
        << argument;
  EXPECT_NE(testing::PostConsole(port, "/api/commands/RecarregarListas", token, "senha-do-teste",
                                 R"({"argument":""})").find(" 200"),
            std::string::npos);
  // Due since the first tick, sent on the first tick that finds the manager running.
  const auto requested_at = keyboard.WaitFor(here("PedirListaHorarioGMT"), 20000);
  ASSERT_TRUE(requested_at.has_value()) << corvane.Log();
  EXPECT_EQ(requested_at->body, "");
  const auto list = keyboard.WaitFor(here("ListaIgnorados"), 15000);
  ASSERT_TRUE(list.has_value()) << corvane.Log();
  // Also the one read at start-up: it waits for the manager, so it names this server's topic.
  EXPECT_EQ(list->Header("TopicoResposta"), "Tarnwell");
  EXPECT_EQ(
      list->body,
      "{\"Mensagem\":[{\"CodigoVeiculo\":0,\"CodigoGrupoCgVeiculo\":0,\"CodigoDispositivo\":0,"
      "\"NumeroSerie\":\"X1\",\"ListaDispositivos\":\"\"}]}");

  // A device server's request for the list is answered to it, under the name as it wrote it.
  keyboard.Send({"Tarnwell", "getlistahorariogmt", name, ""});
  const auto zones = keyboard.WaitFor(here("getlistahorariogmt"), 15000);
  ASSERT_TRUE(zones.has_value()) << corvane.Log();
  EXPECT_EQ(zones->Header("Receiver"), "TecladoVelmira");
  EXPECT_NE(zones->body.find("\"ListaEmpresas\":[{"), std::string::npos) << zones->body;

  // Another server's look-up reaches the answering worker, which answers from the database.
  keyboard.Send({"Tarnwell", "identificaVeiculoMobile", name,
                 R"({"GUID":"e2e-veiculo","NumeroSerie":"A100","NumeroSerieMobile":"M1",)"
                 R"("IdentificadorDispositivo":"00","IdentificadorTecnologia":"10"})"});
  const auto vehicle = keyboard.WaitFor(here("identificaVeiculoMobile"), 15000);
  ASSERT_TRUE(vehicle.has_value()) << corvane.Log();
  EXPECT_EQ(vehicle->Header("Receiver"), "TecladoVelmira");
  const auto answer = nlohmann::json::parse(vehicle->body);
  EXPECT_EQ(answer["GUID"], "e2e-veiculo") << vehicle->body;
  EXPECT_EQ(answer["DadosVeiculoVelmira"]["Placa"], "ABC1234") << vehicle->body;

  // An odometer calibration and a pending command by name reach "DBClient" as built commands.
  keyboard.Send({"Tarnwell", "InserirComandoCalibracao", name,
                 R"({"NumeroSerie":"A100","IdentificadorDispositivo":"00",)"
                 R"("IdentificadorTecnologia":"10","Descricao":"Calibrar","Hodometro":1000})"});
  keyboard.Send({"Tarnwell", "InserirPendencia", name,
                 R"({"NumeroSerie":"A100","IdentificadorDispositivo":"00","Tecnologia":"10",)"
                 R"("Comando":"RST","Parametros":"AB"})"});
  std::vector<nlohmann::json> commands;
  for (int i = 0; i < 300 && commands.size() < 2; ++i) {
    ::usleep(50000);
    commands = CommandsSent(dbclient.Received(), name);
  }
  ASSERT_EQ(commands.size(), 2u) << corvane.Log();
  // Pending commands are built first in a pass; both may come in one batch or in two.
  if (commands[0].at("RespostaComando") == "CAL") std::swap(commands[0], commands[1]);
  const nlohmann::json& pending = commands[0];
  EXPECT_EQ(pending.at("RespostaComando"), "DIN");
  EXPECT_EQ(pending.at("Status"), "P");
  EXPECT_EQ(pending.at("NumeroSerie"), "A100");
  EXPECT_EQ(pending.at("CodigoDispositivo"), 7);
  EXPECT_EQ(pending.at("CodigoComando"), 41);
  EXPECT_EQ(pending.at("CodigoUsuario"), 100);
  EXPECT_EQ(pending.at("Descricao"), "Cmd Sem K (4142)");
  EXPECT_EQ(pending.at("Parametros"), "AB");
  EXPECT_EQ(pending.at("IdentificadorTecnologia"), "10");
  const nlohmann::json& calibration = commands[1];
  EXPECT_EQ(calibration.at("RespostaComando"), "CAL");
  EXPECT_EQ(calibration.at("Status"), "P");
  EXPECT_EQ(calibration.at("CodigoDispositivo"), 7);
  EXPECT_EQ(calibration.at("IdentificadorComando"), "105");
  EXPECT_EQ(calibration.at("Descricao"), "Calibrar");
  EXPECT_NEAR(calibration.at("DataHoraTimeOut").get<double>(), 10.0 / (24 * 60), 1e-12);  // 00:10
  EXPECT_EQ(calibration.at("Parametros"),
            "TempoTimeout=00:00\rTotalParametros=1\rESCALA=01:01\rARREDONDAMENTO=T\r"
            "TAMANHOBYTES=4\rTIPO_CAMPO=B\rVALOR=\r");
  // ((1000 - 200) * 256 / 512 + 10) * 1000
  EXPECT_EQ(calibration.at("InformacaoAdicional"),
            "Tamanho=1\rIDENTIFICACAO=$00\rTIPO_CAMPO=S\rESCALA=01:01\rARREDONDAMENTO=T\r"
            "TAMANHOBYTES=4\rVALORFIXO=410000\r");

  // A terminal's macro download asked for by name reaches "DBClient" as a built command, in the
  // cycle that the terminal's next packet starts.
  keyboard.Send({"Tarnwell", "InserirComandoMacros", name,
                 R"({"NumeroSerie":"A100","IdentificadorDispositivo":"00",)"
                 R"("IdentificadorTecnologia":"10","Descricao":"Baixar por nome","TunelOrigem":"11"})"});
  keyboard.Send({"Tarnwell", "InserirBaixaMacros", name,
                 R"({"NumeroSerie":"A100","IdentificadorDispositivo":"00","Tecnologia":"10",)"
                 R"("TipoBaixa":false,"Macros":[]})"});
  std::optional<nlohmann::json> download;
  for (int i = 0; i < 300 && !download; ++i) {
    ::usleep(50000);
    for (const auto& command : CommandsSent(dbclient.Received(), name))
      if (command.at("Descricao") == "Baixar por nome") download = command;
  }
  ASSERT_TRUE(download.has_value()) << corvane.Log();
  EXPECT_EQ(download->at("RespostaComando"), "OBM");
  EXPECT_EQ(download->at("NumeroSerie"), "A100");
  EXPECT_EQ(download->at("CodigoDispositivo"), 7);
  EXPECT_EQ(download->at("IdentificadorComando"), "300");
  EXPECT_EQ(download->at("TunelOrigem"), "11");
  EXPECT_EQ(download->at("Status"), "P");

  EXPECT_EQ(corvane.Stop(), 0);
  EXPECT_NE(corvane.Log().find("Terminando Gerenciamento ActiveMQ"), std::string::npos);
  size_t requests = 0;
  for (const auto& f : keyboard.Received()) requests += here("PedirListaHorarioGMT")(f) ? 1 : 0;
  EXPECT_EQ(requests, 1u);
}

}  // namespace
}  // namespace quorvel::devicedb
