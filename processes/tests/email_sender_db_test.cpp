// The alarm e-mail sender against the SMTP capture server (a server of its own per test, on a
// free port) and the real schema: recipients of every company, one message to all subscribers
// of an alarm, the plain, authenticated (STARTTLS) and implicit-TLS modes with a test CA made
// here, a certificate that does not verify, incomplete settings and a refused connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/log/quorvel_logger.h"
#include "processes/mail/enviador_email.h"
#include "testing/db/program_fixture.h"
#include "testing/log_files.h"
#include "testing/services.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

namespace fs = std::filesystem;
// Sends alarm mails to a real SMTP server in a child process, which writes each message it takes
// as an .eml file, and then reads those files and the program's logs back. The mode and failure
// tests go through SendThrough, which builds a TEmail from one company and one recipient. The
// subscriber test fills the tables and runs a TEnviadorEmail, which works on a thread of its own
// and is finalised and joined before the messages are counted. The password below is given to
// server and client alike, and the logs are searched for it.
constexpr const char* kPassword = "Segredo-Forte-9";

// The port field stays 0, so the kernel picks an unused port, which is read back and released.
// Nothing listens on it afterwards: a capture server can take it, or a test can use it as a port
// that refuses connections.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The capture server in one mode, on a free port, writing its messages under `out`.
class CaptureServer {
 public:
  // The default Mode is a plain server without TLS or login. A certificate without implicit_tls
  // gives STARTTLS; with it, TLS starts as soon as the client connects.
  struct Mode {
    fs::path cert, key;  // empty: no TLS
    bool implicit_tls = false;
    bool auth = false;
  };
  CaptureServer(const fs::path& folder, const Mode& mode) : out_(folder / "out") {
    fs::create_directories(out_);
    // Chosen before the fork, so that the child's environment and the parent's port() hold the
    // same number.
    port_ = FreePort();
    const std::string log = (folder / "server.log").string();
    // The child gets its settings through the environment, which exec keeps. Each of its paths
    // ends in exec or _exit, so it never returns into the test code, and _exit skips the exit
    // handlers and stream buffers copied from the parent.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("SMTP_PORT", std::to_string(port_).c_str(), 1);
      ::setenv("SMTP_OUT", out_.c_str(), 1);
      if (!mode.cert.empty()) {
        ::setenv("SMTP_TLS_CERT", mode.cert.c_str(), 1);
        ::setenv("SMTP_TLS_KEY", mode.key.c_str(), 1);
      }
      if (mode.implicit_tls) ::setenv("SMTP_IMPLICIT_TLS", "1", 1);
      if (mode.auth) {
        ::setenv("SMTP_USER", "qvtest", 1);
        ::setenv("SMTP_PASSWORD", kPassword, 1);
      }
      // The first freopen empties the log file and the second appends to it, so that stderr does
      // not wipe what stdout wrote.
      if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr))
        ::_exit(126);
      ::execl("/usr/bin/python3", "python3", QV_SMTP_CAPTURE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The server needs time to start listening, so the parent tries the port for up to 20 seconds.
    // The result is kept in started_, which Server() checks.
    started_ = testing::WaitUntil([&] { return testing::PortAnswers("127.0.0.1", port_, 200); },
                                  std::chrono::seconds(20));
  }
  ~CaptureServer() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    // The waitpid reaps the child, so no server outlives its test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    if (!fs::exists(out_)) return out;
    // The directory is read in no fixed order, so callers must look into the messages and not rely
    // on their position.
    for (const auto& e : fs::directory_iterator(out_)) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }

 private:
  fs::path out_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

class EmailSenderDbTest : public testing::ProgramDatabaseTest {
 protected:
  EmailSenderDbTest() : ProgramDatabaseTest("qv_mistrel_email", "mistrel") {}

  // A test CA with a server certificate for 127.0.0.1, and a self-signed one nobody trusts.
  static void SetUpTestSuite() {
    ProgramDatabaseTest::SetUpTestSuite();
    // Made once and shared by the suite's tests; TearDownTestSuite deletes the folder.
    certs_ = new testing::TempFolder("qv_mail_certs");
    const std::string d = certs_->path().string();
    // With -nodes the keys are not encrypted, so the server can load them without a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd " + d + " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext && "
        "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=qv test CA' && "
        "openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=localhost' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext && "
        "openssl req -x509" + ec + " -keyout stranger.key -out stranger.pem -days 2 "
        "-subj '/CN=localhost' -addext 'subjectAltName=IP:127.0.0.1' ) >/dev/null 2>&1";
    // The parenthesis opened here closes at the end of the script, so the redirection covers the
    // output of all its commands.
    certs_ok_ = std::system(("( " + script).c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
    ProgramDatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without its
    // certificates.
    ASSERT_TRUE(certs_ok_) << "openssl could not make the test certificates";
    log_.SetLogLevel(common::TLogLevel::stDebug);
    options_.smtp.ca_file = (certs_->path() / "ca.pem").string();
    options_.smtp.connect_timeout_s = 5;
    options_.smtp.timeout_s = 20;
    options_.map_base_url = "https://mapas.exemplo";
  }

  std::unique_ptr<CaptureServer> Server(const CaptureServer::Mode& mode) {
    // Each server gets a folder with a new name, so a test that starts several in a loop counts
    // just the messages of the current one.
    auto s = std::make_unique<CaptureServer>(folder_.path() / testing::UniqueName("smtp"), mode);
    EXPECT_TRUE(s->started()) << "capture server did not start";
    return s;
  }
  CaptureServer::Mode Tls(bool implicit, bool auth, const char* name = "server") const {
    return {certs_->path() / (std::string(name) + ".pem"),
            certs_->path() / (std::string(name) + ".key"), implicit, auth};
  }

  std::string Logs() { return testing::ReadLogs(ProgramPath(), "", testing::LogDepth::kWholeSubtree); }

  static TNovoAlarme Alarm(int company, const std::string& plate) {
    TNovoAlarme a;
    a.CodigoEmpresa = company;
    a.CodigoAlarmeEvento = 931;
    a.Identificador = "CAM-" + plate;
    a.Placa = plate;
    a.Operacao = "Distribuição";
    a.DescricaoAlarme = "Porta aberta";
    a.DataHora = platform::TDateTime::FromParts({2026, 12, 17, 9, 5, 7, 0});
    a.Lat = -23550000;
    a.Lng = -46633300;
    return a;
  }

  // Delivers one alarm through a list made of one company and one recipient key.
  void SendThrough(const SmtpServer& server, const std::string& to = "ana@x.exemplo") {
    auto settings = std::make_unique<TEmailConfiguracao>();
    settings->Adicionar(1, TEmpresaSMTP{"central@frota.exemplo", server});
    // The recipient key is built from company 1, event 931 and the plate, and must match the alarm
    // sent on the next line, or the alarm would find no recipient.
    TEmail email(log_, options_, std::move(settings), {{ChaveEmail(1, 931, "ABC1D23"), to}});
    email.Enviar(Alarm(1, "ABC1D23"));
  }

  static SmtpServer Plain(int port) {
    SmtpServer s;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
  }

  static testing::TempFolder* certs_;
  static bool certs_ok_;
  testing::TempFolder folder_{"qv_mail"};
  EmailOptions options_;
};

testing::TempFolder* EmailSenderDbTest::certs_ = nullptr;
bool EmailSenderDbTest::certs_ok_ = false;

TEST_F(EmailSenderDbTest, SubscribersOfEveryCompanyGetOneMessagePerAlarm) {
  auto server = Server({});
  // Earlier subscriptions are cleared so that they add no recipients. The rows then go in from
  // referred to referring: type 901, alarm 921, event 911, and 931, which ties alarm 921 to event
  // 911 and is the code the alarms carry.
  for (const char* sql : {
           "DELETE FROM ALARMES_USUARIOS", "DELETE FROM USUARIOS_GRUPOSCONTROLE",
           "DELETE FROM GRUPOSCONTROLE_VEICULOS",
           "UPDATE OR INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR) VALUES (901, 'T1')",
           "UPDATE OR INSERT INTO ALARMES (CODIGO, DESCRICAO) VALUES (921, 'Porta')",
           "UPDATE OR INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, "
           "CODIGOTIPODISPOSITIVO) VALUES (911, 'S1', 901)",
           "UPDATE OR INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME) "
           "VALUES (931, 921, 911, 1)",
       })
    Db().Execute(sql);
  const int port = server->port();
  // The sender address has capitals and the host has spaces around it on purpose: delivery needs
  // the host trimmed, and the envelope check below expects the address in lower case.
  for (int company : {1, 2})
    Db().Execute(fmt::format(
        "UPDATE OR INSERT INTO EMPRESAS (CODIGO, DESCRICAO, ATIVA, APAGADO, EMAIL, SERVIDOR_EMAIL, "
        "PORTA_EMAIL, AUTENTICACAO_EMAIL, SSL) VALUES ({0}, 'Frota {0}', 'T', 'F', "
        "'Central{0}@Frota.exemplo', ' 127.0.0.1 ', {1}, 'F', 'F')",
        company, port));
  // Port 0 makes company 3's settings incomplete: it must give a log line and not stop the mail of
  // companies 1 and 2.
  Db().Execute(
      "UPDATE OR INSERT INTO EMPRESAS (CODIGO, DESCRICAO, ATIVA, APAGADO, SERVIDOR_EMAIL, "
      "PORTA_EMAIL) VALUES (3, 'Sem porta', 'T', 'F', 'smtp.exemplo', 0)");
  Db().Execute("UPDATE OR INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (3, 1)");
  Db().Execute("UPDATE OR INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (31, 3)");
  struct Vehicle { int code; const char* plate; int company; int group; };
  // Vehicle 12 of company 1 is in control group 70 and vehicle 13 of company 2 in group 71; users
  // get a vehicle's alarms through the same group numbers.
  for (const Vehicle& v : {Vehicle{12, "ABC1D23", 1, 70}, Vehicle{13, "XYZ9K88", 2, 71}}) {
    Db().Execute(fmt::format("UPDATE OR INSERT INTO VEICULOS (CODIGO, PLACA, CODIGOEMPRESA) "
                             "VALUES ({}, '{}', {})", v.code, v.plate, v.company));
    Db().Execute(fmt::format(
        "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) VALUES ({0}, {0}, 200, 31, 921, {1})",
        v.code, v.group));
  }
  struct User { int code; int company; const char* email; int group; const char* apagado; };
  // Users 1 and 2 share group 70 and so one message; user 3 is alone in group 71. User 4 is
  // subscribed like the first two but marked as deleted, and is not among the expected recipients.
  for (const User& u : {User{1, 1, "Ana@X.exemplo", 70, "F"}, User{2, 1, "bruno@x.exemplo", 70, "F"},
                        User{3, 2, "carla@y.exemplo", 71, "F"}, User{4, 1, "saiu@x.exemplo", 70, "T"}}) {
    Db().Execute(fmt::format("UPDATE OR INSERT INTO USUARIOS (CODIGO, NOME, CODIGOEMPRESA, EMAIL, "
                             "APAGADO) VALUES ({0}, 'U{0}', {1}, '{2}', '{3}')",
                             u.code, u.company, u.email, u.apagado));
    Db().Execute(fmt::format("INSERT INTO ALARMES_USUARIOS (CODIGOUSUARIO, CODIGOALARMEEVENTOS, "
                             "ALARME) VALUES ({}, 931, 'T')", u.code));
    Db().Execute(fmt::format("INSERT INTO USUARIOS_GRUPOSCONTROLE (CODIGOUSUARIO, "
                             "CODIGOGRUPOCONTROLE) VALUES ({}, {})", u.code, u.group));
  }

  TEnviadorEmail::Wiring wiring;
  wiring.log = &log_;
  wiring.options = options_;
  TEnviadorEmail sender(std::move(wiring));
  sender.Start();
  sender.InformarNovoAlarme(Alarm(1, "ABC1D23"));
  sender.InformarNovoAlarme(Alarm(2, "XYZ9K88"));
  sender.InformarNovoAlarme(Alarm(1, "NINGUEM1"));  // nobody subscribed: no message
  // Sent() also counts the alarm without subscribers: it reaches 3 while two messages arrive.
  ASSERT_TRUE(testing::WaitUntil([&] { return sender.Sent() == 3; }, std::chrono::seconds(30)))
      << Logs();
  // After the end an alarm is refused with an exception instead of being queued where nobody would
  // take it.
  sender.Finalizar();
  sender.JoinThread();
  EXPECT_THROW(sender.InformarNovoAlarme(Alarm(1, "ABC1D23")), std::runtime_error);

  const auto messages = server->Messages();
  ASSERT_EQ(messages.size(), 2u) << Logs();
  int both = 0, other = 0;
  for (const auto& m : messages) {
    // The order of the recipients within one message is not fixed, so both are accepted.
    if (m.find("X-Envelope-To: ana@x.exemplo, bruno@x.exemplo") != std::string::npos ||
        m.find("X-Envelope-To: bruno@x.exemplo, ana@x.exemplo") != std::string::npos) {
      ++both;
      EXPECT_NE(m.find("X-Envelope-From: central1@frota.exemplo"), std::string::npos);
      EXPECT_NE(m.find("Subject: Grupo Marsk - ***ALARME*** - Porta aberta"), std::string::npos);
      EXPECT_NE(m.find("ABC1D23"), std::string::npos);
    }
    // The line end after the address shows that carla is the last recipient named, with nobody
    // from company 1 behind her.
    if (m.find("X-Envelope-To: carla@y.exemplo\r\n") != std::string::npos) ++other;
  }
  EXPECT_EQ(both, 1) << messages[0];
  EXPECT_EQ(other, 1) << "the second company's subscribers are mailed too";
  EXPECT_NE(Logs().find("Servidor de e-mail [smtp.exemplo] em branco ou porta[0] não informada "
                        "corretamente no cadastro de empresa"),
            std::string::npos);
}

TEST_F(EmailSenderDbTest, PlainAuthenticatedAndImplicitTlsModesDeliver) {
  struct Case {
    const char* name;
    bool tls, implicit, auth;
    const char* tls_header;
  } cases[] = {{"plain", false, false, false, "X-TLS: False"},
               {"STARTTLS and AUTH", true, false, true, "X-TLS: True"},
               {"implicit TLS and AUTH", true, true, true, "X-TLS: True"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server(c.tls ? Tls(c.implicit, c.auth) : CaptureServer::Mode{});
    // The "T" or "F" chooses implicit TLS, not TLS as such: with "F" the STARTTLS case must still
    // report X-TLS: True. The TLS version text is passed with spaces around it, and delivery must
    // work all the same.
    auto smtp = TEmailConfiguracao::CriarSMTP(log_, "127.0.0.1", server->port(), c.auth,
                                              "qvtest", kPassword, c.implicit ? "T" : "F",
                                              " sslvTLSv1 ");
    ASSERT_TRUE(smtp);
    SendThrough(*smtp);
    const auto messages = server->Messages();
    ASSERT_EQ(messages.size(), 1u) << Logs();
    EXPECT_NE(messages[0].find(c.tls_header), std::string::npos) << messages[0];
    if (c.auth) {
      EXPECT_NE(messages[0].find("X-Auth-User: qvtest"), std::string::npos);
    }
  }
  EXPECT_EQ(Logs().find(kPassword), std::string::npos) << "the password reached a log";
}

TEST_F(EmailSenderDbTest, AServerWhoseCertificateDoesNotVerifyGetsNoMessageNorPassword) {
  for (bool implicit : {true, false}) {
    SCOPED_TRACE(implicit ? "implicit TLS" : "STARTTLS");
    // The login data given to the client is right, so the certificate is the one thing that can
    // stop the delivery.
    auto server = Server(Tls(implicit, true, "stranger"));
    auto smtp = TEmailConfiguracao::CriarSMTP(log_, "127.0.0.1", server->port(), true, "qvtest",
                                              kPassword, implicit ? "T" : "F", "");
    ASSERT_TRUE(smtp);
    SendThrough(*smtp);
    EXPECT_TRUE(server->Messages().empty());
  }
  const std::string logs = Logs();
  // The failure ends in the log and not in an exception, since SendThrough returned normally.
  EXPECT_NE(logs.find("TEmail.Enviar"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
}

TEST_F(EmailSenderDbTest, IncompleteSettingsAndARefusedConnectionAreLoggedAndSendNothing) {
  // Settings that cannot work give a null client: first port 0, then a login without a user name.
  EXPECT_FALSE(TEmailConfiguracao::CriarSMTP(log_, "smtp.exemplo", 0, false, "", "", "F", ""));
  EXPECT_FALSE(TEmailConfiguracao::CriarSMTP(log_, "smtp.exemplo", 587, true, "", kPassword, "F",
                                             ""));
  const int closed = FreePort();
  SendThrough(Plain(closed));
  const std::string logs = Logs();
  EXPECT_NE(logs.find("Servidor de e-mail [smtp.exemplo] em branco ou porta[0] não informada "
                      "corretamente no cadastro de empresa"),
            std::string::npos)
      << logs;
  // A password was given, yet the log shows empty brackets for it: its value is not written even
  // when the settings are refused.
  EXPECT_NE(logs.find("Autenticação requirida mas usuário [] e/ou senha [] em branco configurado "
                      "no cadastro de empresa"),
            std::string::npos);
  // The prefix is the recipient key, with the company padded to three digits: 1, 931 and ABC1D23
  // give 001_931_ABC1D23.
  EXPECT_NE(logs.find("[001_931_ABC1D23] Não foi possível conectar no servidor de e-mail"),
            std::string::npos);
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace quorvel::processes
