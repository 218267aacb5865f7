/*
 * Maps each typed call to a fixed topic, function name and set of JSON names, then leaves building
 * and sending to the SolicitarInformacao forms. The recipient is passed empty throughout, so the
 * topic alone picks who gets the message. The generated contract headers are needed here because
 * the records are only forward-declared in the header, and passing them as ComplexBase requires
 * their full definitions.
 */
#include "common/manager/requests.h"

#include "common/manager/request_forms.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"

namespace quorvel::common {

namespace {

constexpr const char* kDBClient = "DBClient";
// Holds "DBClient.Bridge", so both topic rules choose text dates for it; the other two topics
// match neither rule.
constexpr const char* kReprocessamento = "DBClient.Bridge.Reprocessamento";
constexpr const char* kHistorico = "TarnwellHistorico";

}  // namespace

void InformarNovosAlarmes(BrokerLink& g, const sd::ListaAvisoNovosAlarmes& Lista) {
  SolicitarInformacaoObjetosRO(g, "", kDBClient, "InformarNovosAlarmes", {"Lista"}, {&Lista});
}

void InformarNovosPeriodicos(BrokerLink& g, const geo::ListaPontoPeriodico& Lista) {
  SolicitarInformacaoObjetosRO(g, "", kDBClient, "InformarNovosPeriodicos", {"Lista"}, {&Lista});
}

void InformaCumprimentoSetor(BrokerLink& g, int CodigoSetor, const std::string& Descricao,
                             double Porcentagem, platform::TDateTime DataHora) {
  // Names and values pair by position, not in the order of the parameters, so both lists must
  // change together.
  SolicitarInformacao(g, "", kDBClient, "InformaCumprimentoSetor",
                        {"Porcentagem", "CodigoSetor", "DataHora", "Descricao"},
                        {Porcentagem, CodigoSetor, DataHora, Descricao});
}

void InformarReprocessamentoAlarmes(BrokerLink& g, const sd::ListaInteiro& Lista) {
  // Takes the array overload, so the list travels under "Mensagem" and not under "Lista" as in the
  // neighbouring requests.
  SolicitarInformacao(g, "", kReprocessamento, "InformarReprocessamento", Lista);
}

void AtualizarParciais(BrokerLink& g, const sd::TParciais& Item) {
  SolicitarInformacaoObjetosRO(g, "", kDBClient, "AtualizarParciais", {"Item"}, {&Item});
}

void EnviarComandosDispositivo(BrokerLink& g, const geo::ListaComandoDispositivo& Lista) {
  SolicitarInformacaoObjetosRO(g, "", kDBClient, "EnviarComandosDispositivo", {"Lista"}, {&Lista});
}

void BuscarEnderecoGoogleDBC(BrokerLink& g, bool Rua, double Lat, double Lng) {
  // These names are lower case, while the object look-up below sends "Lat" and "Lon"; JSON names
  // count case, so the two sets are not interchangeable.
  SolicitarInformacao(g, "", kDBClient, "BuscarEnderecoGoogle", {"lat", "lng", "rua"},
                        {Lat, Lng, Rua});
}

void BuscarEnderecoObjetoDBC(BrokerLink& g, double Lat, double Lon) {
  SolicitarInformacao(g, "", kDBClient, "BuscarEnderecoObjeto", {"Lat", "Lon"}, {Lat, Lon});
}

void InserirPendenciaBaixaHistorico(
    BrokerLink& g, const std::string& NumeroSerie,
    const std::string& IdentificadorDispositivo, const std::string& IdentificadorTecnologia,
    const std::string& Descricao,
    const contracts::Tarnwell_Intf::TLocalizacaoAVLS& UltimaPosicaoConhecida) {
  SolicitarInformacao(g, 
      "", kHistorico, "InserirPendenciaBaixaHistorico",
      {"NumeroSerie", "IdentificadorDispositivo", "IdentificadorTecnologia", "Descricao"},
      {NumeroSerie, IdentificadorDispositivo, IdentificadorTecnologia, Descricao},
      {"UltimaPosicaoConhecida"}, {&UltimaPosicaoConhecida});
}

void InserirPendenciaBaixaHistorico(BrokerLink& g, const std::string& NumeroSerie,
                                    const std::string& IdentificadorDispositivo,
                                    const std::string& IdentificadorTecnologia,
                                    const std::string& Descricao) {
  // A default-built record keeps "UltimaPosicaoConhecida" in the body, so both overloads send the
  // same set of names. The local may end with this call because the body is already text by then.
  const contracts::Tarnwell_Intf::TLocalizacaoAVLS vazia;
  InserirPendenciaBaixaHistorico(g, NumeroSerie, IdentificadorDispositivo, IdentificadorTecnologia,
                                 Descricao, vazia);
}

}  // namespace quorvel::common
