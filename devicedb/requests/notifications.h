#pragma once
// Notices to the process server that new data wait for it.
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "common/manager/request_forms.h"

namespace quorvel::devicedb {

inline constexpr const char* kProcessServer = "ServidorProcessos";

// "NovosAlarmes" to "ServidorProcessos", no receiver, empty body; without a writer it waits in
// the manager's queue.
void NovosAlarmes(common::BrokerLink& broker);

// "NotificarMacros" to "ServidorProcessos", no receiver, the sectors under "Mensagem";
// without a writer it waits in the manager's queue.
void NotificarMacros(common::BrokerLink& broker,
                     const contracts::ServidorDataBase_Intf::TListaSetores& sectors);

}  // namespace quorvel::devicedb
