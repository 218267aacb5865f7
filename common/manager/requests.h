#pragma once
// The process server's requests to "DBClient", its bridge and the history server. None waits for
// an answer; the address look-ups are answered later by messages to the process server's topic.
// The records and arrays stay the caller's; they are only read while the body is built.
#include <string>

#include "platform/clock/date_time.h"

namespace quorvel::contracts::ServidorDataBase_Intf {
struct ListaAvisoNovosAlarmes;
struct ListaInteiro;
struct TParciais;
}  // namespace quorvel::contracts::ServidorDataBase_Intf
namespace quorvel::contracts::TipoGeoReferenciamento_Intf {
struct ListaPontoPeriodico;
struct ListaComandoDispositivo;
}  // namespace quorvel::contracts::TipoGeoReferenciamento_Intf
namespace quorvel::contracts::Tarnwell_Intf {
struct TLocalizacaoAVLS;
}

namespace quorvel::common {

class BrokerLink;

namespace sd = contracts::ServidorDataBase_Intf;
namespace geo = contracts::TipoGeoReferenciamento_Intf;

void InformarNovosAlarmes(BrokerLink& g, const sd::ListaAvisoNovosAlarmes& Lista);
void InformarNovosPeriodicos(BrokerLink& g, const geo::ListaPontoPeriodico& Lista);
void InformaCumprimentoSetor(BrokerLink& g, int CodigoSetor, const std::string& Descricao,
                             double Porcentagem, platform::TDateTime DataHora);
void InformarReprocessamentoAlarmes(BrokerLink& g, const sd::ListaInteiro& Lista);
void AtualizarParciais(BrokerLink& g, const sd::TParciais& Item);
void EnviarComandosDispositivo(BrokerLink& g, const geo::ListaComandoDispositivo& Lista);
void BuscarEnderecoGoogleDBC(BrokerLink& g, bool Rua, double Lat, double Lng);
void BuscarEnderecoObjetoDBC(BrokerLink& g, double Lat, double Lon);
void InserirPendenciaBaixaHistorico(BrokerLink& g, const std::string& NumeroSerie,
                                    const std::string& IdentificadorDispositivo,
                                    const std::string& IdentificadorTecnologia,
                                    const std::string& Descricao,
                                    const contracts::Tarnwell_Intf::TLocalizacaoAVLS& UltimaPosicaoConhecida);
// With an empty last known position.
void InserirPendenciaBaixaHistorico(BrokerLink& g, const std::string& NumeroSerie,
                                    const std::string& IdentificadorDispositivo,
                                    const std::string& IdentificadorTecnologia,
                                    const std::string& Descricao);

}  // namespace quorvel::common
