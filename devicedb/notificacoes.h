#pragma once
// Notices to the process server that new data wait for it.
#include "devicedb/broker_manager.h"

namespace quorvel::devicedb {

inline constexpr const char* kServidorProcessos = "ServidorProcessos";

// "NovosAlarmes" to "ServidorProcessos", no receiver, empty body; nothing without a writer.
void NovosAlarmes(IBrokerManager& broker);

}  // namespace quorvel::devicedb
