/*
 * Holds the device connections by id, with a second index from serial to id, both under one shared
 * mutex. A connection enters without a serial and gets it later through SetSerial. A reconnecting
 * device can have several connections under one serial, so lookups choose among them by id and by
 * whether they have ended. Callers receive shared pointers, which keep a connection alive even if
 * it is removed once the lock is released.
 */
#include "tunnel/connection_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace quorvel::tunnel {

void ConnectionRegistry::Add(std::shared_ptr<DeviceConnection> connection) {
  std::unique_lock lock(mutex_);
  // Read before the move below empties `connection`.
  const uint64_t id = connection->IDThread();
  by_id_[id] = Entry{std::move(connection), {}};
}

void ConnectionRegistry::SetSerial(uint64_t id, const std::string& serial) {
  std::unique_lock lock(mutex_);
  auto it = by_id_.find(id);
  // The connection may have been removed before its serial arrived; no index entry is then made,
  // since FindLocked expects each indexed id to be in by_id_.
  if (it == by_id_.end()) return;
  it->second.serial = serial;
  by_serial_.emplace(serial, id);
}

void ConnectionRegistry::Remove(uint64_t id) {
  std::unique_lock lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  auto [first, last] = by_serial_.equal_range(it->second.serial);
  for (auto s = first; s != last; ++s) {
    // Other connections can share the serial, so just the entry of this id is erased.
    if (s->second == id) {
      by_serial_.erase(s);
      break;
    }
  }
  by_id_.erase(it);
}

std::size_t ConnectionRegistry::Count() const {
  std::shared_lock lock(mutex_);
  return by_id_.size();
}

std::vector<std::shared_ptr<DeviceConnection>> ConnectionRegistry::All() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<DeviceConnection>> all;
  all.reserve(by_id_.size());
  for (const auto& [id, entry] : by_id_) all.push_back(entry.connection);
  return all;
}

std::vector<std::shared_ptr<DeviceConnection>> ConnectionRegistry::TakeAll() {
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<DeviceConnection>> all;
  all.reserve(by_id_.size());
  for (auto& [id, entry] : by_id_) all.push_back(std::move(entry.connection));
  by_id_.clear();
  by_serial_.clear();
  return all;
}

// The caller must hold mutex_. Live connections win over ended ones, and the lowest id wins within
// each group; 0 means none found. With id 4 ended and 6 and 9 live, the answer is 6; if all three
// had ended, it would be 4.
std::shared_ptr<DeviceConnection> ConnectionRegistry::FindLocked(const std::string& serial) const {
  auto [first, last] = by_serial_.equal_range(serial);
  uint64_t live = 0, ended = 0;
  for (auto s = first; s != last; ++s) {
    const auto& connection = by_id_.at(s->second).connection;
    uint64_t& best = connection->Terminated() ? ended : live;
    if (best == 0 || s->second < best) best = s->second;
  }
  const uint64_t chosen = live != 0 ? live : ended;
  return chosen != 0 ? by_id_.at(chosen).connection : nullptr;
}

std::shared_ptr<DeviceConnection> ConnectionRegistry::getConexao(const std::string& serial) const {
  std::shared_lock lock(mutex_);
  return FindLocked(serial);
}

std::vector<std::string> ConnectionRegistry::getListaConexao() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> list;
  list.reserve(by_id_.size());
  // A connection that has no serial yet appears as an empty string.
  for (const auto& [id, entry] : by_id_) list.push_back(entry.serial);
  return list;
}

bool ConnectionRegistry::AVLConectado(const std::string& serial, int32_t codigo_comando,
                                      bool& week_number_rollover, int& time_out,
                                      bool& ocupado) const {
  logs_.Main(LineLevel::Debug,
             fmt::format("Procurando Equipamento [{}] para envio de comando", serial));
  auto connection = getConexao(serial);
  // The outputs stay untouched for an unknown serial, but are filled when the false comes from a
  // long write at the end.
  if (!connection) return false;
  week_number_rollover = connection->WeekNumberRollover();
  time_out = connection->TimeOutComando();
  ocupado = connection->EscritaOcupada();
  connection->LogAtual(
      LineLevel::Error,
      fmt::format("[{:06x}] Solicitar (CodigoComandoSolicitante: {}) x (CodigoComandoAtual: {}) ",
                  connection->IDThread(), codigo_comando, connection->ComandoAtual()));
  return !connection->EscritaLonga();
}

bool ConnectionRegistry::TempoReal(const std::string& serial, int tipo_comando,
                                   const std::string& requisitante) const {
  logs_.Main(LineLevel::Debug,
             fmt::format("Iniciando/Terminando Tempo Real Equipamento [{}]", serial));
  auto connection = getConexao(serial);
  return connection && connection->ApplyRealTimeRule(tipo_comando, requisitante);
}

std::shared_ptr<DeviceConnection> ConnectionRegistry::DesconectarDuplo(const std::string& serial,
                                                                       uint64_t new_id) {
  std::shared_ptr<DeviceConnection> old;
  {
    std::shared_lock lock(mutex_);
    auto [first, last] = by_serial_.equal_range(serial);
    uint64_t best = 0;
    for (auto s = first; s != last; ++s) {
      // The new connection is passed over, since its serial may be indexed already, and so are
      // ended ones. With ids 4 (ended), 6, 8 and new_id 9, the choice is 6; one call disconnects
      // at most one connection.
      if (s->second == new_id || by_id_.at(s->second).connection->Terminated()) continue;
      if (best == 0 || s->second < best) best = s->second;
    }
    if (best != 0) old = by_id_.at(best).connection;
  }
  if (!old) return nullptr;
  logs_.Main(LineLevel::Warning, std::string(77, '='));
  logs_.Main(LineLevel::Error, fmt::format("AVL [{}.{:06x}] Desconectado pois equipamento "
                                           "reconectou por queda GSM -> RECONECTOU [{:06x}]",
                                           serial, old->IDThread(), new_id));
  old->LogAtual(LineLevel::Debug, fmt::format("AVL [{}.{:06x}] Tentando trocar NS para: {}", serial,
                                              old->IDThread(), serial));
  // Runs with mutex_ released, so a Remove that follows from it can take the lock.
  old->Desconectar("Desconectado por identificar Reconexão", true);
  return old;
}

// Codes 3 and 10 share a topic, as do 11 and 27; an unlisted code such as 5 falls to the generic
// one.
std::string TopicoPorPeriferico(int periferico) {
  switch (periferico) {
    case 0:
      return "AvlVelmira";
    case 3:
    case 10:
      return "TecladoVelmira";
    case 11:
    case 27:
      return "MobileVelmira";
    case 12:
      return "CanVelmira";
    case 13:
      return "RfidVelmira";
    case 14:
      return "SerialVelmira";
    case 28:
      return "APCVelmira";
    case 31:
      return "MifareVelmira";
    default:
      return "ServidorGenerico";
  }
}

}  // namespace quorvel::tunnel
