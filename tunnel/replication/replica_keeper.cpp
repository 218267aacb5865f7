/*
 * Runs replica upkeep on a thread of its own and offers the replica list to the console. A poke
 * sets a flag under the mutex, and the thread clears it, makes one EnsureWriters pass and
 * publishes the status text. The console commands edit through ReplicaEditor and apply at once,
 * turning failures into exceptions, while the table and the status text join the editor's list
 * with the live state from TunnelReplication. The editor must outlive the keeper, which holds just
 * a reference to it.
 */
#include "tunnel/replication/replica_keeper.h"

#include <stdexcept>

#include <fmt/format.h>

namespace quorvel::tunnel {

// thread_ is declared last, so the mutex, the condition variable and the flag exist before Run can
// touch them.
ReplicaKeeper::ReplicaKeeper(ReplicaEditor& editor)
    : editor_(editor), thread_([this](std::stop_token stop) { Run(stop); }) {}

// The jthread member joins after this body, before the other members go, so destruction waits for
// a pass still inside EnsureWriters.
ReplicaKeeper::~ReplicaKeeper() {
  thread_.request_stop();
  wake_.notify_all();
}

void ReplicaKeeper::Poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

std::string ReplicaKeeper::LastStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ReplicaKeeper::Run(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // The wait returns false only when stop is requested and no poke is pending, so a poke
      // already set still gets its pass before the thread ends. Pokes arriving during a pass merge
      // into one further pass.
      if (!wake_.wait(lock, stop, [this] { return poked_; })) return;
      poked_ = false;
    }
    std::string status;
    // Runs without mutex_, so Poke and LastStatus do not block while a connection times out.
    editor_.EnsureWriters(status);
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
}

namespace {

// Keeps empty fields: "a;b;" gives "a", "b" and "", and an empty text gives one empty field. For
// the last field end is npos, and substr cuts the oversized length at the end of the text.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find(';', start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

std::string Outcome(ReplicaEditor& editor, const ReplicaApplyResult& result) {
  if (result.ok) return "Configurações aplicadas";
  // Drops the pending edits before reporting, so a failed command leaves nothing for the next one
  // to apply.
  editor.Cancela();
  throw std::runtime_error(result.status + ": " + result.error);
}

ReplicaEditor& Started(const std::function<ReplicaEditor*()>& editor) {
  ReplicaEditor* started = editor();
  if (!started) throw std::runtime_error("Tunel ainda não iniciado");
  return *started;
}

}  // namespace

std::vector<platform::ConsoleCommand> ReplicaCommands(std::function<ReplicaEditor*()> find) {
  platform::ConsoleCommand add;
  add.name = "replica-add";
  add.label = "Nova replicação (nome;host;porta)";
  add.takes_argument = true;
  add.run = [find](const std::string& argument) {
    // The editor is looked up at each run, because the commands can be built before it exists.
    ReplicaEditor& editor = Started(find);
    const std::vector<std::string> fields = Fields(argument);
    // The empty name must be refused here: Novo would ignore it, and the Find dereferenced below
    // would hold no index.
    if (fields.size() != 3 || fields[0].empty())
      throw std::invalid_argument("esperado nome;host;porta");
    if (editor.Find(fields[0])) throw std::invalid_argument("nome já cadastrado: " + fields[0]);
    editor.Novo(fields[0]);
    try {
      editor.Editar(*editor.Find(fields[0]), fields[1], fields[2]);
    } catch (...) {
      // The server is already in the list when Editar refuses the port text, so the addition is
      // undone before rethrowing.
      editor.Cancela();
      throw;
    }
    return Outcome(editor, editor.Aplicar());
  };
  platform::ConsoleCommand remove;
  remove.name = "replica-remove";
  remove.label = "Excluir replicação (nome)";
  remove.takes_argument = true;
  remove.run = [find](const std::string& argument) {
    ReplicaEditor& editor = Started(find);
    const auto index = editor.Find(argument);
    if (!index) throw std::invalid_argument("servidor desconhecido: " + argument);
    editor.Excluir(*index);
    return Outcome(editor, editor.Aplicar());
  };
  return {add, remove};
}

std::string ReplicaStatusText(const ReplicaEditor& editor, const TunnelReplication& replication) {
  std::string text;
  for (const auto& server : editor.Servers()) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{} {}:{} {}", server.Nome, server.Host, server.Port,
                        replication.StatusReplicacao(server.Host, server.Port));
  }
  return text.empty() ? "Nenhuma" : text;
}

}  // namespace quorvel::tunnel

namespace quorvel::tunnel {

void DeclareReplicaPage(platform::Console& console, std::function<ReplicaEditor*()> editor,
                        std::function<TunnelReplication*()> replication) {
  console.AddTable({"replicas", {"Nome", "Servidor", "Porta", "Status"}, [editor, replication] {
                      std::vector<std::vector<std::string>> rows;
                      ReplicaEditor* list = editor();
                      TunnelReplication* writers = replication();
                      // Until both objects exist the table is simply empty, not an error.
                      if (!list || !writers) return rows;
                      for (const auto& server : list->Servers())
                        rows.push_back({server.Nome, server.Host, std::to_string(server.Port),
                                        writers->StatusReplicacao(server.Host, server.Port)});
                      return rows;
                    }});
  using Kind = platform::ConsoleControl::Kind;
  // These names must match the table added above and the command names set in ReplicaCommands.
  console.AddPage({"replicacao",
                   "Replicação",
                   {{Kind::kTable, "replicas"},
                    {Kind::kCommand, "replica-add"},
                    {Kind::kCommand, "replica-remove"}}});
}

}  // namespace quorvel::tunnel
