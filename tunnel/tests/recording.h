#pragma once
// Test doubles for the tunnel: logs and a relay that record what they get, and a running
// tunnel on a free loopback port with shrunk durations.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/services.h"
#include "tunnel/device_log_files.h"
#include "tunnel/message_sink.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_logs.h"
#include "tunnel/tunnel_server.h"

namespace quorvel::tunnel::test {

using Ms = std::chrono::milliseconds;

class RecordingLogs final : public TunnelLogs {
 public:
  void Main(LineLevel, std::string_view text) override { Add("main", text); }
  void OpenDevice(const std::string& serial) override { Add("open", serial); }
  void Device(const std::string& serial, std::string_view text) override {
    Add("device " + serial, text);
  }
  void Procedure(const std::string& serial, LineLevel, std::string_view text) override {
    Add("proc " + serial, text);
  }

  // True once a line containing `text` arrived (within the time-out).
  bool WaitFor(const std::string& text, Ms timeout = Ms(5000));
  bool Contains(const std::string& text) const;
  std::vector<std::string> Lines() const;

 private:
  void Add(const std::string& where, std::string_view text);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class RecordingSink final : public DeviceMessageSink {
 public:
  bool EnviarServidor(const TMensagemTunel& message) override;
  // The messages so far once at least `count` arrived (or whatever arrived by the time-out).
  std::vector<TMensagemTunel> WaitForCount(std::size_t count, Ms timeout = Ms(5000));
  std::vector<TMensagemTunel> Messages() const;
  // A message with this body makes EnviarServidor throw (a fault on the broker side).
  void ThrowOn(std::string body) {
    std::lock_guard lock(mutex_);
    throw_on_ = std::move(body);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TMensagemTunel> messages_;
  std::string throw_on_;
};

// A tunnel on 127.0.0.1 with a "minute" of 300 ms and a read time-out of 300 ms.
struct RunningTunnel {
  explicit RunningTunnel(TunnelSettings settings = DefaultSettings(),
                         TunnelTiming timing = FastTiming());
  ~RunningTunnel();
  static TunnelSettings DefaultSettings();
  static TunnelTiming FastTiming();

  testing::TempFolder folder{"tunnel"};
  testing::FakeClock clock;
  RecordingLogs logs;
  RecordingSink sink;
  DeviceLogFiles device_logs;
  TunnelContext context;
  TunnelServer server;
  uint16_t port = 0;
};

}  // namespace quorvel::tunnel::test
