// Notices to the process server: sectors as contract records under "Mensagem", dates as day
// numbers.
#include <gtest/gtest.h>

#include "devicedb/requests/notifications.h"
#include "testing/broker/recording_broker.h"

namespace quorvel::devicedb {
namespace {

using contracts::ServidorDataBase_Intf::TListaSetores;

// Passes two sectors to NotificarMacros with a recording broker and checks the single message
// recorded: its addressing exactly, its JSON body by fragments.
TEST(NotificationsTest, NotificarMacrosSendsTheSectorsToTheProcessServer) {
  testing::RecordingBroker broker;
  TListaSetores sectors;
  auto& sector = sectors.Add();
  sector.Codigo = 5;
  sector.Descricao = "Pátio \"A\"";
  sector.DataExecucao = platform::TDateTime(46000.5);
  sectors.Add().Codigo = 6;
  NotificarMacros(broker, sectors);

  const auto sent = broker.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].receiver, "");
  EXPECT_EQ(sent[0].topic, "ServidorProcessos");
  EXPECT_EQ(sent[0].function, "NotificarMacros");
  const std::string& body = sent[0].body;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check. It
  // also shows that the unset Apelido is sent as an empty string, not left out.
  EXPECT_EQ(body.rfind("{\"Mensagem\":[{\"Apelido\":\"\",", 0), 0u) << body;
  EXPECT_NE(body.find("\"Codigo\":5,"), std::string::npos) << body;
  EXPECT_NE(body.find("\"Codigo\":6,"), std::string::npos) << body;
  // The day number keeps its fraction: .5 is noon.
  EXPECT_NE(body.find("\"DataExecucao\":46000.5,"), std::string::npos) << body;
  EXPECT_NE(body.find("\"Descricao\":\"Pátio \\\"A\\\"\""), std::string::npos) << body;
}

}  // namespace
}  // namespace quorvel::devicedb
