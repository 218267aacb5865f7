// Notices to the process server: sectors as contract records under "Mensagem", dates as day
// numbers.
#include <gtest/gtest.h>

#include "devicedb/requests/notifications.h"
#include "testing/broker/recording_broker.h"

namespace quorvel::devicedb {
namespace {

using contracts::ServidorDataBase_Intf::TListaSetores;

TEST(NotificacoesTest, NotificarMacrosSendsTheSectorsToTheProcessServer) {
  testing::RecordingBroker broker;
  TListaSetores setores;
  auto& setor = setores.Add();
  setor.Codigo = 5;
  setor.Descricao = "Pátio \"A\"";
  setor.DataExecucao = platform::TDateTime(46000.5);
  setores.Add().Codigo = 6;
  NotificarMacros(broker, setores);

  const auto envios = broker.Messages();
  ASSERT_EQ(envios.size(), 1u);
  EXPECT_EQ(envios[0].receiver, "");
  EXPECT_EQ(envios[0].topic, "ServidorProcessos");
  EXPECT_EQ(envios[0].function, "NotificarMacros");
  const std::string& corpo = envios[0].body;
  EXPECT_EQ(corpo.rfind("{\"Mensagem\":[{\"Apelido\":\"\",", 0), 0u) << corpo;
  EXPECT_NE(corpo.find("\"Codigo\":5,"), std::string::npos) << corpo;
  EXPECT_NE(corpo.find("\"Codigo\":6,"), std::string::npos) << corpo;
  EXPECT_NE(corpo.find("\"DataExecucao\":46000.5,"), std::string::npos) << corpo;
  EXPECT_NE(corpo.find("\"Descricao\":\"Pátio \\\"A\\\"\""), std::string::npos) << corpo;
}

}  // namespace
}  // namespace quorvel::devicedb
