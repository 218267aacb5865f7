// The scripted peer on the real broker: what it records and how its rules answer.
#include <gtest/gtest.h>

#include "testing/peers/scripted_peer.h"
#include "testing/services.h"

namespace quorvel::testing {
namespace {

TEST(ScriptedPeer, RecordsByteForByteAndAnswersGuidRequestsToTheirSender) {
  RequireBroker();
  const auto ep = BrokerEndpoint();
  // Topics of their own keep messages from other tests or parallel runs out of both records.
  const auto topico_eco = UniqueName("Eco");
  const auto topico_cliente = UniqueName("Cliente");
  ScriptedPeer eco(ep.host, ep.port, "Eco", topico_eco);
  ScriptedPeer cliente(ep.host, ep.port, "Cliente", topico_cliente);
  // Added before the first send, as a rule does not reach back to messages already recorded.
  eco.AddRule(AnswerGuidRequests(R"({"Cidade":"Campinas"})"));

  const std::string guid = "{12345678-1234-1234-1234-123456789ABC}";
  // The body holds the escape "\/", which parsing and writing the JSON again would turn into "/";
  // the comparison below therefore shows that the bytes were left alone.
  cliente.Send({topico_eco, "Consultar", "", R"({"GUID":")" + guid + R"(","x":"á\/"})"});
  cliente.Send({topico_eco, "SemGuid", "Eco", "{}"});

  const auto pedido = eco.WaitForFunction("Consultar");
  ASSERT_TRUE(pedido);
  EXPECT_EQ(pedido->body, R"({"GUID":")" + guid + R"(","x":"á\/"})");
  EXPECT_EQ(pedido->Header("Sender"), "Cliente");
  EXPECT_EQ(pedido->Header("TopicoResposta"), topico_cliente);
  EXPECT_FALSE(pedido->HasHeader("Receiver"));
  // Once this request is known to have reached eco, the 500 ms wait at the end tests for a missing
  // answer, not for a request still on its way.
  EXPECT_TRUE(eco.WaitForFunction("SemGuid"));

  const auto resposta = cliente.WaitForFunction("Consultar");
  ASSERT_TRUE(resposta);
  EXPECT_EQ(resposta->body, R"({"GUID":")" + guid + R"(","Mensagem":{"Cidade":"Campinas"}})");
  EXPECT_EQ(resposta->Header("Receiver"), "Cliente");
  EXPECT_EQ(resposta->Header("Sender"), "Eco");
  // Only the request with a GUID was answered.
  EXPECT_FALSE(cliente.WaitForFunction("SemGuid", 500));
  EXPECT_EQ(BodyGuid("not json"), "");
}

}  // namespace
}  // namespace quorvel::testing
