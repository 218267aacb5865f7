#pragma once
// Turns command requests and pending commands by name into device command records with Status
// "P" and hands each one to a sender. Runs on the command worker's thread only; every statement
// goes through the CommandData it is given.
//
// Templates (the part of a command that depends only on the definition) are cached under a key
// made of the device type, the technology and the kind, so two requests get the same template
// only when the definition query would have answered the same. A command is always a copy of
// its template: request fields never reach the cache.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "devicedb/commands/command_data.h"
#include "platform/clock/clock.h"

namespace quorvel::devicedb {

// A pending command by name: a definition's identifier with a ready parameter text.
struct PendingCommand {
  std::string NumeroSerie;
  std::string IdentificadorDispositivo;
  std::string Tecnologia;
  std::string Comando;
  std::string Parametros;
};

class CommandBuilder {
 public:
  using TEnvioComandos = contracts::Tarnwell_Intf::TEnvioComandos;
  using TComandoDispositivo = contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo;
  // Hands a command over; false when it could not be (the receiver logs why).
  using Send = std::function<bool(const TComandoDispositivo&)>;

  // `main_log` may be null.
  CommandBuilder(CommandData& data, common::TQuorvelLogger& log, common::TQuorvelLogger* main_log,
                 platform::Clock& clock, Send send,
                 std::string class_name = "TProcessarEnvioComandos");

  // Builds the command of one request; failures are logged and never raised. A request of a
  // kind no builder takes builds nothing.
  void Build(const TEnvioComandos& request);
  // Each pending command in turn; one that fails is logged and the others still go.
  void EnviarComandoDinamico(const std::vector<PendingCommand>& items);

  // The next value of GEN_COMANDOS_DISPOSITIVOS, or -1 (logged) when it could not be read.
  int32_t getCodigoComandoDispositivo();

  std::size_t CachedTemplates() const { return templates_.size(); }
  // The template cached under a key ("<device type>_<technology>_<suffix>"), or null.
  const TComandoDispositivo* CachedTemplate(const std::string& key) const {
    auto found = templates_.find(key);
    return found == templates_.end() ? nullptr : &found->second;
  }

 // One template kind's values (definition query, cache suffix, texts, checks).
  struct TemplateKind;

 private:
  class Steps;

  void BuildTemplateKind(const TemplateKind& kind, const TEnvioComandos& request);
  void InserirComandoMacrosConsulta(const TEnvioComandos& request);
  void InserirCalibracao(const TEnvioComandos& request);
  void InserirComandoEnvioCG(const TEnvioComandos& request);
  // Answers whether the configuration-group command is to be built, with what it read.
  struct ConfigurationData;
  bool CriarQuerys(const TEnvioComandos& request, Steps& steps, ConfigurationData& out);
  std::string MontaComandoPadraoAlarmes(int32_t vehicle, int32_t device,
                                        const std::string& device_type);
  // A configuration-group command for this device is already on its way (built here since the
  // start of the previous day).
  bool BuiltRecently(int32_t device, const std::string& device_type) const;

  bool Hand(const TComandoDispositivo& command);
  void CommitIfActive();
  void Failed(const std::exception& e, const std::string& step, const std::string& worker_prefix = {});

  CommandData& data_;
  common::TQuorvelLogger& log_;
  common::TQuorvelLogger* main_log_;
  platform::Clock& clock_;
  Send send_;
  std::string class_name_;
  std::map<std::string, TComandoDispositivo> templates_;
  // Configuration-group commands handed over: (device, device type) -> day they were handed.
  std::map<std::pair<int32_t, std::string>, int> built_configuration_;
};

}  // namespace quorvel::devicedb
