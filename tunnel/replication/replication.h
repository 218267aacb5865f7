#pragma once
// The replica brokers' writers: one writer per replica (only sending; the tunnel never reads
// from a replica), made by the start-up pass and, after a failed creation, tried again only
// once the growing wait has passed. Every message the tunnel sends goes to each replica that
// has a writer at that moment (see CommunicationManager).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/log/log_level.h"
#include "common/manager/communication_manager.h"
#include "platform/clock/clock.h"
#include "tunnel/replication/replica_wait.h"

namespace quorvel::tunnel {

struct ReplicationOptions {
  std::string Sender;               // the main writer's own name
  std::filesystem::path log_folder;  // the replica writers' log folder
  std::function<common::TLogLevel()> level;  // the main writer's log level
  bool development = false;
};

class TunnelReplication {
 public:
  TunnelReplication(common::CommunicationManager& manager, platform::Clock& clock,
                    ReplicationOptions options);

  // True when the replica's writer exists or was made now (the editor makes and stops writers one
  // caller at a time); false when there is no main writer
  // yet or the wait after an earlier failure has not passed. Throws when making the writer fails
  // (the failure is in the replica's log and the wait begins).
  bool CriarConexaoReplicacao(const std::string& Host, int Port);
  // Stops the replica's writer and forgets its wait; the key stays known.
  void RemoverReplicacao(const std::string& Host, int Port);
  // "Desconhecido", "Conectado - Desde: <time>" or "Desconectado[ - Próx. Tentativa: <time>]".
  std::string StatusReplicacao(const std::string& Host, int Port) const;

 private:
  bool HasWriter(const std::string& key) const;

  common::CommunicationManager& manager_;
  platform::Clock& clock_;
  ReplicationOptions options_;
  mutable std::mutex mutex_;
  std::set<std::string> known_;                  // keys of ListaConexoesReplicacao
  std::map<std::string, std::string> since_;     // key -> when its writer was made, as text
  std::map<std::string, std::unique_ptr<TTempoEsperaRecriarReplicacao>> waits_;  // ListaEsperaReplicacao
};

}  // namespace quorvel::tunnel
