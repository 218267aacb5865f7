// The real corvane binary in a folder of its own against a fresh database: start-up lines, the
// standing workers in table order for its switch file, one instance only, ordered shutdown on
// SIGTERM, a main connection made once the database appears, and its messages on the real broker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <fstream>

#include "devicedb/tabela_workers.h"
#include "platform/console/console.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"
#include "testing/peers/scripted_peer.h"
#include "devicedb/tests/apoio_testes.h"
#include "testing/db/test_database.h"
#include "testing/services.h"

extern char** environ;

namespace quorvel::devicedb {
namespace {

namespace fs = std::filesystem;

class Corvane {
 public:
  Corvane(const fs::path& pasta, const std::string& nome) : pasta_(pasta), nome_(nome) {
    fs::copy_file(QV_CORVANE_BINARY, pasta / nome, fs::copy_options::overwrite_existing);
  }
  ~Corvane() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Escrever(const std::string& extensao, const std::string& texto) {
    std::ofstream(pasta_ / (nome_ + extensao)) << texto;
    fs::permissions(pasta_ / (nome_ + extensao), fs::perms::owner_read | fs::perms::owner_write);
  }
  pid_t Iniciar() {
    const std::string programa = (pasta_ / nome_).string();
    const std::string saida = (pasta_ / "saida.txt").string();
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&acoes, 2, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    char* argv[] = {const_cast<char*>(programa.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&acoes);
    EXPECT_EQ(rc, 0);
    return pid;
  }
  void Rodar() { pid_ = Iniciar(); }
  // Exit code after SIGTERM, or -1.
  int Parar() {
    ::kill(pid_, SIGTERM);
    const int codigo = Esperar(pid_, 30);
    pid_ = -1;
    return codigo;
  }
  static int Esperar(pid_t pid, int segundos) {
    for (int i = 0; i < segundos * 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::usleep(10000);
    }
    return -2;
  }
  const std::string& Nome() const { return nome_; }
  std::string Log() const { return testes::LerLogs(pasta_ / "Logs" / "Tarnwell", "LogServidorDB_"); }
  bool AguardarLinha(const std::string& texto, int segundos) const {
    for (int i = 0; i < segundos * 20; ++i) {
      if (Log().find(texto) != std::string::npos) return true;
      ::usleep(50000);
    }
    return false;
  }

 private:
  fs::path pasta_;
  std::string nome_;
  pid_t pid_ = -1;
};

// The status line of a POST to the local console, or empty when it cannot connect.
std::string PostarConsole(int porta, const std::string& caminho, const std::string& senha) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_port = htons(static_cast<uint16_t>(porta));
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
    ::close(s);
    return {};
  }
  const std::string corpo = "{\"argument\":\"\"}";
  const std::string pedido = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      caminho, platform::kConsolePasswordHeader, senha, corpo.size(), corpo);
  ::send(s, pedido.data(), pedido.size(), 0);
  std::string resposta;
  char bloco[4096];
  for (ssize_t n; (n = ::recv(s, bloco, sizeof bloco, 0)) > 0;) resposta.append(bloco, static_cast<size_t>(n));
  ::close(s);
  return resposta.substr(0, resposta.find("\r\n"));
}

class CorvaneE2eTest : public testing::DatabaseTest {};

TEST_F(CorvaneE2eTest, StartsCreatesWorkersInOrderRefusesASecondCopyAndStopsInOrder) {
  testing::TempFolder pasta("qv_corvane");
  Corvane corvane(pasta.path(), testing::UniqueName("corvane_e2e"));
  corvane.Escrever(".dat", "[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n");
  corvane.Escrever(".con", Db().ConnectionText());
  std::ofstream(pasta.path() / "ConfigQuorvelServers.dat") << "[HABILITADO]\nTeclado=T\n";
  corvane.Rodar();

  ASSERT_TRUE(corvane.AguardarLinha("Gerenciamento ActiveMQ ", 20)) << corvane.Log();
  std::string log = corvane.Log();
  EXPECT_NE(log.find("CarregarConfigIni"), std::string::npos);
  EXPECT_NE(log.find("Conexão FIB em "), std::string::npos) << log;
  EXPECT_EQ(log.find(Db().Endpoint().password), std::string::npos) << "the password reached the log";
  EXPECT_NE(log.find("Horários baseados em Mapas e 00 veículos carregados"), std::string::npos);
  EXPECT_NE(log.find("Iniciando Gerenciamento ActiveMQ"), std::string::npos);

  // Teclado=T selects rows 1-5, 8, 9, 11-13, 19 and 20, reported in table order.
  std::size_t anterior = 0;
  for (const WorkerEntry& linha : WorkerTable()) {
    const std::string texto = std::string(linha.reference) + " ";
    const bool selecionado = linha.condition(Switches{.Teclado = true});
    // A row whose worker is part of this build is created; the others are reported missing.
    std::size_t pos = log.find(texto);
    if (pos == std::string::npos) pos = log.find("Criando " + std::string(linha.reference));
    if (!selecionado) {
      EXPECT_EQ(pos, std::string::npos) << linha.reference;
      continue;
    }
    ASSERT_NE(pos, std::string::npos) << linha.reference;
    EXPECT_GT(pos, anterior) << linha.reference;
    anterior = pos;
  }

  const pid_t segundo = corvane.Iniciar();
  EXPECT_EQ(Corvane::Esperar(segundo, 10), 75);

  EXPECT_EQ(corvane.Parar(), 0);
  log = corvane.Log();
  const auto finalizando = log.find("Finalizando servidor");
  const auto conexao = log.find("Conexão principal encerrada");
  const auto fim = log.find("Servidor finalizado");
  ASSERT_NE(finalizando, std::string::npos) << log;
  EXPECT_LT(finalizando, conexao);
  EXPECT_LT(conexao, fim);
}

TEST_F(CorvaneE2eTest, ConnectsOnceTheDatabaseAppears) {
  testing::TempFolder pasta("qv_corvane");
  Corvane corvane(pasta.path(), testing::UniqueName("corvane_e2e"));
  const auto& endpoint = Db().Endpoint();
  const std::string caminho =
      (endpoint.data_folder / (testing::UniqueName("qv_corvane_tarde") + ".fdb")).string();
  const std::string servidor =
      endpoint.host + (endpoint.port == 3050 ? "" : "/" + std::to_string(endpoint.port));
  corvane.Escrever(".dat", "[Interface]\nPortaConsole=0\n");
  corvane.Escrever(".con", "FIB?Server=" + servidor + ";DATABASE=" + caminho + ";USERID=" +
                               endpoint.user + ";PASSWORD=" + endpoint.password + ";CHARSET=ISO8859_1");
  corvane.Rodar();
  ASSERT_TRUE(corvane.AguardarLinha("Conexão FIB com problemas em", 20)) << corvane.Log();

  const char* fonte = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(fonte, nullptr);
  const std::string criar = std::string("'") + fonte + "/db/create-database' '" + servidor + ":" +
                            caminho + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(criar.c_str()), 0);
  const bool conectou = corvane.AguardarLinha("* * * * * * Conexão Restaurada", 30);
  EXPECT_EQ(corvane.Parar(), 0);
  EXPECT_TRUE(conectou) << corvane.Log();

  platform::firebird::ConnectionSettings s = Db().Settings();
  s.database_name = servidor + ":" + caminho;
  platform::firebird::Database banco(s);
  banco.Connect();
  banco.Drop();
}

TEST_F(CorvaneE2eTest, TalksToTheProcessServerAndTheDeviceServersThroughTheBroker) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // Messages of this instance carry its own name, apart from any other copy on the broker.
  const std::string nome = testing::UniqueName("CorvaneE2e");
  testing::ScriptedPeer processos(broker.host, broker.port, "ServidorProcessos", "ServidorProcessos");
  testing::ScriptedPeer teclado(broker.host, broker.port, "TecladoVelmira", "TecladoVelmira");
  const auto deste = [&nome](std::string funcao) {
    return [&nome, funcao](const platform::StompFrame& f) {
      return f.Header("Funcao") == funcao && f.Header("Sender") == nome;
    };
  };

  testing::TempFolder pasta("qv_corvane");
  Corvane corvane(pasta.path(), testing::UniqueName("corvane_e2e"));
  corvane.Escrever(".dat", fmt::format("[Interface]\nPortaConsole=0\n[Configuracoes]\nReplicado=1\n"
                                       "[IGNORADOS]\nTOTAL=3\nDISPOSITIVO_0=X1\nDISPOSITIVO_1=\n"
                                       "DISPOSITIVO_2=X1\n[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                       broker.host, broker.port, nome));
  {
    platform::IniFile ini(pasta.path() / (corvane.Nome() + ".dat"));
    ASSERT_TRUE(platform::StoreConsolePassword(ini, "senha-do-teste"));
  }
  corvane.Escrever(".con", Db().ConnectionText());
  // A company makes the time-zone list non-empty, so the device servers are asked to fetch it.
  Db().Execute("INSERT INTO EMPRESAS (CODIGO, GMT_DEFAULT, USAR_GMT_OPERACAO) VALUES (1, -3, 'F')");
  corvane.Rodar();
  ASSERT_TRUE(corvane.AguardarLinha("Gerenciamento ActiveMQ Ok", 30)) << corvane.Log();

  // The notice raised at start-up waits for the writer, then goes out once.
  const auto alarmes = processos.WaitFor(deste("NovosAlarmes"), 15000);
  ASSERT_TRUE(alarmes.has_value()) << corvane.Log();
  EXPECT_EQ(alarmes->body, "");
  EXPECT_FALSE(alarmes->HasHeader("Receiver"));

  // Reloading the lists from the console resends the ignored devices to the device servers.
  const std::string log = corvane.Log();
  const std::string marca = "Console em http://127.0.0.1:";
  const auto em = log.find(marca);
  ASSERT_NE(em, std::string::npos) << log;
  const int porta = std::atoi(log.c_str() + em + marca.size());
  EXPECT_NE(PostarConsole(porta, "/api/commands/RecarregarListas", "senha-do-teste").find(" 200"),
            std::string::npos);
  // Due since the first tick, sent on the first tick that finds the manager running.
  const auto pedido = teclado.WaitFor(deste("PedirListaHorarioGMT"), 20000);
  ASSERT_TRUE(pedido.has_value()) << corvane.Log();
  EXPECT_EQ(pedido->body, "");
  const auto lista = teclado.WaitFor(deste("ListaIgnorados"), 15000);
  ASSERT_TRUE(lista.has_value()) << corvane.Log();
  EXPECT_EQ(lista->body,
            "{\"Mensagem\":[{\"CodigoVeiculo\":0,\"CodigoGrupoCgVeiculo\":0,\"CodigoDispositivo\":0,"
            "\"NumeroSerie\":\"X1\",\"ListaDispositivos\":\"\"}]}");

  EXPECT_EQ(corvane.Parar(), 0);
  EXPECT_NE(corvane.Log().find("Terminando Gerenciamento ActiveMQ"), std::string::npos);
  size_t pedidos = 0;
  for (const auto& f : teclado.Received()) pedidos += deste("PedirListaHorarioGMT")(f) ? 1 : 0;
  EXPECT_EQ(pedidos, 1u);
}

}  // namespace
}  // namespace quorvel::devicedb
