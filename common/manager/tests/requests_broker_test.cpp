// What the process server's requests put on the real broker, read back by scripted peers on the
// destination topics: headers in order and bodies byte for byte.
#include <gtest/gtest.h>

#include "common/manager/communication_manager.h"
#include "common/manager/request_forms.h"
#include "common/manager/requests.h"
#include "common/manager/tests/manager_fixture.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"

namespace quorvel::common::test {
namespace {

namespace sd = contracts::ServidorDataBase_Intf;
namespace geo = contracts::TipoGeoReferenciamento_Intf;
using platform::StompFrame;

const platform::TDateTime k2010 = platform::TDateTime::FromParts({2010, 5, 3, 14, 7, 9, 0});

// Sends through a real manager and reads back at one peer for each destination topic. Each test
// has its own sender name, so messages from other runs on the same broker are ignored.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, because everything below needs a running broker.
    testing::RequireBroker();
    const auto ep = testing::BrokerEndpoint();
    // The peers are made before the manager sends anything, since a topic does not replay earlier
    // messages to a late subscriber.
    dbclient = std::make_unique<testing::ScriptedPeer>(ep.host, ep.port, "DBClient", "DBClient");
    bridge = std::make_unique<testing::ScriptedPeer>(ep.host, ep.port, "DBClient",
                                                     "DBClient.Bridge.Reprocessamento");
    historico = std::make_unique<testing::ScriptedPeer>(ep.host, ep.port, "TarnwellHistorico",
                                                        "TarnwellHistorico");
    gerente = std::make_unique<CommunicationManager>(platform::RealClock(),
                                                     NewBrokerThreadFactory(platform::RealClock()));
    StartParameters p;
    // With a processing class the manager also makes a reader and has an application topic, which
    // the frames carry as TopicoResposta.
    p.ProcessarSolicitacoes = ClasseDe<TProcessarSolicitacoes>();
    p.Aplicacao = "ServidorProcessos";
    // The unique name travels as the Sender header, while Aplicacao stays fixed, so the reply
    // topic can be compared with a constant.
    p.Identificador = proprio;
    p.IP = ep.host;
    p.Porta = ep.port;
    p.TempoEspera = 60000;
    p.LogEscritor = pasta.Logger("Logs\\ActiveMQ\\Escritor\\");
    p.LogLeitor = pasta.Logger("Logs\\ActiveMQ\\Leitor\\");
    gerente->IniciarGerenciamentoComunicacao(p);
    log_escritor = p.LogEscritor;
  }

  // The message of this test's sender with that function, as the peer received it.
  StompFrame Receive(testing::ScriptedPeer& peer, const std::string& funcao) {
    // Matching on sender and function lets a test check its messages in another order than it sent
    // them.
    auto frame = peer.WaitFor([&](const StompFrame& f) {
      return f.Header("Sender") == proprio && f.Header("Funcao") == funcao;
    });
    // Reports the failure without ending the test, as a function that returns a value cannot use a
    // fatal assertion. The empty frame then fails the caller's own checks.
    if (!frame) ADD_FAILURE() << "no " << funcao << " on " << peer.topic();
    return frame.value_or(StompFrame{});
  }

  void EsperarCorpo(testing::ScriptedPeer& peer, const std::string& funcao,
                    const std::string& corpo) {
    const auto f = Receive(peer, funcao);
    EXPECT_EQ(f.body, corpo) << funcao;
    // Receiver is missing from the list because the requests checked here name no addressee.
    EXPECT_EQ(SystemHeaders(f), (std::vector<std::string>{"Sender", "Funcao", "TopicoResposta",
                                                          "DataHoraEnvio"}))
        << funcao;
    EXPECT_EQ(f.Header("TopicoResposta"), "ServidorProcessos");
    EXPECT_TRUE(IsSendTime(f.Header("DataHoraEnvio"))) << f.Header("DataHoraEnvio");
    // ActiveMQ turns a STOMP frame with this header into a bytes message instead of a text
    // message.
    EXPECT_FALSE(f.HasHeader("content-length"));
  }

  // Declared first and so destroyed last: the log folder outlives the manager and the loggers that
  // write into it.
  ProgramFolder pasta;
  const std::string proprio = testing::UniqueName("ServidorProcessos");
  std::unique_ptr<testing::ScriptedPeer> dbclient, bridge, historico;
  std::unique_ptr<CommunicationManager> gerente;
  std::shared_ptr<TQuorvelLogger> log_escritor;
};

TEST_F(Requests, ValueRequestsToDBClient) {
  InformaCumprimentoSetor(*gerente, 12, "Setor A", 75.5, k2010);
  BuscarEnderecoGoogleDBC(*gerente, true, -23.5, -46.6);
  BuscarEnderecoObjetoDBC(*gerente, -23.5, -46.6);
  // The body has its own member order, not that of the arguments: the description is passed second
  // but written last. The date is a number because this topic has no date-as-text rule.
  EsperarCorpo(*dbclient, "InformaCumprimentoSetor",
               R"({"Porcentagem":75.5,"CodigoSetor":12,"DataHora":40301.5882986111,"Descricao":"Setor A"})");
  // The flag is passed first but written last, and as a JSON true.
  EsperarCorpo(*dbclient, "BuscarEnderecoGoogle", R"({"lat":-23.5,"lng":-46.6,"rua":true})");
  EsperarCorpo(*dbclient, "BuscarEnderecoObjeto", R"({"Lat":-23.5,"Lon":-46.6})");
}

TEST_F(Requests, RecordAndArrayRequestsToDBClient) {
  sd::TParciais parciais;
  parciais.CodigoSetor = 3;
  parciais.CodigoSetorCumprimento = 4;
  // Half a day, written as 0.5.
  parciais.Parcial1_Tempo = platform::TDateTime(0.5);
  parciais.Parcial1_Atrasada = true;
  parciais.Parcial1_Distancia = 1.25;
  AtualizarParciais(*gerente, parciais);
  // An empty list is still sent, as an empty array under "Lista".
  InformarNovosAlarmes(*gerente, sd::ListaAvisoNovosAlarmes{});
  geo::ListaPontoPeriodico periodicos;
  // Add returns a reference to the new element inside the list, so the fields are filled in place.
  auto& ponto = periodicos.Add();
  ponto.CodigoVeiculo = 7;
  ponto.DataHora = k2010;
  InformarNovosPeriodicos(*gerente, periodicos);
  EnviarComandosDispositivo(*gerente, geo::ListaComandoDispositivo{});

  // Inside a record a Boolean is the text "True" or "False", unlike the bare true of a single
  // value. Fields left unset are written as well, as 0 or "False".
  EsperarCorpo(*dbclient, "AtualizarParciais",
               R"({"Item":{"CodigoSetor":3,"CodigoSetorCumprimento":4,"Parcial1_Tempo":0.5,)"
               R"("Parcial2_Tempo":0,"Parcial3_Tempo":0,"Parcial4_Tempo":0,)"
               R"("Parcial1_Atrasada":"True","Parcial2_Atrasada":"False","Parcial3_Atrasada":"False",)"
               R"("Parcial4_Atrasada":"False","Parcial1_Fechada":"False","Parcial2_Fechada":"False",)"
               R"("Parcial3_Fechada":"False","Parcial4_Fechada":"False","Parcial1_Distancia":1.25,)"
               R"("Parcial2_Distancia":0,"Parcial3_Distancia":0,"Parcial4_Distancia":0,)"
               R"("TempoExecutado":0,"DistanciaPercorrida":0}})");
  EsperarCorpo(*dbclient, "InformarNovosAlarmes", R"({"Lista":[]})");
  EsperarCorpo(*dbclient, "EnviarComandosDispositivo", R"({"Lista":[]})");
  // Only the start of this long record is compared: rfind from position 0 gives 0 just when the
  // body begins with the text.
  const auto f = Receive(*dbclient, "InformarNovosPeriodicos");
  // The date stays a number on "DBClient".
  EXPECT_EQ(f.body.rfind(R"({"Lista":[{"CodigoAVL":0,"CodigoUltimoPeriodico":0,"CodigoVeiculo":7,)"
                         R"("DataHora":40301.5882986111,"DataHoraGMT":0,)",
                         0),
            0u)
      << f.body;
}

TEST_F(Requests, ReprocessingGoesToTheBridgeTopic) {
  sd::ListaInteiro lista;
  lista.Add(5);
  lista.Add(9);
  InformarReprocessamentoAlarmes(*gerente, lista);
  // Read at the bridge peer, so a request sent to plain "DBClient" would fail here.
  EsperarCorpo(*bridge, "InformarReprocessamento", R"({"Mensagem":[5,9]})");
}

TEST_F(Requests, HistoryRequestWithoutPositionSendsAnEmptyRecord) {
  // No last position is passed, yet the member is not left out or null: a whole record of default
  // values is sent.
  InserirPendenciaBaixaHistorico(*gerente, "S1", "D1", "AVL", "Baixa");
  EsperarCorpo(
      *historico, "InserirPendenciaBaixaHistorico",
      R"({"NumeroSerie":"S1","IdentificadorDispositivo":"D1","IdentificadorTecnologia":"AVL",)"
      R"("Descricao":"Baixa","UltimaPosicaoConhecida":{"Antena_Cortada":"False",)"
      R"("Bateria_Fraca":"False","Celular_Fraco":"False","Corte_GPS":0,"CRC_Veiculo":0,)"
      R"("DataHora":0,"DataHoraGMT":0,"Direcao":0,"Falha_Chip":"False",)"
      R"("Freio_Estacionamento":"False","Hodometro":0,"Horimetro":0,"Latitude":0,"Longitude":0,)"
      R"("Parado":"False","Reset_AVL":"False","Reset_GPS":"False","Sem_Giro":"False",)"
      R"("Sem_Ignicao":"False","Sem_Leitura_Freio_Pedal":"False","Sem_Tacografo":"False",)"
      R"("SinalCelular":0,"SinalGPS":0,"Tipo":"","Veiculo_Utilizado":"False","Velocidade":0}})");
}

TEST_F(Requests, AddresseeAndTextForm) {
  // Naming an addressee adds the Receiver header, while the message still goes to the "DBClient"
  // topic.
  gerente->EnviarMensagemServidores("Tarnwell", "DBClient", "ComDestino", "");
  SolicitarInformacao(*gerente, "", "DBClient", "TextoVazio", std::string());
  SolicitarInformacao(*gerente, "", "DBClient", "Texto", std::string("abc"));
  const auto f = Receive(*dbclient, "ComDestino");
  EXPECT_EQ(SystemHeaders(f), (std::vector<std::string>{"Sender", "Funcao", "Receiver",
                                                        "TopicoResposta", "DataHoraEnvio"}));
  EXPECT_EQ(f.Header("Receiver"), "Tarnwell");
  // An empty body is also what a missing frame would give, but Receive has reported a failure in
  // that case.
  EXPECT_EQ(Receive(*dbclient, "TextoVazio").body, "");
  EXPECT_EQ(Receive(*dbclient, "Texto").body, R"({"Mensagem":"abc"})");
}

}  // namespace
}  // namespace quorvel::common::test
