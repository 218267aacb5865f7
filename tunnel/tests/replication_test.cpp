// The replica brokers: their settings, the growing wait after failed creations, the writers the
// start-up pass keeps up and the operator's edits, on a fake clock with writers that need no
// broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/broker/processar_solicitacoes.h"
#include "common/manager/communication_manager.h"
#include "platform/ini/ini_file.h"
#include "testing/broker/fake_broker_threads.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "tunnel/replication/replica_config.h"
#include "tunnel/replication/replica_editor.h"
#include "tunnel/replication/replica_keeper.h"
#include "tunnel/replication/replica_wait.h"
#include "tunnel/replication/replication.h"

namespace quorvel::tunnel {
namespace {

using namespace std::chrono_literals;

// Both functions pad the port to five places, one with spaces and the other with zeros. A
// five-digit port such as 61613 leaves nothing to pad, so the two texts match; 8080 and 7 are the
// cases that tell them apart.
TEST(ReplicaKeys, PortIsRightAlignedInTheKeyAndZeroPaddedForDuplicates) {
  struct Case {
    std::string host;
    int port;
    std::string key, duplicate;
  };
  for (const Case& c : std::vector<Case>{{"host", 8080, "host_ 8080", "host_08080"},
                                         {"host", 61613, "host_61613", "host_61613"},
                                         {"10.0.0.1", 7, "10.0.0.1_    7", "10.0.0.1_00007"}}) {
    EXPECT_EQ(NomeReplicacao(c.host, c.port), c.key);
    EXPECT_EQ(DuplicateKey(c.host, c.port), c.duplicate);
  }
}

// Of the three entries, index 0 has a host but port 0 and index 2 has a port but no host, so only
// index 1 survives the read.
TEST(ReplicaSettings, EntriesWithoutPortOrHostAreSkippedAndRemovedOnesLoseTheirKeys) {
  testing::TempFolder folder("replicas");
  platform::IniFile ini(folder.path() / "gastrow.dat");
  ini.WriteInteger(kReplicationSection, "TOTAL", 3);
  ini.WriteString(kReplicationSection, "HOST_0", "10.0.0.1");
  ini.WriteInteger(kReplicationSection, "PORTA_0", 0);
  ini.WriteString(kReplicationSection, "HOST_1", "10.0.0.2");
  ini.WriteInteger(kReplicationSection, "PORTA_1", 61613);
  ini.WriteInteger(kReplicationSection, "PORTA_2", 61614);  // no host

  const auto servers = ReadReplicaServers(ini);
  ASSERT_EQ(servers.size(), 1u);
  // No NOME_1 was written, so the name Servidor_1 is supplied by the reader.
  EXPECT_EQ(servers[0], (TConfigServidores{"Servidor_1", "10.0.0.2", 61613, true, false}));

  // Writing numbers the servers again from 0: the survivor moves from HOST_1 to HOST_0, over the
  // skipped 10.0.0.1. Keys above the new total must go, including PORTA_2, which never had a host
  // beside it.
  WriteReplicaServers(ini, servers);
  EXPECT_EQ(ini.ReadInteger(kReplicationSection, "TOTAL", -1), 1);
  EXPECT_EQ(ini.ReadString(kReplicationSection, "HOST_0", ""), "10.0.0.2");
  EXPECT_EQ(ini.ReadString(kReplicationSection, "NOME_0", ""), "Servidor_1");
  for (const char* key : {"HOST_1", "PORTA_1", "NOME_1", "PORTA_2"})
    EXPECT_FALSE(ini.ValueExists(kReplicationSection, key)) << key;
}

// Minutes from one allowed attempt to the next.
std::vector<int> Waits(bool development, int attempts) {
  // Nothing but Vencido() is called between attempts, so a true answer itself starts the next,
  // longer wait. For the first attempt it is false at minutes 1 and 2 and true at minute 3, which
  // is recorded as 2.
  testing::FakeClock clock;
  TTempoEsperaRecriarReplicacao wait(clock, development);
  std::vector<int> minutes;
  for (int i = 0; i < attempts; ++i) {
    int waited = 0;
    do {
      clock.Advance(1min);
      ++waited;
    } while (!wait.Vencido());
    // Allowed only once "now is later than" the time set: one minute past it on this clock.
    minutes.push_back(waited - 1);
  }
  return minutes;
}

TEST(ReplicaWait, GrowsLikeFibonacciUpToHalfAnHour) {
  // Each wait is the sum of the two before it until 21; the next would be 13 + 21 = 34 and is held
  // at 30. In development the first wait is still 2, then 1 each time.
  EXPECT_EQ(Waits(false, 9), (std::vector<int>{2, 3, 5, 8, 13, 21, 30, 30, 30}));
  EXPECT_EQ(Waits(true, 4), (std::vector<int>{2, 1, 1, 1}));
}

// Members are destroyed in reverse order, so the replication goes before the manager it refers to,
// and both go before the clock.
class Replicas : public ::testing::Test {
 protected:
  Replicas() {
    auto f = std::make_unique<testing::FakeThreadFactory>(events);
    // Kept before ownership moves to the manager, so that tests can still make creations fail and
    // reach the writers made. It must not be used once the manager is gone.
    factory = f.get();
    manager = std::make_unique<common::CommunicationManager>(clock, std::move(f));
    replication = std::make_unique<TunnelReplication>(
        *manager, clock, ReplicationOptions{"TunelVelmira", folder.path() / "Logs", {}, false});
  }
  // Left out of the constructor so that a test can also look at the state before the main writer
  // exists.
  void StartManager() {
    common::StartParameters p;
    p.Aplicacao = p.Identificador = "TunelVelmira";
    manager->IniciarGerenciamentoComunicacao(p);
  }
  std::vector<std::string> SentBy(const std::string& writer) {
    std::vector<std::string> bodies;
    for (const auto& m : events->Sent())
      if (m.writer == writer) bodies.push_back(m.body);
    return bodies;
  }

  testing::TempFolder folder{"replicas"};
  testing::FakeClock clock;
  std::shared_ptr<testing::ThreadEvents> events = std::make_shared<testing::ThreadEvents>();
  testing::FakeThreadFactory* factory = nullptr;
  std::unique_ptr<common::CommunicationManager> manager;
  std::unique_ptr<TunnelReplication> replication;
};

TEST_F(Replicas, FailedCreationsWaitTwoThreeFiveAndEightMinutesThenTheWriterTakesCopies) {
  // Without a main writer the answer is false, not an exception, and no wait begins: the creation
  // below is really tried although the clock has not moved.
  EXPECT_FALSE(replication->CriarConexaoReplicacao("10.0.0.2", 61613));  // no main writer yet
  StartManager();
  EXPECT_EQ(replication->StatusReplicacao("10.0.0.9", 61613), "Desconhecido");

  factory->fail = true;
  EXPECT_THROW(replication->CriarConexaoReplicacao("10.0.0.2", 61613), std::exception);
  EXPECT_TRUE(replication->StatusReplicacao("10.0.0.2", 61613)
                  .starts_with("Desconectado - Próx. Tentativa: "));
  std::vector<int> attempts;  // minutes after the failure before each new attempt
  int minute = 0;
  // A call answers false while the wait is running and throws when a creation was really tried and
  // failed, so only the exceptions are recorded. The limit of 60 minutes ends the loop if the
  // attempts stop coming.
  while (attempts.size() < 4 && minute < 60) {
    clock.Advance(1min);
    ++minute;
    try {
      if (replication->CriarConexaoReplicacao("10.0.0.2", 61613)) break;
    } catch (const std::exception&) {
      attempts.push_back(minute);
      minute = 0;
    }
  }
  EXPECT_EQ(attempts, (std::vector<int>{3, 4, 6, 9}));  // one minute past 2, 3, 5, 8

  factory->fail = false;
  // Five creations have failed by now, the first one and the four in the loop, so the wait in
  // force is 13 minutes and 20 are enough to get past it.
  clock.Advance(20min);
  EXPECT_TRUE(replication->CriarConexaoReplicacao("10.0.0.2", 61613));
  EXPECT_TRUE(replication->StatusReplicacao("10.0.0.2", 61613).starts_with("Conectado - Desde: "));
  manager->EnviarMensagemServidores("", "AvlVelmira", "Processar", "m1");
  // The replica's writer is W2 even after the failed creations.
  EXPECT_EQ(SentBy("W2"), std::vector<std::string>{"m1"});

  replication->RemoverReplicacao("10.0.0.2", 61613);
  // A removed replica answers Desconectado, not the Desconhecido given for an address that was
  // never used.
  EXPECT_EQ(replication->StatusReplicacao("10.0.0.2", 61613), "Desconectado");
  manager->EnviarMensagemServidores("", "AvlVelmira", "Processar", "m2");
  EXPECT_EQ(SentBy("W2"), std::vector<std::string>{"m1"});
}

// The base constructor has already built the replication when this one runs. The manager is
// started here because without a main writer no replica connects.
class Editor : public Replicas {
 protected:
  Editor() {
    StartManager();
    editor = std::make_unique<ReplicaEditor>(
        *replication, folder.path() / "gastrow.dat",
        [] { return ReplicaEditor::MainBroker{"127.0.0.1", 61613}; },
        [this](const std::string& line) { main_log.push_back(line); }, "127.0.0.1");
  }
  // Opened anew for each check, so that a check after Aplicar does not rest on an object opened
  // before it.
  platform::IniFile Ini() { return platform::IniFile(folder.path() / "gastrow.dat"); }
  std::unique_ptr<ReplicaEditor> editor;
  std::vector<std::string> main_log;
};

// One server per case, each stopped at a different step: port 0, the main broker's own address
// given as a replica, and a good address whose writer cannot be created.
TEST_F(Editor, ApplyRefusesZeroPortsDuplicatesAndServersThatDoNotConnect) {
  struct Case {
    std::string host, port;
    bool fail;
    std::string status, error;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.2", "0", false, "ERRO EM Verificando portas zeradas",
            "Seguintes servidores estão com as portas zeradas: \r\r10.0.0.2:0"},
           {"127.0.0.1", "61613", false, "ERRO EM Verificando configurações duplicadas",
            "Seguintes servidores estão dupplicados: \r\r127.0.0.1:61613"},
           {"10.0.0.3", "61613", true, "ERRO EM Conectar servidores Replicação",
            "Seguintes servidores não conectaram: \r\r10.0.0.3:61613"}}) {
    factory->fail = c.fail;
    editor->Novo("R");
    editor->Editar(*editor->Find("R"), c.host, c.port);
    const auto result = editor->Aplicar();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(editor->Pending());
    // A refused apply leaves the edit pending and writes nothing, not even TOTAL.
    EXPECT_FALSE(Ini().ValueExists(kReplicationSection, "TOTAL"));
    // Empties the list again, so the next case is not refused because of this one's server.
    editor->Cancela();
    EXPECT_TRUE(editor->Servers().empty());
  }
  // The count logged for the refused server is still the last line, since Cancela does not log the
  // emptied list.
  EXPECT_EQ(main_log.back(), "Total de Replicações Cadastradas: 01");
}

TEST_F(Editor, RemovalStaysUndoneOnCancelAndStopsTheWriterOnApply) {
  editor->Load({});  // as read at start-up
  EXPECT_EQ(main_log, std::vector<std::string>{"Total de Replicações Cadastradas: 00"});
  editor->Novo("Espelho");
  editor->Editar(0, "10.0.0.2", "61613");
  ASSERT_TRUE(editor->Aplicar().ok);
  EXPECT_EQ(main_log.back(), "Total de Replicações Cadastradas: 01");
  EXPECT_EQ(Ini().ReadString(kReplicationSection, "HOST_0", ""), "10.0.0.2");
  // After an apply, the host and port of a server can no longer be edited.
  EXPECT_THROW(editor->Editar(0, "10.0.0.5", "1"), std::logic_error);

  // Excluir only marks the server and hides it from Servers(); Cancela takes the mark off and the
  // server is back.
  editor->Excluir(0);
  EXPECT_TRUE(editor->Servers().empty());
  editor->Cancela();
  ASSERT_EQ(editor->Servers().size(), 1u);
  EXPECT_FALSE(editor->Servers()[0].Apagar);
  // Without this, the loop below would also pass on an empty list of events.
  EXPECT_FALSE(events->Events().empty());
  for (const auto& e : events->Events()) EXPECT_NE(e, "stop W2");

  editor->Excluir(0);
  ASSERT_TRUE(editor->Aplicar().ok);
  EXPECT_EQ(main_log.back(), "Total de Replicações Cadastradas: 00");
  // One copy for both begin() and end(), which must come from the same vector.
  const auto e = events->Events();
  EXPECT_NE(std::find(e.begin(), e.end(), "stop W2"), e.end());
  // TOTAL stays in the file as 0, while the keys of the removed server are deleted.
  EXPECT_EQ(Ini().ReadInteger(kReplicationSection, "TOTAL", -1), 0);
  for (const char* key : {"NOME_0", "HOST_0", "PORTA_0"})
    EXPECT_FALSE(Ini().ValueExists(kReplicationSection, key)) << key;
}

TEST_F(Editor, ConsoleCommandsApplyAtOnceAndUndoAFailedAdd) {
  const auto commands = ReplicaCommands([this] { return editor.get(); });
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].run("Espelho;10.0.0.2;61613"), "Configurações aplicadas");
  // The name is new but the address is not: duplicates are found by host and port.
  EXPECT_THROW(commands[0].run("Outro;10.0.0.2;61613"), std::runtime_error);  // duplicated
  EXPECT_THROW(commands[0].run("Outro;10.0.0.4;porta"), std::invalid_argument);
  EXPECT_FALSE(editor->Pending());
  ASSERT_EQ(editor->Servers().size(), 1u);
  EXPECT_TRUE(ReplicaStatusText(*editor, *replication)
                  .starts_with("Espelho 10.0.0.2:61613 Conectado - Desde: "));

  std::string status;
  // Set before the writer ends, so that the new creation tried by EnsureWriters fails.
  factory->fail = true;
  factory->writers.back()->End();  // the replica's writer ended
  EXPECT_FALSE(editor->EnsureWriters(status));
  EXPECT_EQ(status, "Erro Tentando 10.0.0.2:61613");
  EXPECT_THROW(commands[1].run("Nenhum"), std::invalid_argument);
  // Removal works although the writer has ended and creations still fail.
  EXPECT_EQ(commands[1].run("Espelho"), "Configurações aplicadas");
  EXPECT_EQ(ReplicaStatusText(*editor, *replication), "Nenhuma");
}

}  // namespace
}  // namespace quorvel::tunnel
