#include "common/manager/requests.h"

#include "common/manager/communication_manager.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"

namespace quorvel::common {

namespace {

constexpr const char* kDBClient = "DBClient";
constexpr const char* kReprocessamento = "DBClient.Bridge.Reprocessamento";
constexpr const char* kHistorico = "TarnwellHistorico";

}  // namespace

void InformarNovosAlarmes(CommunicationManager& g, const sd::ListaAvisoNovosAlarmes& Lista) {
  g.SolicitarInformacaoObjetosRO("", kDBClient, "InformarNovosAlarmes", {"Lista"}, {&Lista});
}

void InformarNovosPeriodicos(CommunicationManager& g, const geo::ListaPontoPeriodico& Lista) {
  g.SolicitarInformacaoObjetosRO("", kDBClient, "InformarNovosPeriodicos", {"Lista"}, {&Lista});
}

void InformaCumprimentoSetor(CommunicationManager& g, int CodigoSetor, const std::string& Descricao,
                             double Porcentagem, platform::TDateTime DataHora) {
  g.SolicitarInformacao("", kDBClient, "InformaCumprimentoSetor",
                        {"Porcentagem", "CodigoSetor", "DataHora", "Descricao"},
                        {Porcentagem, CodigoSetor, DataHora, Descricao});
}

void InformarReprocessamentoAlarmes(CommunicationManager& g, const sd::ListaInteiro& Lista) {
  g.SolicitarInformacao("", kReprocessamento, "InformarReprocessamento", Lista);
}

void AtualizarParciais(CommunicationManager& g, const sd::TParciais& Item) {
  g.SolicitarInformacaoObjetosRO("", kDBClient, "AtualizarParciais", {"Item"}, {&Item});
}

void EnviarComandosDispositivo(CommunicationManager& g, const geo::ListaComandoDispositivo& Lista) {
  g.SolicitarInformacaoObjetosRO("", kDBClient, "EnviarComandosDispositivo", {"Lista"}, {&Lista});
}

void BuscarEnderecoGoogleDBC(CommunicationManager& g, bool Rua, double Lat, double Lng) {
  g.SolicitarInformacao("", kDBClient, "BuscarEnderecoGoogle", {"lat", "lng", "rua"},
                        {Lat, Lng, Rua});
}

void BuscarEnderecoObjetoDBC(CommunicationManager& g, double Lat, double Lon) {
  g.SolicitarInformacao("", kDBClient, "BuscarEnderecoObjeto", {"Lat", "Lon"}, {Lat, Lon});
}

void InserirPendenciaBaixaHistorico(
    CommunicationManager& g, const std::string& NumeroSerie,
    const std::string& IdentificadorDispositivo, const std::string& IdentificadorTecnologia,
    const std::string& Descricao,
    const contracts::Tarnwell_Intf::TLocalizacaoAVLS& UltimaPosicaoConhecida) {
  g.SolicitarInformacao(
      "", kHistorico, "InserirPendenciaBaixaHistorico",
      {"NumeroSerie", "IdentificadorDispositivo", "IdentificadorTecnologia", "Descricao"},
      {NumeroSerie, IdentificadorDispositivo, IdentificadorTecnologia, Descricao},
      {"UltimaPosicaoConhecida"}, {&UltimaPosicaoConhecida});
}

void InserirPendenciaBaixaHistorico(CommunicationManager& g, const std::string& NumeroSerie,
                                    const std::string& IdentificadorDispositivo,
                                    const std::string& IdentificadorTecnologia,
                                    const std::string& Descricao) {
  const contracts::Tarnwell_Intf::TLocalizacaoAVLS vazia;
  InserirPendenciaBaixaHistorico(g, NumeroSerie, IdentificadorDispositivo, IdentificadorTecnologia,
                                 Descricao, vazia);
}

}  // namespace quorvel::common
