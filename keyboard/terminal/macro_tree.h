#pragma once
// The tree-update command "296" that answers a terminal's macro tree request (message type 3):
// built from the command parameter rows of the named query "ConQryMacros2_EnviarComando".
#include <functional>
#include <memory>
#include <string>

#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "keyboard/requests/remote_queries.h"

namespace quorvel::keyboard {

struct MacroVehicle {
  int CodigoDispositivo = 0;
  int CodigoVeiculo = 0;
  std::string NumeroSerie;
};

class TProcessarMacrosDataSet {
 public:
  using Command = contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo;
  using LogFunction = std::function<void(const std::string&)>;
  // `comando` may be null (no rows); it is neither owned nor kept past the object. `log` gets the
  // step lines.
  TProcessarMacrosDataSet(const ClientDataSet* comando, MacroVehicle vehicle, LogFunction log = {})
      : comando_(comando), vehicle_(std::move(vehicle)), log_(std::move(log)) {}

  std::unique_ptr<Command> MontarComandos() const;
  // The parameter lines the command threads read back, each ended by a carriage return.
  std::string ParametrosEnvioComandoMacro() const;
  // The header byte of the next block (0x12).
  std::string ProximoBloco();
  int Blocos() const { return blocos_; }

 private:
  std::string Field(size_t row, const char* name) const;
  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

  const ClientDataSet* comando_;
  MacroVehicle vehicle_;
  LogFunction log_;
  int blocos_ = 0;
};

// Steps 3 and 4 of the tree request: the command with its data (the bytes of MontarComandos,
// the block count, the blocks and two zero bytes) and the tunnel of origin as its Resultado.
std::unique_ptr<TProcessarMacrosDataSet::Command> ComandoArvoreMacros(
    const ClientDataSet* comando, const MacroVehicle& vehicle, const std::string& tunel_origem,
    TProcessarMacrosDataSet::LogFunction log = {});

}  // namespace quorvel::keyboard
