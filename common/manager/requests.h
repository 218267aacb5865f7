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

class CommunicationManager;
CommunicationManager& GerenteComunicacao();

namespace sd = contracts::ServidorDataBase_Intf;
namespace geo = contracts::TipoGeoReferenciamento_Intf;

void InformarNovosAlarmes(CommunicationManager& g, const sd::ListaAvisoNovosAlarmes& Lista);
void InformarNovosPeriodicos(CommunicationManager& g, const geo::ListaPontoPeriodico& Lista);
void InformaCumprimentoSetor(CommunicationManager& g, int CodigoSetor, const std::string& Descricao,
                             double Porcentagem, platform::TDateTime DataHora);
void InformarReprocessamentoAlarmes(CommunicationManager& g, const sd::ListaInteiro& Lista);
void AtualizarParciais(CommunicationManager& g, const sd::TParciais& Item);
void EnviarComandosDispositivo(CommunicationManager& g, const geo::ListaComandoDispositivo& Lista);
void BuscarEnderecoGoogleDBC(CommunicationManager& g, bool Rua, double Lat, double Lng);
void BuscarEnderecoObjetoDBC(CommunicationManager& g, double Lat, double Lon);
void InserirPendenciaBaixaHistorico(CommunicationManager& g, const std::string& NumeroSerie,
                                    const std::string& IdentificadorDispositivo,
                                    const std::string& IdentificadorTecnologia,
                                    const std::string& Descricao,
                                    const contracts::Tarnwell_Intf::TLocalizacaoAVLS& UltimaPosicaoConhecida);
// With an empty last known position.
void InserirPendenciaBaixaHistorico(CommunicationManager& g, const std::string& NumeroSerie,
                                    const std::string& IdentificadorDispositivo,
                                    const std::string& IdentificadorTecnologia,
                                    const std::string& Descricao);

// The same requests through the running program's manager.
inline void InformarNovosAlarmes(const sd::ListaAvisoNovosAlarmes& Lista) {
  InformarNovosAlarmes(GerenteComunicacao(), Lista);
}
inline void InformarNovosPeriodicos(const geo::ListaPontoPeriodico& Lista) {
  InformarNovosPeriodicos(GerenteComunicacao(), Lista);
}
inline void InformaCumprimentoSetor(int CodigoSetor, const std::string& Descricao,
                                    double Porcentagem, platform::TDateTime DataHora) {
  InformaCumprimentoSetor(GerenteComunicacao(), CodigoSetor, Descricao, Porcentagem, DataHora);
}
inline void InformarReprocessamentoAlarmes(const sd::ListaInteiro& Lista) {
  InformarReprocessamentoAlarmes(GerenteComunicacao(), Lista);
}
inline void AtualizarParciais(const sd::TParciais& Item) {
  AtualizarParciais(GerenteComunicacao(), Item);
}
inline void EnviarComandosDispositivo(const geo::ListaComandoDispositivo& Lista) {
  EnviarComandosDispositivo(GerenteComunicacao(), Lista);
}
inline void BuscarEnderecoGoogleDBC(bool Rua, double Lat, double Lng) {
  BuscarEnderecoGoogleDBC(GerenteComunicacao(), Rua, Lat, Lng);
}
inline void BuscarEnderecoObjetoDBC(double Lat, double Lon) {
  BuscarEnderecoObjetoDBC(GerenteComunicacao(), Lat, Lon);
}
inline void InserirPendenciaBaixaHistorico(
    const std::string& NumeroSerie, const std::string& IdentificadorDispositivo,
    const std::string& IdentificadorTecnologia, const std::string& Descricao,
    const contracts::Tarnwell_Intf::TLocalizacaoAVLS& UltimaPosicaoConhecida) {
  InserirPendenciaBaixaHistorico(GerenteComunicacao(), NumeroSerie, IdentificadorDispositivo,
                                 IdentificadorTecnologia, Descricao, UltimaPosicaoConhecida);
}
inline void InserirPendenciaBaixaHistorico(const std::string& NumeroSerie,
                                           const std::string& IdentificadorDispositivo,
                                           const std::string& IdentificadorTecnologia,
                                           const std::string& Descricao) {
  InserirPendenciaBaixaHistorico(GerenteComunicacao(), NumeroSerie, IdentificadorDispositivo,
                                 IdentificadorTecnologia, Descricao);
}

}  // namespace quorvel::common
