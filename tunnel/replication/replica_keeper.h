#pragma once
// Keeps the applied replicas' writers up off the caller's thread: making a writer may wait for
// a connection time-out, which the start-up timer's thread must not. Poke asks for one pass.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "tunnel/replication/replica_editor.h"

namespace quorvel::tunnel {

class ReplicaKeeper {
 public:
  explicit ReplicaKeeper(ReplicaEditor& editor);
  ~ReplicaKeeper();  // joins the thread
  ReplicaKeeper(const ReplicaKeeper&) = delete;
  ReplicaKeeper& operator=(const ReplicaKeeper&) = delete;

  void Poke();
  // The last pass's status: empty when every applied replica had its writer.
  std::string LastStatus() const;

 private:
  void Run(std::stop_token stop);

  ReplicaEditor& editor_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool poked_ = false;
  std::string status_;
  std::jthread thread_;
};

// The console's replica operations: "replica-add" ("<name>;<host>;<port>") and
// "replica-remove" ("<name>"), each applied at once (a failed apply is cancelled).
// `editor` answers the editor, or none before the program has read its settings.
std::vector<platform::ConsoleCommand> ReplicaCommands(std::function<ReplicaEditor*()> editor);
// The "Replicação" page: the configured replicas with their status, and the two commands above
// (registered by the program's ConsoleCommands).
void DeclareReplicaPage(platform::Console& console, std::function<ReplicaEditor*()> editor,
                        std::function<TunnelReplication*()> replication);
// One status text for every configured replica: "<name> <host>:<port> <status>; ...".
std::string ReplicaStatusText(const ReplicaEditor& editor, const TunnelReplication& replication);

}  // namespace quorvel::tunnel
