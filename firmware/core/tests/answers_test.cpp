// Received messages reach the transfer they belong to, and only that one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "firmware/core/answers.h"
#include "firmware/core/tests/scripted_peers.h"

namespace quorvel::firmware {
namespace {

using test::CampaignFixture;

// Receive delivers a message without a broker: it fills a TDadosSolicitacao as the broker side
// would, lets Classe(f.router) make the handler and runs it.
class FirmwareAnswers : public ::testing::Test {
 protected:
  void Receive(const std::string& function, const nlohmann::ordered_json& body,
               const std::string& sender = "TunelX") {
    common::TDadosSolicitacao data;
    data.Sender = sender;
    data.Funcao = function;
    data.Mensagem = body.dump();
    data.Log = log_;
    data.Clock = &f.clock;
    TProcessarSolicitacoesFirmware::Classe(f.router)(std::move(data))->Rodar();
  }

  CampaignFixture f;
  std::shared_ptr<common::TQuorvelLogger> log_ = std::make_shared<common::TQuorvelLogger>(f.clock);
};

// The scripted tunnel stays silent, so only the answers given through Receive can move the
// transfer on. The mixed spellings "solicitar" and "ESCREVER" show that the case of a function
// name does not matter.
TEST_F(FirmwareAnswers, TunnelAnswersAreMatchedBySerialAndCommandCode) {
  f.peers.script.permission = std::nullopt;  // the test answers
  f.peers.script.write = [](const test::SentRequest&) { return std::nullopt; };
  f.Start(f.Params("10", CampaignFixture::Keyboards(1)));
  ASSERT_TRUE(f.RunUntil([&] { return f.peers.SentOf("Solicitar").size() == 1; }));

  // Each of these two is wrong in one field: the first has another command code, the second
  // another serial number.
  Receive("solicitar", {{"NumeroSerie", "AVL10000"}, {"CodigoComando", -2}, {"Resultado", 0}});
  Receive("Solicitar", {{"NumeroSerie", "AVL99999"}, {"CodigoComando", -1}, {"Resultado", 0}});
  // The condition is never true, so this runs for the full two seconds and gives a wrongly
  // accepted answer time to show as an "Escrever".
  f.RunUntil([] { return false; }, std::chrono::seconds(2));
  EXPECT_TRUE(f.peers.SentOf("Escrever").empty());

  Receive("solicitar", {{"NumeroSerie", "AVL10000"}, {"CodigoComando", -1}, {"Resultado", 0}});
  ASSERT_TRUE(f.RunUntil([&] { return f.peers.SentOf("Escrever").size() == 1; }));
  // The write goes to whoever sent the permission, here the default sender of Receive.
  EXPECT_EQ(f.peers.SentOf("Escrever")[0].receiver, "TunelX");

  Receive("ESCREVER", {{"NumeroSerie", "AVL10000"}, {"CodigoComando", -1}, {"Resultado", 0}});
  ASSERT_TRUE(f.RunUntil([&] { return f.peers.SentOf("Solicitar").size() == 2; }));
}

TEST_F(FirmwareAnswers, PacketProgressAndUnknownFunctions) {
  std::vector<std::pair<int, std::string>> seen;
  f.router.SetPacketsObserver([&](int code, const std::string& packets) {
    seen.emplace_back(code, packets);
  });
  Receive("InformarPacotesEnviados", {{"CodigoComando", 501}, {"Pacotes", "3 de 10"}});
  Receive("FuncaoQualquer", {{"CodigoComando", 501}});
  // Without a campaign the answers are only logged.
  Receive("Escrever", {{"NumeroSerie", "AVL10000"}, {"CodigoComando", -1}, {"Resultado", 0}});
  Receive("StatusBaixaEnvioFirmware", {{"CodigoAVL", 100}, {"Status", 1}});
  // One entry means that neither the unknown function nor the answers without a campaign reached
  // the observer.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{501, "3 de 10"}));
}

}  // namespace
}  // namespace quorvel::firmware
