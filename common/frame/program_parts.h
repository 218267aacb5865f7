#pragma once
// Pieces every program built on the runner puts together the same way.
#include <filesystem>
#include <string>

#include "common/frame/program.h"

namespace quorvel::common {

// The program's settings file beside it: <folder>/<name>.dat.
std::filesystem::path SettingsFile(const ProgramContext& context);

// The first main-log line of a start: "Iniciando <title> (serviço)" or "(janela)".
std::string StartingLine(const std::string& title, platform::RunMode mode);

// Now in local time as "dd.mm.yy hh:nn:ss".
std::string LocalStamp(const platform::Clock& clock);

// A program that keeps its data in the local database and talks through the broker: its unit
// starts after the network, the database and the broker, and pulls in the network and database.
void StartAfterDatabaseAndBroker(platform::ServiceUnit& unit);

}  // namespace quorvel::common
