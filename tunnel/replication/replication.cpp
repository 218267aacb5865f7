/*
 * Creates, removes and reports the writers that send to replica brokers, keyed by the name
 * NomeReplicacao builds from host and port. The communication manager holds the writers; this
 * class adds the keys seen, the connection times and the retry waits, guarded by mutex_. A failed
 * creation starts a wait that holds back later attempts, and a success or a removal clears it.
 */
#include "tunnel/replication/replication.h"

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_kit.h"
#include "platform/clock/date_time.h"
#include "tunnel/replication/replica_config.h"

namespace quorvel::tunnel {

namespace {

std::string TimeText(platform::SystemTime instant) {
  const platform::DateParts p = platform::LocalParts(instant);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

}  // namespace

TunnelReplication::TunnelReplication(common::CommunicationManager& manager,
                                     platform::Clock& clock, ReplicationOptions options)
    : manager_(manager), clock_(clock), options_(std::move(options)) {}

bool TunnelReplication::HasWriter(const std::string& key) const {
  for (const auto& entry : manager_.ListaReplicacao())
    if (entry.Name == key) return entry.Filled;
  return false;
}

bool TunnelReplication::CriarConexaoReplicacao(const std::string& Host, int Port) {
  if (!manager_.HasWriter()) return false;
  const std::string key = NomeReplicacao(Host, Port);
  {
    std::lock_guard lock(mutex_);
    // Recorded before any attempt, so a replica that never connected shows as "Desconectado"
    // rather than "Desconhecido".
    known_.insert(key);
    if (HasWriter(key)) return true;
    // Vencido books the next wait when it answers true, so it is asked only after the writer is
    // found missing.
    if (auto wait = waits_.find(key); wait != waits_.end() && !wait->second->Vencido())
      return false;
  }

  // The connection may take its whole time-out: the status is not held up meanwhile.
  const common::TLogLevel level =
      options_.level ? options_.level() : common::TLogLevel::stDebug;
  auto log = common::BrokerLogger(clock_, options_.log_folder, level);
  try {
    // mutex_ is free here, so two callers could both get this far for one key; callers must take
    // turns.
    manager_.CreateReplica(key, options_.Sender, Host, Port, log);
  } catch (const std::exception& e) {
    log->AdicionarErroCritico(&e, fmt::format("Criar conexão com {}:{}", Host, Port), false);
    log->Flush();
    std::lock_guard lock(mutex_);
    // An existing wait was already moved on by Vencido above; replacing it would restart the
    // growth at 2 minutes. A new one schedules its first wait on construction.
    if (!waits_.contains(key))
      waits_.emplace(key, std::make_unique<TTempoEsperaRecriarReplicacao>(clock_,
                                                                           options_.development));
    throw;
  }
  std::lock_guard lock(mutex_);
  since_[key] = TimeText(clock_.Now());
  waits_.erase(key);
  return true;
}

void TunnelReplication::RemoverReplicacao(const std::string& Host, int Port) {
  const std::string key = NomeReplicacao(Host, Port);
  std::lock_guard lock(mutex_);
  // The key stays in known_, so the status becomes "Desconectado" with no next attempt.
  manager_.RemoveReplica(key);
  waits_.erase(key);
}

std::string TunnelReplication::StatusReplicacao(const std::string& Host, int Port) const {
  const std::string key = NomeReplicacao(Host, Port);
  std::lock_guard lock(mutex_);
  if (!known_.contains(key)) return "Desconhecido";
  if (HasWriter(key)) {
    auto since = since_.find(key);
    return "Conectado - Desde: " + (since != since_.end() ? since->second : std::string());
  }
  std::string status = "Desconectado";
  if (auto wait = waits_.find(key); wait != waits_.end())
    status += " - Próx. Tentativa: " + wait->second->DataHoraTexto();
  return status;
}

}  // namespace quorvel::tunnel
