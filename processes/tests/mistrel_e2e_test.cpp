// The real mistrel binary in a folder of its own against the broker and a fresh database: the
// objects of its worker table in order, a reload asked by a peer on the broker reaching the rule
// controller, the console's settings and reloads, the ordered shutdown on SIGTERM, and the
// non-zero end of a start-up that fails before the tick is armed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/console/console.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"
#include "processes/frame/worker_table.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/test_database.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"

namespace quorvel::processes {
namespace {

namespace fs = std::filesystem;

class Mistrel : public testing::ProgramProcess {
 public:
  Mistrel(const fs::path& folder, const std::string& name)
      : ProgramProcess(folder, QV_MISTREL_BINARY, name) {}
  void WriteFile(const std::string& extension, const std::string& text) const {
    ProgramProcess::WriteFile(name() + extension, text);
  }
  std::string Log(const std::string& prefix = "LogServidorProcessos_") const {
    return test::ReadLogs(folder() / "Logs" / "ServidorProcessos", prefix);
  }
  bool WaitForLine(const std::string& text, int seconds,
                   const std::string& prefix = "LogServidorProcessos_") const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Log(prefix).find(text) != std::string::npos) return true;
      ::usleep(50000);
    }
    return false;
  }
  int ConsolePort() const {
    const std::string log = Log();
    const auto at = log.find("Console em http://127.0.0.1:");
    if (at == std::string::npos) return 0;
    return std::atoi(log.c_str() + at + std::string("Console em http://127.0.0.1:").size());
  }
};

// The status line of a POST to the local console.
std::string PostConsole(int port, const std::string& path, const std::string& token,
                        const std::string& password, const std::string& body) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return {};
  }
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: {}\r\n{}: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, platform::kConsolePasswordHeader, password, platform::kConsoleTokenHeader, token,
      body.size(), body);
  ::send(s, request.data(), request.size(), 0);
  std::string answer;
  char block[4096];
  for (ssize_t n; (n = ::recv(s, block, sizeof block, 0)) > 0;)
    answer.append(block, static_cast<size_t>(n));
  ::close(s);
  return answer.substr(0, answer.find("\r\n"));
}

class MistrelE2eTest : public testing::DatabaseTest {};

TEST_F(MistrelE2eTest, StartsItsTableInOrderTakesReloadsFromThePeerAndConsoleAndStopsInOrder) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // Requests addressed to this instance only: other copies on the broker drop them.
  const std::string identity = testing::UniqueName("ServidorProcessosE2e");
  testing::TempFolder folder("qv_mistrel");
  Mistrel mistrel(folder.path(), testing::UniqueName("mistrel_e2e"));
  mistrel.WriteFile(".dat", fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                        "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                        broker.host, broker.port, identity));
  {
    platform::IniFile ini(folder.path() / (mistrel.name() + ".dat"));
    ASSERT_TRUE(platform::StoreConsolePassword(ini, "senha-do-teste"));
  }
  mistrel.WriteFile(".con", Db().ConnectionText());
  ASSERT_TRUE(mistrel.Run());

  ASSERT_TRUE(mistrel.WaitForLine("Gerenciamento ActiveMQ Ok", 30)) << mistrel.Tail();
  std::string log = mistrel.Log();
  EXPECT_EQ(log.find(Db().Endpoint().password), std::string::npos)
      << "the password reached the log";
  // The rows in table order: the two this build makes are created, the others are reported,
  // and the switched-off sector and route threads are neither.
  std::size_t previous = 0;
  for (const WorkerEntry& row : WorkerTable()) {
    const bool built = row.id == WorkerId::RegrasAlarmes || row.id == WorkerId::ThrAlarmes;
    const bool selected = row.id != WorkerId::ThrSetores && row.id != WorkerId::ThrRotas;
    const std::size_t created = log.find(std::string("Criando ") + row.text + "\r\n");
    const std::size_t missing = log.find(std::string(row.text) + " não disponível nesta versão");
    if (!selected) {
      EXPECT_EQ(created, std::string::npos) << row.text;
      EXPECT_EQ(missing, std::string::npos) << row.text;
      continue;
    }
    const std::size_t at = built ? created : missing;
    ASSERT_NE(at, std::string::npos) << row.text << "\n" << log;
    EXPECT_GT(at, previous) << row.text;
    previous = at;
  }

  testing::ScriptedPeer peer(broker.host, broker.port, "DBClient", "DBClient");
  peer.Send({"ServidorProcessos", "RecarregarCerca", identity, R"({"CodigoCerca":4321})"});
  peer.Send({"ServidorProcessos", "NovosAlarmes", identity, "{}"});
  peer.Send({"ServidorProcessos", "RecarregarCerca", identity, R"({"CodigoCerca":"x"})"});
  EXPECT_TRUE(mistrel.WaitForLine("RecarregarCerca(4321)", 20, "LogAlarmes_")) << mistrel.Tail();
  EXPECT_TRUE(mistrel.WaitForLine("NovosAlarmes recebido de [DBClient]", 20, "LogAlarmes_"));
  EXPECT_EQ(mistrel.Count("RecarregarCerca("), 1) << "the request without a number is refused";

  const int port = mistrel.ConsolePort();
  ASSERT_GT(port, 0) << mistrel.Tail();
  // The run's token, as a script finds it beside the program.
  std::string token;
  std::getline(std::ifstream(folder.path() / (mistrel.name() + ".console-token")), token);
  EXPECT_EQ(PostConsole(port, "/api/commands/RecarregarOperacoes", token, "senha-do-teste",
                        R"({"argument":""})"),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(mistrel.WaitForLine("OPERAÇÕES RECARREGADAS", 20)) << mistrel.Tail();
  EXPECT_EQ(PostConsole(port, "/api/settings/Configura%C3%A7%C3%B5es", token, "senha-do-teste",
                        R"({"values":{"TempoAguardaProcessamento":"2500"}})"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(platform::IniFile(folder.path() / (mistrel.name() + ".dat"))
                .ReadString("ITINERARIO", "TempoAguardaProcessamento", ""),
            "1000");

  const pid_t second = mistrel.Spawn("saida.txt");
  EXPECT_EQ(testing::ProgramProcess::WaitExit(second, std::chrono::seconds(10)), 75);

  EXPECT_EQ(mistrel.Stop(), 0);
  log = mistrel.Log();
  previous = 0;
  for (const char* step :
       {"[DESTROY] Desativar Servidor", "[DESTROY] Desligar Timers",
        "[DESTROY] Terminar Thread Alarmes", "[DESTROY] Terminar Thread Email",
        "[DESTROY] Liberar RegrasAlarmes", "Finalizando thread de Alarmes",
        "[DESTROY] Terminar Comunicação AMQ", "[DESTROY] Verificar Conexão", "[DESTROY] THE END"}) {
    const std::size_t at = log.find(step, previous);
    ASSERT_NE(at, std::string::npos) << step << "\n" << log;
    previous = at;
  }
}

TEST_F(MistrelE2eTest, AStartThatFailsBeforeTheTickIsArmedEndsWithAnError) {
  testing::TempFolder folder("qv_mistrel");
  Mistrel mistrel(folder.path(), testing::UniqueName("mistrel_e2e"));
  mistrel.WriteFile(".dat", "[Interface]\nPortaConsole=0\n");
  mistrel.WriteFile(".con", Db().ConnectionText());
  // The shared switch file cannot be read.
  fs::create_directories(folder.path() / "ConfigQuorvelServers.dat");
  ASSERT_TRUE(mistrel.Run());
  EXPECT_EQ(testing::ProgramProcess::WaitExit(mistrel.pid(), std::chrono::seconds(30)), 1);
  const std::string log = mistrel.Log();
  EXPECT_NE(log.find("Erro em dmPrincipal.DataModuleCreate -> CarregarConfigServers"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("início interrompido em \"CarregarConfigServers\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Criando "), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel::processes
