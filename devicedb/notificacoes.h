#pragma once
// Notices to the process server that new data wait for it.
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "devicedb/broker_manager.h"

namespace quorvel::devicedb {

inline constexpr const char* kServidorProcessos = "ServidorProcessos";

// "NovosAlarmes" to "ServidorProcessos", no receiver, empty body; nothing without a writer.
void NovosAlarmes(IBrokerManager& broker);

// "NotificarMacros" to "ServidorProcessos", no receiver, the sectors under "Mensagem"; nothing
// without a writer.
void NotificarMacros(IBrokerManager& broker,
                     const contracts::ServidorDataBase_Intf::TListaSetores& setores);

}  // namespace quorvel::devicedb
