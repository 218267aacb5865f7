/*
 * Sends the process server its two notices, new alarms with an empty text and macros with their
 * sectors, as requests without a receiver.
 */
#include "devicedb/requests/notifications.h"

namespace quorvel::devicedb {

void NovosAlarmes(common::BrokerLink& broker) {
  SolicitarInformacao(broker, "", kProcessServer, "NovosAlarmes", "");
}

void NotificarMacros(common::BrokerLink& broker,
                     const contracts::ServidorDataBase_Intf::TListaSetores& sectors) {
  SolicitarInformacao(broker, "", kProcessServer, "NotificarMacros", sectors);
}

}  // namespace quorvel::devicedb
