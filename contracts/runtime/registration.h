#pragma once
// Start-up registration of the contract units, in the order each program initialises them.
#include <span>
#include <string_view>

#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/registry.h"

namespace quorvel::contracts {

// Every unit of contracts/schema, and every program's start-up order (generated).
std::span<const UnitInfo* const> AllUnits();
std::span<const ProgramDecl> AllPrograms();

const UnitInfo* FindUnit(std::string_view name);
const ProgramDecl* FindProgram(std::string_view name);

// The registry the program's JSON translation uses.
ClassRegistry& ProgramRegistry();

// Called once by a program at start-up, before it starts any thread: sets the contract variant
// the program is built with and registers its units in its order into `registry`. Raises
// std::invalid_argument for an unknown program name.
void RegisterProgramContracts(std::string_view program, ClassRegistry& registry = ProgramRegistry());
// At shutdown: the units' registrations undone, the last unit started first.
void UnregisterProgramContracts(std::string_view program, ClassRegistry& registry = ProgramRegistry());

}  // namespace quorvel::contracts
