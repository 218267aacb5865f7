#include "devicedb/requests/notifications.h"

namespace quorvel::devicedb {

void NovosAlarmes(common::BrokerLink& broker) {
  SolicitarInformacao(broker, "", kServidorProcessos, "NovosAlarmes", "");
}

void NotificarMacros(common::BrokerLink& broker,
                     const contracts::ServidorDataBase_Intf::TListaSetores& setores) {
  SolicitarInformacao(broker, "", kServidorProcessos, "NotificarMacros", setores);
}

}  // namespace quorvel::devicedb
