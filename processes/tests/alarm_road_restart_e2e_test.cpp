// The alarm road to its two ends, with the broker restarted in the middle: a device server's
// panic events through corvane become alarms stored by mistrel, reported to a "DBClient" peer and
// mailed through the SMTP capture server of the machine's services (STARTTLS and AUTH, its own
// certificate trusted through mistrel's settings). Every alarm, whether it was on its way before,
// during or after the restart, is stored, reported and mailed exactly once.
#ifdef QV_CORVANE_BINARY

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "processes/tests/alarm_road_e2e_fixture.h"
#include "processes/tests/process_test_support.h"
#include "testing/peers/scripted_peer.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A variable that is set but empty counts as unset, so an empty QV_SMTP_PORT still gives 2525 and
// not the 0 that atoi would make of it.
std::string Env(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? value : otherwise;
}

// A file that cannot be opened gives an empty string, not an exception, so callers see a missing
// file as one without content.
std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The capture server `scripts/services` runs, as its `env` command exports it.
struct CaptureServer {
  // Each instance reads the environment anew. The suite's set-up and the test each build one, so
  // both use the same server as long as the environment stays unchanged.
  std::string host = Env("QV_SMTP_HOST", "127.0.0.1");
  int port = std::atoi(Env("QV_SMTP_PORT", "2525").c_str());
  std::string user = Env("QV_SMTP_USER", "qvtest");
  fs::path password_file = Env("QV_SMTP_PASSWORD_FILE", "/var/tmp/qv-services/smtp/password");
  fs::path ca = Env("QV_SMTP_CA", "/var/tmp/qv-services/smtp/cert.pem");
  fs::path out = Env("QV_SMTP_OUT", "/var/tmp/qv-services/smtp/out");

  std::string Password() const {
    // The line ending of the password file is not part of the secret: "abc\r\n" becomes "abc"
    // before it is written to SENHA_EMAIL.
    std::string p = FileText(password_file);
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    return p;
  }
  // The messages addressed to `recipient` (the folder is shared with other runs).
  std::vector<std::string> MessagesTo(const std::string& recipient) const {
    std::vector<std::string> found;
    // With the error code, a folder that does not exist gives an empty range instead of throwing,
    // so a polling wait simply tries again.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(out, error)) {
      if (entry.path().extension() != ".eml") continue;
      std::string text = FileText(entry.path());
      // The closing "\r\n" makes the match cover the whole rest of the header line, so a longer
      // address that merely starts with `recipient` is not counted.
      if (text.find("X-Envelope-To: " + recipient + "\r\n") != std::string::npos)
        found.push_back(std::move(text));
    }
    return found;
  }
};

class AlarmRoadRestartE2eTest : public test::AlarmRoadFixture {
 protected:
  static void SetUpTestSuite() {
    AlarmRoadFixture::SetUpTestSuite();
    // Db() is used only when there is a database, the same condition under which the base fixture
    // inserts its rows.
    if (!HasDatabase()) return;
    const CaptureServer smtp;
    // A recipient no other run uses: the capture folder keeps every run's messages.
    recipient_ = fmt::format("road{}.{}@frota.exemplo", ::getpid(),
                             std::chrono::system_clock::now().time_since_epoch().count());
    // Company 1 comes from AddRoadRows, so this is an update and the base set-up must run first.
    // SSL stays 'F' although the test expects "X-TLS: True": the encryption comes from STARTTLS on
    // a plain connection.
    Db().Execute(fmt::format(
        "UPDATE EMPRESAS SET ATIVA = 'T', APAGADO = 'F', EMAIL = 'central@frota.exemplo', "
        "SERVIDOR_EMAIL = '{}', PORTA_EMAIL = {}, AUTENTICACAO_EMAIL = 'T', USUARIO_EMAIL = '{}', "
        "SENHA_EMAIL = '{}', SSL = 'F' WHERE CODIGO = 1",
        smtp.host, smtp.port, smtp.user, smtp.Password()));
    Db().Execute(
        fmt::format("INSERT INTO USUARIOS (CODIGO, NOME, CODIGOEMPRESA, EMAIL, APAGADO) "
                    "VALUES (1, 'Operadora', 1, '{}', 'F')",
                    recipient_));
    // 700 is the ALARMES_EVENTOS row that the base fixture links to device event 5; this row ties
    // the user to that alarm.
    Db().Execute(
        "INSERT INTO ALARMES_USUARIOS (CODIGOUSUARIO, CODIGOALARMEEVENTOS, ALARME) "
        "VALUES (1, 700, 'T')");
    // Control group 1 is the one vehicle 1 has in GRUPOSCONTROLE_VEICULOS, so user and vehicle
    // share a group.
    Db().Execute(
        "INSERT INTO USUARIOS_GRUPOSCONTROLE (CODIGOUSUARIO, CODIGOGRUPOCONTROLE) "
        "VALUES (1, 1)");
  }

  // The stored alarm codes reported in "InformarNovosAlarmes" messages.
  static std::vector<int64_t> ReportedCodes(const std::vector<platform::StompFrame>& frames) {
    // Repeated codes are kept on purpose: an alarm reported twice must make the list longer than
    // the stored one. One message may carry several codes.
    std::vector<int64_t> codes;
    for (const auto& f : frames)
      if (f.Header("Funcao") == "InformarNovosAlarmes")
        for (int64_t code : testing::BodyIntegers(f.body, "CodigoAlarmeVeiculo"))
          codes.push_back(code);
    return codes;
  }
  static int Stored() { return std::stoi(Text("SELECT COUNT(*) FROM VEICULOS_ALARMES")); }
  static std::vector<int64_t> StoredCodes() {
    std::vector<int64_t> codes;
    // Reads over a connection of its own, ordered by code so that the result can be compared
    // directly with the sorted reported codes.
    platform::firebird::Database connection(Db().Settings());
    connection.Connect();
    auto transaction = testing::ReadCommittedTransaction(connection);
    transaction->Start();
    platform::firebird::DataSet query(nullptr, transaction.get(),
                                      "SELECT CODIGO FROM VEICULOS_ALARMES ORDER BY CODIGO");
    for (query.Open(); !query.Eof(); query.Next()) codes.push_back(query.Fields(0).AsInteger());
    query.Close();
    transaction->Commit();
    // The transaction works on this connection, so it is released before the disconnect.
    transaction.reset();
    connection.Disconnect();
    return codes;
  }

  static std::string recipient_;
};

std::string AlarmRoadRestartE2eTest::recipient_;

TEST_F(AlarmRoadRestartE2eTest, EveryAlarmIsStoredReportedAndMailedOnceAcrossABrokerRestart) {
  const CaptureServer smtp;
  ASSERT_TRUE(testing::PortAnswers(smtp.host, smtp.port))
      << "no SMTP capture server on " << smtp.port << ": run scripts/services start";
  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder corvane_folder("qv_road_restart_corvane");
  testing::TempFolder mistrel_folder("qv_road_restart_mistrel");
  // Both peers are held by pointer because they are destroyed and made again around the broker's
  // restart.
  auto dbclient =
      std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(), "DBClient", "DBClient");
  auto device_server = std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(),
                                                               "AvlVelmira", "AvlVelmira");
  auto mistrel =
      Start(broker, mistrel_folder, QV_MISTREL_BINARY, testing::UniqueName("mistrel_restart"),
            "ServidorProcessos", fmt::format("[Email]\nCaFile={}\n", smtp.ca.string()));
  auto corvane = Start(broker, corvane_folder, QV_CORVANE_BINARY,
                       testing::UniqueName("corvane_restart"), "Tarnwell");
  // Gives at most the last 8000 characters: a log of 10000 is cut from position 2000, a shorter
  // one is whole. It is read when called, so a failure shows the log of that moment.
  const auto mistrel_log = [&] {
    const std::string log = test::ReadLogs(mistrel_folder.path() / "Logs", "");
    return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  };
  for (auto* program : {corvane.get(), mistrel.get()})
    ASSERT_TRUE(testing::WaitUntil([&] { return program->Count("Gerenciamento ActiveMQ Ok") > 0; },
                                   90s, 100ms))
        << program->Tail();

  // One alarm, the whole road: stored, reported, mailed.
  device_server->Send({"Tarnwell", "InserirBaixaAlarmes", "", test::PanicPacket(1, 1)});
  ASSERT_TRUE(dbclient->WaitFor(
      [](const platform::StompFrame& f) { return f.Header("Funcao") == "InformarNovosAlarmes"; },
      60000))
      << mistrel_log();
  EXPECT_EQ(Stored(), 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return !smtp.MessagesTo(recipient_).empty(); }, 60s, 200ms))
      << mistrel_log();
  {
    // Event 1 happens at 12:00:00 GMT, which the mail shows as 09:00:00 local time.
    const std::string message = smtp.MessagesTo(recipient_).front();
    for (const char* text :
         {"X-Envelope-From: central@frota.exemplo", "X-TLS: True", "X-Auth-User: qvtest",
          "X-Priority: 1", "Pânico", "QVE2E01", "17/12/2026 09:00:00"})
      EXPECT_NE(message.find(text), std::string::npos) << text << "\n" << message;
  }

  // Then 20 alarms in two packets: the broker is stopped as soon as corvane has taken the first,
  // and the second comes once both programs are back on the broker.
  constexpr int kBefore = 12, kAfter = 8, kTotal = 1 + kBefore + kAfter;
  const std::string taken = "InserirComandoAlarmeV2[LISTAEVENTOS.COUNT = 1]";
  // The first alarm may already have logged this line, so the wait below looks for an increase and
  // not for a count above zero.
  const int taken_before = corvane->Count(taken);
  // Events 2 to 13.
  device_server->Send({"Tarnwell", "InserirBaixaAlarmes", "", test::PanicPacket(2, kBefore)});
  ASSERT_TRUE(testing::WaitUntil([&] { return corvane->Count(taken) > taken_before; }, 30s, 20ms))
      << corvane->Tail();
  device_server.reset();
  broker.Stop();
  // The first peer keeps what came before the stop; a new one listens from the restart on.
  std::vector<platform::StompFrame> reports = dbclient->Received();
  // The frames were copied just above because the peer's own list goes with it.
  dbclient.reset();
  // With the broker down, corvane must still write the whole packet to the database: 1 + 12 = 13
  // rows, the first alarm's row included.
  ASSERT_TRUE(testing::WaitUntil(
      [] { return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") == std::to_string(1 + kBefore); },
      60s, 200ms))
      << corvane->Tail();
  broker.Start();
  // The new listener is made before the wait for the programs, so reports mistrel sends once it is
  // back find someone to receive them.
  dbclient =
      std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(), "DBClient", "DBClient");
  device_server = std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(),
                                                          "AvlVelmira", "AvlVelmira");
  // Both processes kept running, so their first connection is still counted; the second line
  // proves the reconnection.
  for (auto* program : {corvane.get(), mistrel.get()})
    ASSERT_TRUE(testing::WaitUntil([&] { return program->Count("Gerenciamento ActiveMQ Ok") >= 2; },
                                   120s, 200ms))
        << program->Tail();
  // Events 14 to 21, which completes the 21 of kTotal.
  device_server->Send(
      {"Tarnwell", "InserirBaixaAlarmes", "", test::PanicPacket(2 + kBefore, kAfter)});

  // The waits use "at least" so that a surplus ends them too; the exact comparisons further down
  // then fail on it.
  ASSERT_TRUE(testing::WaitUntil([] { return Stored() >= kTotal; }, 90s, 200ms))
      << mistrel_log() << "\nraw alarms: " << Text("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP");
  // Joins the frames saved before the stop with those of the current peer, read afresh at each
  // call, so the count covers both sides of the restart.
  const auto all_reported = [&] {
    std::vector<platform::StompFrame> frames = reports;
    const auto after = dbclient->Received();
    frames.insert(frames.end(), after.begin(), after.end());
    return ReportedCodes(frames);
  };
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return all_reported().size() >= static_cast<std::size_t>(kTotal); }, 60s, 200ms))
      << all_reported().size() << " reported\n"
      << mistrel_log();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return smtp.MessagesTo(recipient_).size() >= static_cast<std::size_t>(kTotal); }, 60s,
      200ms))
      << smtp.MessagesTo(recipient_).size() << " mailed\n"
      << mistrel_log();
  // Late duplicates would come within a pass or two.
  std::this_thread::sleep_for(2s);

  const std::vector<int64_t> stored = StoredCodes();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kTotal));
  // Events are one second apart, so each has its own time. If one were lost and another stored
  // twice there would still be 21 rows, but only 20 distinct times.
  EXPECT_EQ(Text("SELECT COUNT(DISTINCT DATAHORA_GMT) FROM VEICULOS_ALARMES"),
            std::to_string(kTotal));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), "0");
  std::vector<int64_t> reported = all_reported();
  // Reports may arrive in another order than the codes were given; sorting leaves only losses,
  // repeats and strangers as differences.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, stored) << "each stored alarm reported once, nothing else";

  const std::vector<std::string> messages = smtp.MessagesTo(recipient_);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kTotal));
  std::set<std::string> times;
  for (const auto& m : messages) {
    // The 19 characters are a full "17/12/2026 09:00:20". A message without such a time adds
    // nothing to the set, so 21 messages with 21 different times mean one mail for each alarm.
    const auto at = m.find("17/12/2026 09:");
    if (at != std::string::npos) times.insert(m.substr(at, 19));
  }
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kTotal)) << "one message per alarm";
  EXPECT_EQ(mistrel->Stop(), 0);
  EXPECT_EQ(corvane->Stop(), 0);
}

}  // namespace
}  // namespace quorvel::processes

#endif  // QV_CORVANE_BINARY
