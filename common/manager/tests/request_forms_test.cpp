// The SolicitarInformacao forms and the reader summary over any BrokerLink.
#include <gtest/gtest.h>

#include "common/manager/request_forms.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "testing/broker/recording_broker.h"

namespace quorvel::common {
namespace {

// Empty text sends an empty body, not an object with an empty "Mensagem". Other text is wrapped in
// that member and escaped, so a/b "c" becomes a\/b \"c\".
TEST(RequestForms, TextFormBodiesGoThroughTheSharedWriter) {
  testing::RecordingBroker broker;
  SolicitarInformacao(broker, "", "ServidorProcessos", "Vazio", "");
  SolicitarInformacao(broker, "Dest", "ServidorProcessos", "Texto", "a/b \"c\"");
  const auto sent = broker.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "");
  // An empty addressee is handed on as it is, while the topic is given separately.
  EXPECT_EQ(sent[0].receiver, "");
  EXPECT_EQ(sent[1].receiver, "Dest");
  EXPECT_EQ(sent[1].topic, "ServidorProcessos");
  EXPECT_EQ(sent[1].function, "Texto");
  EXPECT_EQ(sent[1].body, R"({"Mensagem":"a\/b \"c\""})");
}

// A list goes under the same member name as text, but as a JSON array and not as quoted text.
TEST(RequestForms, ArrayFormPutsTheListUnderMensagem) {
  testing::RecordingBroker broker;
  contracts::ServidorDataBase_Intf::ListaInteiro lista;
  lista.Add(5);
  lista.Add(9);
  SolicitarInformacao(broker, "", "DBClient.Bridge.Reprocessamento", "X", lista);
  ASSERT_EQ(broker.Messages().size(), 1u);
  EXPECT_EQ(broker.Messages()[0].body, R"({"Mensagem":[5,9]})");
}

// Works on a recording broker, so the summary depends only on the statistics it is given.
TEST(RequestForms, ReaderSummary) {
  testing::RecordingBroker broker;
  EXPECT_EQ(ResumoLeitor(broker), "Nenhuma Informação");
  broker.SetStatistics(ReaderStatistics{5, 3725004});
  EXPECT_EQ(ResumoLeitor(broker), "[005] 01h  2m 05s 004ms");
  // Three digits is a minimum width for the count: 5 is padded to 005, while 1000 is written
  // whole.
  broker.SetStatistics(ReaderStatistics{1000, 0});
  EXPECT_EQ(ResumoLeitor(broker), "[1000] 00h  0m 00s 000ms");
}

}  // namespace
}  // namespace quorvel::common
