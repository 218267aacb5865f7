#pragma once
// Every open device connection, in the order they were accepted, with look-ups by serial.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tunnel/device_connection.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(TunnelLogs& logs) : logs_(logs) {}

  // The next connection number: 1, 2, ... in the order of the calls.
  uint64_t NovoIDThread() { return ++counter_; }
  uint64_t TotalAceitas() const { return counter_.load(); }

  void Add(std::shared_ptr<DeviceConnection> connection);
  void SetSerial(uint64_t id, const std::string& serial);
  void Remove(uint64_t id);
  std::size_t Count() const;
  // Every connection, in accepted order.
  std::vector<std::shared_ptr<DeviceConnection>> All() const;
  // Empties the registry and hands back every connection (the program is ending).
  std::vector<std::shared_ptr<DeviceConnection>> TakeAll();

  // The live connection of the serial accepted first; a terminated one only when no live one
  // exists.
  std::shared_ptr<DeviceConnection> getConexao(const std::string& serial) const;
  // The serial of every connection in order, the empty text for those not logged in.
  std::vector<std::string> getListaConexao() const;
  // Whether a command can go to the device now (not under a long write); fills the outputs when
  // the device is connected.
  bool AVLConectado(const std::string& serial, int32_t codigo_comando, bool& week_number_rollover,
                    int& time_out, bool& ocupado) const;
  // Adds (tipo 0) or removes (any other) a real-time requester of the device. True on the first
  // start or the last stop.
  bool TempoReal(const std::string& serial, int tipo_comando,
                 const std::string& requisitante) const;
  // Closes the older live connection of the serial (not the caller's) and returns it.
  std::shared_ptr<DeviceConnection> DesconectarDuplo(const std::string& serial, uint64_t new_id);

 private:
  struct Entry {
    std::shared_ptr<DeviceConnection> connection;
    std::string serial;
  };
  std::shared_ptr<DeviceConnection> FindLocked(const std::string& serial) const;

  TunnelLogs& logs_;
  std::atomic<uint64_t> counter_{0};
  mutable std::shared_mutex mutex_;
  std::map<uint64_t, Entry> by_id_;  // accepted order
  std::unordered_multimap<std::string, uint64_t> by_serial_;
};

// Broker name of the server in charge of a device part ("ServidorGenerico" for none).
std::string TopicoPorPeriferico(int periferico);

}  // namespace quorvel::tunnel
