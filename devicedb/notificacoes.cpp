#include "devicedb/notificacoes.h"

namespace quorvel::devicedb {

void NovosAlarmes(IBrokerManager& broker) {
  SolicitarInformacao(broker, "", kServidorProcessos, "NovosAlarmes", "");
}

}  // namespace quorvel::devicedb
