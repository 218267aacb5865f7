/*
 * Sends two notices through the broker, both with an empty first argument; only the macro notice
 * carries data, the sector list.
 */
#include "devicedb/notificacoes.h"

namespace quorvel::devicedb {

void NovosAlarmes(IBrokerManager& broker) {
  SolicitarInformacao(broker, "", kServidorProcessos, "NovosAlarmes", "");
}

void NotificarMacros(IBrokerManager& broker,
                     const contracts::ServidorDataBase_Intf::TListaSetores& setores) {
  SolicitarInformacao(broker, "", kServidorProcessos, "NotificarMacros", setores);
}

}  // namespace quorvel::devicedb
