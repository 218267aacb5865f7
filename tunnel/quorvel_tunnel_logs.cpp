#include "tunnel/quorvel_tunnel_logs.h"

namespace quorvel::tunnel {

common::TLogLevel ToLogLevel(LineLevel level) {
  switch (level) {
    case LineLevel::Error:
      return common::TLogLevel::stError;
    case LineLevel::Warning:
      return common::TLogLevel::stWarning;
    case LineLevel::Debug:
      return common::TLogLevel::stDebug;
  }
  return common::TLogLevel::stDebug;
}

QuorvelTunnelLogs::QuorvelTunnelLogs(common::TQuorvelLogger& main, platform::Clock& clock,
                                     std::size_t open_devices)
    : main_(main), clock_(clock), open_devices_(std::max<std::size_t>(1, open_devices)) {}

void QuorvelTunnelLogs::Main(LineLevel level, std::string_view text) {
  main_.Adicionar(text, false, ToLogLevel(level));
}

QuorvelTunnelLogs::DeviceLoggers& QuorvelTunnelLogs::Loggers(const std::string& serial) {
  auto it = open_.find(serial);
  if (it != open_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    return it->second;
  }
  if (open_.size() >= open_devices_) {
    open_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(serial);
  DeviceLoggers loggers;
  loggers.recent = recent_.begin();
  const std::string folder = main_.Diretorio() + serial + "/";
  loggers.equipamento = std::make_unique<common::TQuorvelLogger>(clock_);
  loggers.equipamento->SetDiretorio(folder);
  loggers.equipamento->SetPrefixo("avl_" + serial + "_");
  loggers.equipamento->SetLogLevel(common::TLogLevel::stDebug);
  loggers.procedure = std::make_unique<common::TQuorvelLogger>(clock_);
  loggers.procedure->SetDiretorio(folder + "proc/");
  loggers.procedure->SetPrefixo("avl_" + serial + "proc_");
  return open_.emplace(serial, std::move(loggers)).first->second;
}

void QuorvelTunnelLogs::OpenDevice(const std::string& serial) {
  std::lock_guard lock(mutex_);
  Loggers(serial);
}

void QuorvelTunnelLogs::Device(const std::string& serial, std::string_view text) {
  std::lock_guard lock(mutex_);
  Loggers(serial).equipamento->Adicionar(text);
}

void QuorvelTunnelLogs::Procedure(const std::string& serial, LineLevel level,
                                  std::string_view text) {
  std::lock_guard lock(mutex_);
  auto& loggers = Loggers(serial);
  loggers.procedure->SetLogLevel(main_.LogLevel());
  loggers.procedure->Adicionar(text, false, ToLogLevel(level));
}

}  // namespace quorvel::tunnel
