// A text command whose text is kept in the database comes to stavrik while the database server
// behind corvane is stopped, and once killed: stavrik asks corvane again until the server is
// back, the terminal receives the stored text (never an empty one) within kReconnectBound of
// the return, and the command ends once. stavrik holds no connection of its own: it logs no
// failure over the outage.
#ifdef QV_CORVANE_BINARY
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "keyboard/tests/terminal_road.h"
#include "testing/db/private_database_server.h"
#include "testing/stomp/private_broker.h"

namespace quorvel::keyboard {
namespace {

using namespace std::chrono_literals;

// From the server's start to the terminal's command: corvane's answering worker connects again
// at its next request, and stavrik asks every 10 s.
constexpr auto kReconnectBound = 30s;
// corvane's failure lines over an outage in which stavrik asks four times: the failed connection
// once, in the answering worker's log and in the main log, and the look-up that found the
// connection lost.
constexpr int kFailureLinesPerOutage = 3;

TEST(StavrikOutage, TextLookUpsWaitForTheDatabaseAndAreAnsweredOnceItIsBack) {
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qvstavrikoutage");
  const auto text = [](int code) { return fmt::format("Carga liberada na doca {}", code); };
  for (int code : {721, 722})
    database->Execute(fmt::format("INSERT INTO COMANDOS_PLANOVIAGEM (CODIGO, "
                                  "CODIGOCOMANDODISPOSITIVO, PARAMETROS) VALUES ({0}, {0}, '{1}')",
                                  code, text(code)));
  testing::PrivateBroker broker;
  broker.Start();
  test::TerminalRoad road;
  road.Start(broker, database->ConnectionText());
  if (HasFatalFailure()) return;

  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    const int code = kill ? 722 : 721;
    const int corvane_failures = road.corvane->Count("Erro em (");
    if (kill)
      server.Kill();
    else
      server.Stop();
    road.Send(code, "10", "");
    // stavrik asks corvane four times while the server is away.
    std::this_thread::sleep_for(32s);
    EXPECT_EQ(road.device->ReadFrame(100ms), std::nullopt) << "a command without its text";
    server.Start();
    const auto started = std::chrono::steady_clock::now();
    const auto command = road.device->AnswerCommand("[[", kReconnectBound);
    RecordProperty(kill ? "reconnect_ms_killed" : "reconnect_ms_stopped",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count()));
    ASSERT_TRUE(command) << road.stavrik->Tail() << road.corvane->Tail();
    EXPECT_EQ(command->body,
              std::string("p\x05") + static_cast<char>(text(code).size()) + text(code));
    EXPECT_TRUE(road.tarnwell->WaitFor([&](const platform::StompFrame& f) {
      const auto body = nlohmann::json::parse(f.body, nullptr, false);
      return f.Header("Funcao") == "AdicionarMensagemHistorico" && body.is_object() &&
             body.value("Mensagem", "") == text(code);
    }))
        << road.stavrik->Tail();
    EXPECT_TRUE(road.Ended(code));
    const int failures = road.corvane->Count("Erro em (") - corvane_failures;
    RecordProperty(kill ? "corvane_failure_lines_killed" : "corvane_failure_lines_stopped",
                   failures);
    EXPECT_LE(failures, kFailureLinesPerOutage) << road.corvane->Logs();
  }
  EXPECT_EQ(road.stavrik->Count("sem resposta"), 0) << road.stavrik->Tail();
  EXPECT_EQ(road.stavrik->Count("Erro em ("), 0) << road.stavrik->Tail();
  EXPECT_EQ(road.device->ReadFrame(1000ms), std::nullopt) << "a command sent twice";
  road.Stop();
  database.reset();
}

}  // namespace
}  // namespace quorvel::keyboard
#endif  // QV_CORVANE_BINARY
