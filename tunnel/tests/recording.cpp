/*
 * Implements the recording doubles and the running tunnel. Other threads may add lines and
 * messages while a test waits: each store is guarded by its own mutex, and every addition wakes
 * the waiters, which look through the whole record again. The tunnel starts in its constructor and
 * stops in its destructor, and the test moves its fake clock.
 */
#include "tunnel/tests/recording.h"

namespace quorvel::tunnel::test {

void RecordingLogs::Add(const std::string& where, std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(where + ": " + std::string(text));
  }
  // Notified after the lock is released, so a woken waiter does not block at once on the mutex.
  changed_.notify_all();
}

bool RecordingLogs::Contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

bool RecordingLogs::WaitFor(const std::string& text, Ms timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so a line that came before the call counts too.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}

bool RecordingLogs::WaitForLines(const std::string& text, std::size_t count, Ms timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Counted afresh at each wake-up, since the scan starts from the first line.
    std::size_t found = 0;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) ++found;
    return found >= count;
  });
}

std::vector<std::string> RecordingLogs::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool RecordingSink::EnviarServidor(TMensagemTunel message) {
  {
    std::lock_guard lock(mutex_);
    // Throws before storing, so the faulty message is never recorded and no waiter is woken.
    if (!throw_on_.empty() && message.Texto == throw_on_) throw std::runtime_error("relay fault");
    messages_.push_back(std::move(message));
  }
  changed_.notify_all();
  return true;
}

std::vector<TMensagemTunel> RecordingSink::WaitForCount(std::size_t count, Ms timeout) {
  std::unique_lock lock(mutex_);
  // The result is ignored: after a time-out the caller gets fewer than `count` messages and has to
  // check the size.
  changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  return messages_;
}

std::vector<TMensagemTunel> RecordingSink::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

TunnelSettings RunningTunnel::DefaultSettings() {
  TunnelSettings settings;
  settings.DeltaTimeOutPing = 1;
  settings.TimeOutResposta = 1;
  settings.TimeOutLeituraSegundos = 1;
  settings.SenhaLoginDispositivo = "SENHA123";
  return settings;
}

TunnelTiming RunningTunnel::ClockTiming() {
  TunnelTiming timing;
  timing.pause = Ms(0);
  timing.relay_pause = Ms(0);
  timing.clock_poll = Ms(2);
  return timing;
}

TunnelTiming RunningTunnel::FastTiming() {
  TunnelTiming timing;
  // Minute and second are equally long here, so one-minute and one-second time-outs cannot be told
  // apart by duration.
  timing.minute = Ms(300);
  timing.second = Ms(300);
  timing.pause = Ms(5);
  timing.relay_pause = Ms(1);
  timing.older_connection_wait = Ms(2000);
  return timing;
}

RunningTunnel::RunningTunnel(TunnelSettings settings, TunnelTiming timing)
    : device_logs(folder.path() / "Logs", clock, logs),
      context(logs, sink, device_logs, clock, std::move(settings), timing),
      server(context, 2) {
  // Port 0 lets the system choose a free port, so the real number can be read only after Start.
  server.Start("127.0.0.1", 0);
  port = server.Port();
}

// Stops the server while the logs, sink and context it was built on still exist; members are
// destroyed after this body.
RunningTunnel::~RunningTunnel() { server.Stop(); }

std::optional<Ms> RunningTunnel::AdvanceUntil(const std::function<bool()>& done, Ms step,
                                              Ms limit) {
  // The clock moves before `done` is first asked, and the last step may pass the limit: with step
  // 400 and limit 1000 it stops at 1200. A zero step would loop until `done` holds.
  for (Ms advanced{0}; advanced < limit;) {
    clock.Advance(step);
    advanced += step;
    if (done()) return advanced;
  }
  return std::nullopt;
}

}  // namespace quorvel::tunnel::test
