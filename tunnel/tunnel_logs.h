#pragma once
// Where a connection's lines go: the main log, and once a device has logged in, its traffic log
// (`LogEquipamento`) and its procedure log (`LogProcedimento`).
#include <string>
#include <string_view>

namespace quorvel::tunnel {

enum class LineLevel { Error, Warning, Debug };

class TunnelLogs {
 public:
  virtual ~TunnelLogs() = default;
  virtual void Main(LineLevel level, std::string_view text) = 0;
  // Called once per login, before the first Device or Procedure line of that serial.
  virtual void OpenDevice(const std::string& serial) = 0;
  virtual void Device(const std::string& serial, std::string_view text) = 0;
  virtual void Procedure(const std::string& serial, LineLevel level, std::string_view text) = 0;
  // Whether Main and Procedure lines of `level` are written: a caller asks before it builds a
  // line, so that a filtered line costs nothing.
  virtual bool Passes(LineLevel level) const {
    (void)level;
    return true;
  }
  // Whether Device lines are written at all: a caller asks before it builds one.
  virtual bool WritesDeviceLines() const { return true; }
};

// Drops every line (benchmarks, tools).
class NullTunnelLogs final : public TunnelLogs {
 public:
  void Main(LineLevel, std::string_view) override {}
  void OpenDevice(const std::string&) override {}
  void Device(const std::string&, std::string_view) override {}
  void Procedure(const std::string&, LineLevel, std::string_view) override {}
  bool Passes(LineLevel) const override { return false; }
  bool WritesDeviceLines() const override { return false; }
};

}  // namespace quorvel::tunnel
