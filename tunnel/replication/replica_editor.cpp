/*
 * Keeps the editable list of replica servers and brings the running writers and the settings file
 * in line with it. The first edit saves a copy of the list; Cancela restores that copy, while
 * Aplicar checks the new list, connects it, removes deleted servers, stores the result and drops
 * the copy. mutex_ guards the list and the copy, and writers_mutex_ keeps apply, cancel and
 * EnsureWriters from changing writers at the same time. Where both are needed, writers_mutex_ is
 * taken first, or two threads could deadlock.
 */
#include "tunnel/replication/replica_editor.h"

#include <charconv>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvel::tunnel {

namespace {

std::string ServerLine(const TConfigServidores& server) {
  // The leading carriage return lets several servers be joined into one message, each on its own
  // line.
  return fmt::format("\r{}:{}", server.Host, server.Port);
}

}  // namespace

ReplicaEditor::ReplicaEditor(TunnelReplication& replication,
                             const std::filesystem::path& settings_file,
                             std::function<MainBroker()> main_broker,
                             std::function<void(const std::string&)> main_log,
                             std::string default_host)
    : replication_(replication),
      ini_(settings_file),
      main_broker_(std::move(main_broker)),
      main_log_(std::move(main_log)),
      default_host_(std::move(default_host)) {}

void ReplicaEditor::Load(std::vector<TConfigServidores> servers) {
  {
    std::lock_guard lock(mutex_);
    servers_ = std::move(servers);
    backup_.reset();
  }
  // Outside the block because LogTotal locks mutex_ again through Servers.
  LogTotal();
}

std::vector<TConfigServidores> ReplicaEditor::Servers() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can go through it without holding the lock.
  return servers_;
}

bool ReplicaEditor::Pending() const {
  std::lock_guard lock(mutex_);
  return backup_.has_value();
}

// Gives the first match. The index holds only until the list changes, which is why Editar and
// Excluir check its range again.
std::optional<std::size_t> ReplicaEditor::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < servers_.size(); ++i)
    if (servers_[i].Nome == name) return i;
  return std::nullopt;
}

void ReplicaEditor::BeginEdits() {
  // The caller must hold mutex_. Later edits keep the first copy, so after three edits Cancela
  // still returns to the list before the first one.
  if (!backup_) backup_ = servers_;
}

void ReplicaEditor::Novo(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lock(mutex_);
  BeginEdits();
  // Starts with port 0, which Aplicar refuses until Editar sets another one. It is unconfirmed and
  // marked Apagar until its connection succeeds.
  servers_.push_back({name, default_host_, 0, false, true});
}

void ReplicaEditor::Editar(std::size_t index, const std::string& host,
                           const std::string& port_text) {
  int port = 0;
  const char* end = port_text.data() + port_text.size();
  // The whole text must be a number: "8080" passes, while "80a", " 80", "+80" and values too large
  // for an int are refused. This happens before the copy is made, so a bad text leaves no pending
  // edit.
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  if (port_text.empty() || ec != std::errc() || ptr != end)
    throw std::invalid_argument(fmt::format("'{}' is not a valid integer value", port_text));
  std::lock_guard lock(mutex_);
  if (index >= servers_.size()) throw std::out_of_range("no such server");
  if (servers_[index].Confirmado) throw std::logic_error("an applied server cannot be edited");
  BeginEdits();
  servers_[index].Host = host;
  servers_[index].Port = port;
}

void ReplicaEditor::Excluir(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= servers_.size()) throw std::out_of_range("no such server");
  BeginEdits();
  // The mark goes on the saved copy because the entry itself leaves the list. Aplicar finds there
  // which writers to remove, and until then the deleted server's writer is left running.
  for (auto& kept : *backup_)
    if (kept.Nome == servers_[index].Nome && kept.Host == servers_[index].Host &&
        kept.Port == servers_[index].Port)
      kept.Apagar = true;
  servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ReplicaEditor::Cancela() {
  std::lock_guard writers(writers_mutex_);
  std::lock_guard lock(mutex_);
  if (!backup_) return;
  // A new server whose writer an apply that failed later already made must not keep sending.
  for (const auto& server : servers_) {
    if (!server.Confirmado) continue;
    bool kept = false;
    for (const auto& old : *backup_)
      kept = kept || (old.Host == server.Host && old.Port == server.Port);
    if (!kept) replication_.RemoverReplicacao(server.Host, server.Port);
  }
  servers_ = std::move(*backup_);
  // Clears the marks that Excluir set, since those deletions are now undone.
  for (auto& server : servers_) server.Apagar = false;
  // A moved-from optional still holds a value, so without the reset Pending would stay true.
  backup_.reset();
}

// Runs in steps and stops at the first that fails, with step naming it in the status. Nothing is
// rolled back: servers connected so far stay confirmed and the copy is kept, so a second call
// skips them and Cancela can still remove their writers.
ReplicaApplyResult ReplicaEditor::Aplicar() {
  ReplicaApplyResult result;
  std::string step;
  {
    std::lock_guard writers(writers_mutex_);
    std::lock_guard lock(mutex_);
    try {
      step = "Verificando portas zeradas";
      std::string lines;
      for (const auto& server : servers_)
        if (server.Port == 0) lines += ServerLine(server);
      if (!lines.empty())
        throw std::runtime_error("Seguintes servidores estão com as portas zeradas: \r" + lines);

      step = "Verificando configurações duplicadas";
      const MainBroker main = main_broker_();
      // The main broker's key goes in first, so a replica pointing to the main broker is reported
      // as a duplicate. Of three equal servers, the second and third are listed.
      std::set<std::string> seen{DuplicateKey(main.host, main.port)};
      for (const auto& server : servers_)
        if (!seen.insert(DuplicateKey(server.Host, server.Port)).second)
          lines += ServerLine(server);
      if (!lines.empty())
        throw std::runtime_error("Seguintes servidores estão dupplicados: \r" + lines);

      step = "Conectar servidores Replicação";
      for (auto& server : servers_) {
        if (server.Confirmado) continue;
        // Each failure is caught here so that the remaining servers are still tried and one
        // message can list all that failed.
        try {
          replication_.CriarConexaoReplicacao(server.Host, server.Port);
          server.Confirmado = true;
          server.Apagar = false;
        } catch (const std::exception&) {
          lines += ServerLine(server);
        }
      }
      if (!lines.empty())
        throw std::runtime_error("Seguintes servidores não conectaram: \r" + lines);

      step = "Verificando Cancelamento";
      // Comes after the connection step, so when a new server cannot connect, the writers of
      // deleted servers are still in place.
      if (backup_)
        for (const auto& old : *backup_)
          if (old.Apagar) replication_.RemoverReplicacao(old.Host, old.Port);

      step = "Gravando configurações";
      WriteReplicaServers(ini_, servers_);
      backup_.reset();
    } catch (const std::exception& e) {
      result.ok = false;
      result.error = e.what();
      result.status = "ERRO EM " + step;
    }
  }
  // Called after both locks are released and also after a failure, when it reports the list as
  // edited so far.
  LogTotal();
  return result;
}

void ReplicaEditor::LogTotal() {
  if (main_log_)
    main_log_(fmt::format("Total de Replicações Cadastradas: {:02}", Servers().size()));
}

bool ReplicaEditor::EnsureWriters(std::string& status) {
  // Connections are made outside the list's lock: the console reads the list meanwhile.
  std::lock_guard writers(writers_mutex_);
  bool all = true;
  // The copy is taken after writers_mutex_, so no apply or cancel can remove a listed server's
  // writer during this pass.
  for (const auto& server : Servers()) {
    if (!server.Confirmado) continue;
    const std::string attempt = fmt::format("Tentando {}:{}", server.Host, server.Port);
    try {
      replication_.CriarConexaoReplicacao(server.Host, server.Port);
    } catch (const std::exception&) {
      // Later servers are still tried, and with several failures the status names the last one. It
      // is cleared only when none failed.
      status = "Erro " + attempt;
      all = false;
    }
  }
  if (all) status.clear();
  return all;
}

}  // namespace quorvel::tunnel
