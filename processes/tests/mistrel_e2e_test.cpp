// The real mistrel binary in a folder of its own against the broker and a fresh database: the
// objects of its worker table in order, a reload asked by a peer on the broker reaching the rule
// controller, the console's settings and reloads, the ordered shutdown on SIGTERM, and the
// non-zero end of a start-up that fails before the tick is armed.
#include <gtest/gtest.h>

#include <unistd.h>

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
#include "testing/console_post.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

namespace fs = std::filesystem;

// Ties the process to its files: the name given to the constructor is also the base name of its
// settings, connection and token files, so a unique name keeps them apart from another copy's.
class Mistrel : public testing::ProgramProcess {
 public:
  Mistrel(const fs::path& folder, const std::string& name)
      : ProgramProcess(folder, QV_MISTREL_BINARY, name) {}
  // Takes just the extension and puts the program's name before it, so ".dat" writes the settings
  // of this copy. The shared switch file has a fixed name and cannot be made through here.
  void WriteFile(const std::string& extension, const std::string& text) const {
    ProgramProcess::WriteFile(name() + extension, text);
  }
  std::string Log(const std::string& prefix = "LogServidorProcessos_") const {
    return test::ReadLogs(folder() / "Logs" / "ServidorProcessos", prefix);
  }
  // Reads the logs again every 50 ms until the text appears or the seconds run out, and returns
  // false in the latter case. A line logged before the call also counts, so this cannot tell a
  // repeated message from its first occurrence.
  bool WaitForLine(const std::string& text, int seconds,
                   const std::string& prefix = "LogServidorProcessos_") const {
    return testing::WaitUntil([&] { return Log(prefix).find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                              std::chrono::milliseconds(50));
  }
  // The settings ask for port 0, so the real port is known only from the log. The result is 0
  // while the line is not there; otherwise the digits after the address are read up to the first
  // other character.
  int ConsolePort() const {
    const std::string log = Log();
    const auto at = log.find("Console em http://127.0.0.1:");
    if (at == std::string::npos) return 0;
    return std::atoi(log.c_str() + at + std::string("Console em http://127.0.0.1:").size());
  }
};

class MistrelE2eTest : public testing::DatabaseTest {};

TEST_F(MistrelE2eTest, StartsItsTableInOrderTakesReloadsFromThePeerAndConsoleAndStopsInOrder) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // Requests addressed to this instance only: other copies on the broker drop them.
  const std::string identity = testing::UniqueName("ServidorProcessosE2e");
  testing::TempFolder folder("qv_mistrel");
  Mistrel mistrel(folder.path(), testing::UniqueName("mistrel_e2e"));
  // The settings must be written before the password is stored, because the password goes into
  // this same file and rewriting it afterwards would lose it.
  mistrel.WriteFile(".dat", fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                        "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                        broker.host, broker.port, identity));
  {
    platform::IniFile ini(folder.path() / (mistrel.name() + ".dat"));
    ASSERT_TRUE(platform::StoreConsolePassword(ini, "senha-do-teste"));
  }
  mistrel.WriteFile(".con", Db().ConnectionText());
  ASSERT_TRUE(mistrel.Run());

  // The log is read once, after this line, and the table checks below work on that copy. Reading
  // sooner could miss rows still being made.
  ASSERT_TRUE(mistrel.WaitForLine("Gerenciamento ActiveMQ Ok", 30)) << mistrel.Tail();
  std::string log = mistrel.Log();
  EXPECT_EQ(log.find(Db().Endpoint().password), std::string::npos)
      << "the password reached the log";
  // The rows in table order: those this build makes are created, the others are reported,
  // and the switched-off sector and route threads are neither.
  std::size_t previous = 0;
  for (const WorkerEntry& row : WorkerTable()) {
    const bool built = row.id == WorkerId::RegrasAlarmes || row.id == WorkerId::ThrAlarmes ||
                       row.id == WorkerId::ThrEmail || row.id == WorkerId::ThrPeriodicos;
    const bool selected = row.id != WorkerId::ThrSetores && row.id != WorkerId::ThrRotas;
    // The line end is part of the search so that a row whose text begins another row's text cannot
    // match the longer one.
    const std::size_t created = log.find(std::string("Criando ") + row.text + "\r\n");
    const std::size_t missing = log.find(std::string(row.text) + " não disponível nesta versão");
    if (!selected) {
      EXPECT_EQ(created, std::string::npos) << row.text;
      EXPECT_EQ(missing, std::string::npos) << row.text;
      continue;
    }
    // Each row must stand further on in the log than the one before it, whether it was created or
    // reported as unavailable. Skipped rows leave the previous position untouched.
    const std::size_t at = built ? created : missing;
    ASSERT_NE(at, std::string::npos) << row.text << "\n" << log;
    EXPECT_GT(at, previous) << row.text;
    previous = at;
  }

  testing::ScriptedPeer peer(broker.host, broker.port, "DBClient", "DBClient");
  // Three requests to the same instance: a valid reload, a notice without data, and a reload whose
  // code is text instead of a number.
  peer.Send({"ServidorProcessos", "RecarregarCerca", identity, R"({"CodigoCerca":4321})"});
  peer.Send({"ServidorProcessos", "NovosAlarmes", identity, "{}"});
  peer.Send({"ServidorProcessos", "RecarregarCerca", identity, R"({"CodigoCerca":"x"})"});
  EXPECT_TRUE(mistrel.WaitForLine("RecarregarCerca(4321)", 20, "LogAlarmes_")) << mistrel.Tail();
  EXPECT_TRUE(mistrel.WaitForLine("NovosAlarmes recebido de [DBClient]", 20, "LogAlarmes_"));
  // Logged when queued and when carried out; the request without a number is refused.
  EXPECT_TRUE(testing::WaitUntil([&] { return mistrel.Count("RecarregarCerca(4321)") == 2; },
                                 std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << mistrel.Tail();
  // The number is left out of this search, so a line for the refused request would raise the count
  // from 2 to 3.
  EXPECT_EQ(mistrel.Count("RecarregarCerca("), 2);

  const int port = mistrel.ConsolePort();
  ASSERT_GT(port, 0) << mistrel.Tail();
  // The run's token, as a script finds it beside the program.
  std::string token;
  std::getline(std::ifstream(folder.path() / (mistrel.name() + ".console-token")), token);
  // The console is given both the run's token and the password stored before the start.
  EXPECT_EQ(testing::PostConsole(port, "/api/commands/RecarregarOperacoes", token, "senha-do-teste",
                                 R"({"argument":""})"),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(mistrel.WaitForLine("OPERAÇÕES RECARREGADAS", 20)) << mistrel.Tail();
  // The path holds the section name in percent-encoded UTF-8: %C3%A7 is "ç" and %C3%B5 is "õ".
  EXPECT_EQ(testing::PostConsole(port, "/api/settings/Configura%C3%A7%C3%B5es", token, "senha-do-teste",
                                 R"({"values":{"TempoAguardaProcessamento":"2500"}})"),
            "HTTP/1.1 200 OK");
  // The file is expected to hold 1000, not the 2500 that was sent, so the 200 answer does not mean
  // that a value was kept as given.
  EXPECT_EQ(platform::IniFile(folder.path() / (mistrel.name() + ".dat"))
                .ReadString("ITINERARIO", "TempoAguardaProcessamento", ""),
            "1000");

  // Started from the same folder while the first copy is still running, so it has to come before
  // Stop. The second copy must leave by itself within ten seconds, with its own exit code.
  const pid_t second = mistrel.Spawn("saida.txt");
  EXPECT_EQ(testing::ProgramProcess::WaitExit(second, std::chrono::seconds(10)), 75);

  EXPECT_EQ(mistrel.Stop(), 0);
  // Read again because the earlier copy was taken before the shutdown lines were written.
  log = mistrel.Log();
  previous = 0;
  for (const char* step :
       {"[DESTROY] Desativar Servidor", "[DESTROY] Desligar Timers",
        "[DESTROY] Terminar Thread Alarmes", "[DESTROY] Terminar Thread Email",
        "[DESTROY] Liberar RegrasAlarmes", "Finalizando thread de Alarmes",
        "[DESTROY] Terminar Comunicação AMQ", "[DESTROY] Verificar Conexão", "[DESTROY] THE END"}) {
    // The search starts at the previous step, so these lines must follow one another in the listed
    // order. Other lines may stand between them.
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
  // No stop is sent: the program has to end by itself, and with 1 so that whoever started it can
  // see the failure.
  EXPECT_EQ(testing::ProgramProcess::WaitExit(mistrel.pid(), std::chrono::seconds(30)), 1);
  const std::string log = mistrel.Log();
  EXPECT_NE(log.find("Erro em dmPrincipal.DataModuleCreate -> CarregarConfigServers"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("início interrompido em \"CarregarConfigServers\""), std::string::npos) << log;
  // The trailing space makes this match the creation line of any table row, so none may have been
  // made before the start was broken off.
  EXPECT_EQ(log.find("Criando "), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel::processes
