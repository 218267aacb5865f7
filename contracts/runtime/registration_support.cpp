/*
 * Finds units and programs by exact name and applies a program's declaration to a class registry.
 * Registering and unregistering both take the unit list and variant from that declaration, so they
 * cover the same classes.
 */
#include <stdexcept>
#include <string>

#include "contracts/runtime/registration.h"

namespace quorvel::contracts {

const UnitInfo* FindUnit(std::string_view name) {
  for (const UnitInfo* unit : AllUnits())
    if (name == unit->name) return unit;
  return nullptr;
}

const ProgramDecl* FindProgram(std::string_view name) {
  for (const ProgramDecl& program : AllPrograms())
    if (name == program.name) return &program;
  return nullptr;
}

// Created on the first call and shared by every later one.
ClassRegistry& ProgramRegistry() {
  static ClassRegistry registry;
  return registry;
}

void RegisterProgramContracts(std::string_view program, ClassRegistry& registry) {
  const ProgramDecl* decl = FindProgram(program);
  // Thrown before the variant is set, so an unknown name changes nothing.
  if (!decl) throw std::invalid_argument("unknown program: " + std::string(program));
  SetActiveVariant(decl->variant);
  for (const UnitInfo* unit : decl->units) registry.RegisterUnit(*unit, decl->variant);
}

void UnregisterProgramContracts(std::string_view program, ClassRegistry& registry) {
  const ProgramDecl* decl = FindProgram(program);
  if (!decl) throw std::invalid_argument("unknown program: " + std::string(program));
  // The test happens before the decrement, so an empty list ends at once instead of wrapping the
  // unsigned index.
  for (std::size_t i = decl->units.size(); i-- > 0;) registry.UnregisterUnit(*decl->units[i], decl->variant);
}

}  // namespace quorvel::contracts
