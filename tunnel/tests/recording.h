#pragma once
// Test doubles for the tunnel: logs and a relay that record what they get, and a running
// tunnel on a free loopback port whose rules run on a fake clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/services.h"
#include "tunnel/device_log_files.h"
#include "tunnel/message_sink.h"
#include "tunnel/read_gate.h"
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
  // True once `count` lines containing `text` arrived (within the time-out).
  bool WaitForLines(const std::string& text, std::size_t count, Ms timeout = Ms(5000));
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
  bool EnviarServidor(TMensagemTunel message) override;
  bool HoldReading(std::function<void()> resume) override { return gate.Hold(std::move(resume)); }
  // The messages so far once at least `count` arrived (or whatever arrived by the time-out).
  std::vector<TMensagemTunel> WaitForCount(std::size_t count, Ms timeout = Ms(5000));
  std::vector<TMensagemTunel> Messages() const;
  // A message with this body makes EnviarServidor throw (a fault on the broker side).
  void ThrowOn(std::string body) {
    std::lock_guard lock(mutex_);
    throw_on_ = std::move(body);
  }
  // Held by the test: Taken(1) holds the reading, Done(1) lets it go on.
  ReadGate gate{nullptr, 1, 0};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TMensagemTunel> messages_;
  std::string throw_on_;
};

// A tunnel on 127.0.0.1 whose connection rules run on the fake clock: nothing times out until
// the test advances it. The settings give a ping time-out of one minute and a read time-out of
// one second.
struct RunningTunnel {
  explicit RunningTunnel(TunnelSettings settings = DefaultSettings(),
                         TunnelTiming timing = ClockTiming());
  ~RunningTunnel();
  static TunnelSettings DefaultSettings();
  // The real durations without the login pauses; the clock is read every 2 ms.
  static TunnelTiming ClockTiming();
  // For a tunnel on the real clock: a "minute" and a "second" of 300 ms.
  static TunnelTiming FastTiming();

  // Advances the clock by `step` until `done` holds, at most by `limit`. Returns how far it
  // advanced, nothing when `done` never held. `done` may wait a moment in real time.
  std::optional<Ms> AdvanceUntil(const std::function<bool()>& done, Ms step, Ms limit);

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
