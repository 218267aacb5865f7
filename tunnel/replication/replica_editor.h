#pragma once
// The list of configured replica brokers as the operator edits it: new servers and removals are
// pending until applied (validated, connected, written to the settings file) or cancelled. The
// start-up pass keeps the writers of the applied servers up through EnsureWriters.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"
#include "tunnel/replication/replica_config.h"
#include "tunnel/replication/replication.h"

namespace quorvel::tunnel {

struct ReplicaApplyResult {
  bool ok = true;
  std::string error;   // the message of the failed step
  std::string status;  // "ERRO EM <step>" after a failure, empty after success
};

class ReplicaEditor {
 public:
  struct MainBroker {
    std::string host;
    int port = 0;
  };
  ReplicaEditor(TunnelReplication& replication, const std::filesystem::path& settings_file,
                std::function<MainBroker()> main_broker,
                std::function<void(const std::string&)> main_log, std::string default_host);

  // The servers read from the settings file, all applied; the main log gets their total.
  void Load(std::vector<TConfigServidores> servers);
  std::vector<TConfigServidores> Servers() const;
  bool Pending() const;
  // Index of the server named `name`, if any.
  std::optional<std::size_t> Find(const std::string& name) const;

  // A new, not yet applied server with the default host and port 0; an empty name does nothing.
  void Novo(const std::string& name);
  // New host and port of a server not yet applied; std::invalid_argument for a port text that
  // is no number, std::logic_error for an applied server (applied servers cannot be edited).
  void Editar(std::size_t index, const std::string& host, const std::string& port_text);
  // Removes the server from the list; its writer stops when the removal is applied.
  void Excluir(std::size_t index);
  void Cancela();
  ReplicaApplyResult Aplicar();

  // One pass of the start-up timer: makes sure every applied server has its writer. False when
  // one failed; `status` then holds "Erro Tentando <host>:<port>".
  bool EnsureWriters(std::string& status);

 private:
  void BeginEdits();
  void LogTotal();

  TunnelReplication& replication_;
  platform::IniFile ini_;
  std::function<MainBroker()> main_broker_;
  std::function<void(const std::string&)> main_log_;
  std::string default_host_;

  // Taken before mutex_ by whatever makes or stops writers, so that a pass of EnsureWriters never
  // brings back a replica an apply has just removed.
  std::mutex writers_mutex_;
  mutable std::mutex mutex_;  // "ListaReplicacao"
  std::vector<TConfigServidores> servers_;
  std::optional<std::vector<TConfigServidores>> backup_;  // set while edits are pending
};

}  // namespace quorvel::tunnel
