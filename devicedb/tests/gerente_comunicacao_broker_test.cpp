// The communication manager behind this server's broker interface, on the real broker: sends
// reach the peer with this server's name, a start held off at shutdown is abandoned, and after
// Encerrar nothing exists to send with.
#include <gtest/gtest.h>

#include <future>

#include "common/log/quorvel_logger.h"
#include "devicedb/gerente_comunicacao.h"
#include "platform/process/program_path.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

TEST(GerenteComunicacaoBrokerTest, StartsSendsGivesUpAHeldOffStartAndEnds) {
  testing::RequireBroker();
  const testing::StompEndpoint endpoint = testing::BrokerEndpoint();
  testing::TempFolder pasta("qv_gerente_corvane");
  platform::SetProgramFileForTests(pasta.path() / "corvane");
  const std::string nome = testing::UniqueName("CorvaneGerente");
  testing::ScriptedPeer processos(endpoint.host, endpoint.port, "ServidorProcessos", "ServidorProcessos");
  {
    common::TQuorvelLogger leitor, escritor;
    leitor.SetDiretorio("Logs/ActiveMQ/Leitor/");
    escritor.SetDiretorio("Logs/ActiveMQ/Escritor/");
    TConfigServidoresStomp config;
    config.IdentificadorDestinatario = nome;
    config.Ip = endpoint.host;
    config.Porta = endpoint.port;
    GerenteComunicacaoBroker broker(platform::RealClock());
    broker.IniciarGerenciamentoComunicacao(config, leitor, escritor);
    ASSERT_TRUE(broker.GerenciamentoIniciado());
    EXPECT_EQ(escritor.Diretorio(), "Logs/ActiveMQ/Escritor/Tarnwell/");

    SolicitarInformacao(broker, "", "ServidorProcessos", "NovosAlarmes", "");
    const auto recebida = processos.WaitFor([&](const platform::StompFrame& f) {
      return f.Header("Sender") == nome && f.Header("Funcao") == "NovosAlarmes";
    });
    ASSERT_TRUE(recebida.has_value());
    EXPECT_EQ(recebida->body, "");

    // A second start this soon waits out the restart hold-off; shutdown does not wait for it.
    auto segundo = std::async(std::launch::async, [&] {
      broker.IniciarGerenciamentoComunicacao(config, leitor, escritor);
    });
    broker.InterromperInicio();
    segundo.get();
    broker.Encerrar();
    EXPECT_FALSE(broker.EscritorExiste());
    EXPECT_FALSE(broker.GerenciamentoIniciado());
    EXPECT_EQ(broker.ResumoDoLeitor(), "Nenhuma Informação");
  }
  platform::SetProgramFileForTests({});
}

}  // namespace
}  // namespace quorvel::devicedb
