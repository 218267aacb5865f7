/*
 * Checks the bytes that the command builders produce, then runs the console commands against a
 * recording broker and reads back the JSON they queue. The second test is one running sequence:
 * the broker keeps what was sent, so the indexes and counts in later checks depend on the sends
 * before them. Adding, removing or moving a send that succeeds shifts those numbers.
 */
#include "keyboard/tools/test_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::keyboard {
namespace {

using Json = nlohmann::ordered_json;

TEST(TestTools, CommandBytes) {
  // In the fourth case 70 is "p", 07 and 06 are the command and region bytes, 0102 is offset 258
  // with the high byte first, 0003 is the image size and 414243 is "ABC".
  const struct {
    PendenciaTeste p;
    const char* comando;
    const char* hexa;
  } cases[] = {
      {PendenciaMensagem("Oi"), "", "7030300D4F690D"},
      {PendenciaAviso("Oi"), "", "7001024F69"},
      {PendenciaSemP("0A1b"), "", "700A1B"},
      {PendenciasRegiao("ABC", "6", "258")[0], "PRG", "700706010200034142 43"},
      {PendenciasRegiao("ABC", "6", "258")[1], "", "70090003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hexa);
    EXPECT_EQ(c.p.comando, c.comando);
    std::string expected = c.hexa;
    // The blank in an expected string only helps the reader, so it goes before the comparison.
    expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
    EXPECT_EQ(StringParaHexa(c.p.parametros), expected);
  }
}

TEST(TestTools, ConsoleCommandsQueueAtTarnwell) {
  testing::TempFolder folder("qv_stavrik_tools");
  testing::FakeClock clock;
  common::TQuorvelLogger log(clock);
  log.SetDiretorio("Logs/keyboard-tests");
  testing::RecordingBroker broker;
  bool started = false;
  std::map<std::string, platform::ConsoleCommand> tools;
  // The getter reads `started` at each run, so commands built before the broker is ready work once
  // the flag changes.
  for (auto& c : ComandosTeste([&]() -> common::BrokerLink* { return started ? &broker : nullptr; },
                               log, folder.path()))
    tools.emplace(c.name, std::move(c));
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_THROW(tools.at("enviar-msg").run("KB1|Oi"), std::runtime_error);  // not started yet
  started = true;

  tools.at("enviar-msg").run("KB1|Olá");
  const auto sent = broker.MessagesOf("InserirPendencia");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "Tarnwell");
  EXPECT_EQ(
      sent[0].body,
      R"({"NumeroSerie":"KB1","IdentificadorDispositivo":"10","Tecnologia":"10","Comando":"","Parametros":"p00\rOlá\r"})");
  tools.at("enviar-aviso").run("|x");  // the default serial
  EXPECT_EQ(Json::parse(broker.MessagesOf("InserirPendencia")[1].body)["NumeroSerie"], "00000003");

  try {
    // An empty command is refused before the queueing wrapper runs, so the text arrives without
    // the "Erro no envio" prefix.
    tools.at("enviar-comando-sem-p").run("KB1|");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Favor preencher corretamente os campos");
  }
  // The region image is a file of the program's folder only.
  EXPECT_THROW(tools.at("enviar-regiao").run("KB1|../etc/passwd|6|0"), std::invalid_argument);
  // A missing file is an ordinary answer, not an exception, and queues nothing.
  EXPECT_EQ(tools.at("enviar-regiao").run("KB1|falta.bin|6|0"),
            "Arquivo não encontrado: falta.bin");
  std::ofstream(folder.path() / "regiao6.bin", std::ios::binary) << "ABC";
  // The empty file field selects "regiao6.bin", written just above.
  tools.at("enviar-regiao").run("KB1||6|0");
  const auto region = broker.MessagesOf("InserirPendencia");
  // One message, one notice and the two halves of the region make four; the refused runs added
  // none.
  ASSERT_EQ(region.size(), 4u);
  EXPECT_EQ(Json::parse(region[2].body)["Comando"], "PRG");
  EXPECT_EQ(Json::parse(region[3].body)["Comando"], "");

  tools.at("enviar-lista-cg").run("");
  EXPECT_EQ(broker.MessagesOf("EnviarListaCGTeclado").size(), 1u);
  // The page puts the typed serial between the brackets.
  EXPECT_EQ(tools.at("enviar-cg-dispositivo").confirm,
            "Confirma o envio de CG para o dispositivo? [%s]");
  // The blanks around the serial are trimmed before it enters the body.
  tools.at("enviar-cg-dispositivo").run(" KB1 ");
  EXPECT_EQ(
      broker.MessagesOf("MacrosVerificarCRCCG")[0].body,
      R"({"NumeroSerie":"KB1","IdentificadorDispositivo":"10","Tecnologia":"10","CodigoCRC":-1,"DataHoraGMT":0})");
}

}  // namespace
}  // namespace quorvel::keyboard
