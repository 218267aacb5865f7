#pragma once
// The terminal side of the keyboard server: the services the terminal-message handlers use,
// made from the device control module and the settings, and the vehicle identification registry.
#include "keyboard/control/device_control.h"
#include "keyboard/terminal/tunel_mq.h"
#include "keyboard/terminal/vehicle_registry.h"

namespace quorvel::keyboard {

struct StavrikSettings;

class TerminalKeyboard {
 public:
  TerminalKeyboard(platform::Clock& clock, common::BrokerLink& broker,
                   common::TQuorvelLogger& log, TDMControleDispositivo& dm,
                   const StavrikSettings& settings);
  TerminalServices& Services() { return services_; }
  VehicleRegistry& Veiculos() { return veiculos_; }
  MacroVehicleRegistry& VeiculosMacro() { return veiculos_macro_; }

 private:
  // Type 3: the vehicle by "BuscaVeiculoMacro", the command parameter rows by the named queries,
  // and the tree-update command to "Tarnwell".
  void EnviarArvoreMacros(const std::string& serial, const std::string& tunel);

  common::BrokerLink& broker_;
  common::TQuorvelLogger& log_;
  TDMControleDispositivo& dm_;
  VehicleRegistry veiculos_;
  MacroVehicleRegistry veiculos_macro_;
  TerminalServices services_;
};

}  // namespace quorvel::keyboard
