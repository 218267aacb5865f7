#pragma once
// Many simulated devices at once, for load tests and benchmarks: each connects from one of
// several loopback source addresses (so more than one source port range is available), logs in
// with its own serial, accepts the login answer, and pings when asked.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

struct DeviceLoadOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::size_t devices = 1000;
  // Source addresses, used in turn. 127.0.0.x all reach the loopback interface.
  std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // Serial of device i: the prefix, then i in decimal, padded with zeros to 8 characters.
  std::string serial_prefix = "L";
  // Without login the devices only connect and hold their connection.
  bool login = true;
  unsigned threads = 2;
  std::size_t connects_in_flight = 256;
};

class DeviceLoad {
 public:
  explicit DeviceLoad(DeviceLoadOptions options);
  ~DeviceLoad();
  DeviceLoad(const DeviceLoad&) = delete;
  DeviceLoad& operator=(const DeviceLoad&) = delete;

  // Starts connecting every device; returns at once.
  void Start();
  // Waits until every device is ready (logged in, or connected without login) or failed.
  bool WaitSettled(std::chrono::milliseconds timeout);
  // Every ready device sends one ping.
  void PingAll();
  void Stop();

  std::size_t Ready() const { return ready_.load(); }
  std::size_t Failed() const { return failed_.load(); }
  // Ready devices whose connection the other side closed since.
  std::size_t ClosedByPeer() const { return closed_.load(); }
  static std::string Serial(const std::string& prefix, std::size_t index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> ready_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<std::size_t> closed_{0};
};

}  // namespace quorvel::testing
