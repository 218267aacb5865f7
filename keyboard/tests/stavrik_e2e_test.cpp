// The real stavrik binary against the real broker: it takes "ReceberComandos" for a terminal,
// carries the command to the tunnel (a stand-in that holds the write unanswered), refuses a
// second command for the same terminal while the first runs, and stops in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/wait.h"

namespace quorvel::keyboard {
namespace {

using Json = nlohmann::json;

std::string Commands(const std::string& serial, int code) {
  Json command = {{"Codigo", code},
                  {"CodigoUsuario", 3},
                  {"IdentificadorComando", "01"},
                  {"IdentificadorDispositivo", "10"},
                  {"NumeroSerie", serial},
                  {"Parametros", "TimeOut=00:02:00\rTotal=1\rE=\rA=\rT=1\rC=S\rV=p5\r"},
                  {"TunelOrigem", ""}};
  return Json{{"Comandos", Json::array({command})}}.dump();
}

std::vector<Json> StatusOf(const testing::ScriptedPeer& db_client, const std::string& serial) {
  std::vector<Json> status;
  for (const auto& frame : db_client.Received()) {
    if (frame.Header("Funcao") != "AtualizarStatusPendencia") continue;
    const Json body = Json::parse(frame.body, nullptr, false);
    if (body.is_object() && body.value("NumeroSerie", "") == serial) status.push_back(body);
  }
  return status;
}

TEST(StavrikE2e, TakesCommandsOnePerTerminalAndStopsInOrder) {
  testing::RequireBroker();
  const auto broker = testing::BrokerEndpoint();
  const std::string identity = testing::UniqueName("stavrik_e2e");
  const std::string serial = testing::UniqueName("KB");
  const std::string tunnel_name = testing::UniqueName("tunel_e2e");

  // The tunnel stand-in answers only this terminal: "Solicitar" is Ok, the write is held.
  testing::ScriptedPeer tunnel(broker.host, broker.port, tunnel_name, "TunelVelmira");
  tunnel.AddRule([&](const platform::StompFrame& frame) -> std::vector<testing::PeerReply> {
    const Json body = Json::parse(frame.body, nullptr, false);
    if (frame.Header("Funcao") != "Solicitar" || !body.is_object() ||
        body.value("NumeroSerie", "") != serial)
      return {};
    Json answer = {{"NumeroSerie", serial},
                   {"CodigoComando", body["CodigoComando"]},
                   {"Resultado", 0},
                   {"TimeOut", -1},
                   {"WeekNumberRollover", false}};
    return {{"TecladoVelmira", "Solicitar", frame.Header("Sender"), answer.dump()}};
  });
  testing::ScriptedPeer db_client(broker.host, broker.port, "DBClient", "DBClient");

  testing::TempFolder folder("qv_stavrik");
  testing::ProgramProcess stavrik(folder.path(), QV_STAVRIK_BINARY, identity);
  stavrik.WriteFile(
      identity + ".dat",
      "[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n[ActiveMQ]\nIP=" + broker.host +
          "\nPorta=" + std::to_string(broker.port) + "\nIdentificador=" + identity + "\n");
  ASSERT_TRUE(stavrik.Run());
  ASSERT_TRUE(testing::WaitUntil([&] { return stavrik.Count("Gerenciamento de ActiveMQ OK") > 0; },
                                 std::chrono::seconds(30)))
      << stavrik.Tail();

  db_client.Send({"TecladoVelmira", "ReceberComandos", identity, Commands(serial, 501)});
  const auto write = tunnel.WaitFor(
      [&](const platform::StompFrame& f) { return f.Header("Funcao") == "Escrever"; }, 20000);
  ASSERT_TRUE(write) << stavrik.Tail();
  EXPECT_EQ(write->Header("Receiver"), tunnel_name);
  const Json written = Json::parse(write->body);
  EXPECT_EQ(written["NumeroSerie"], serial);
  EXPECT_EQ(written["CodigoComando"], 501);
  EXPECT_EQ(written["Mensagem"], "p\x05");

  // The first command is still running: the second is not taken, the first is reported again.
  db_client.Send({"TecladoVelmira", "ReceberComandos", identity, Commands(serial, 502)});
  ASSERT_TRUE(testing::WaitUntil([&] { return StatusOf(db_client, serial).size() >= 2; },
                                 std::chrono::seconds(20)))
      << stavrik.Tail();
  const auto status = StatusOf(db_client, serial);
  EXPECT_EQ(status[0]["CodigoPendencia"], 501);
  EXPECT_EQ(status[0]["StatusPendencia"], "E");
  EXPECT_EQ(status[1]["CodigoPendencia"], 501);
  EXPECT_EQ(status[1]["StatusPendencia"], "E");
  int solicitar = 0;
  for (const auto& frame : tunnel.Received())
    if (frame.Header("Funcao") == "Solicitar" && frame.body.find(serial) != std::string::npos)
      ++solicitar;
  EXPECT_EQ(solicitar, 1);

  // Stopping ends the running command (its final report goes out before the broker stops).
  EXPECT_EQ(stavrik.Stop(), 0) << stavrik.Tail();
  ASSERT_TRUE(testing::WaitUntil([&] { return StatusOf(db_client, serial).size() >= 3; },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(StatusOf(db_client, serial)[2]["StatusPendencia"], "X");
  EXPECT_GT(stavrik.Count("Aguardando finalização dos comandos"), 0) << stavrik.Tail();
}

}  // namespace
}  // namespace quorvel::keyboard
