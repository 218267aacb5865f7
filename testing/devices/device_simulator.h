#pragma once
// A scripted tracking device over TCP, for tests of the tunnel. Frames are "t", Rem, Dest, a
// 2-byte big-endian length and the body; a ping is the single byte "P". Every read takes a
// time-out, so a test never hangs on a silent tunnel.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

struct DeviceFrame {
  uint8_t rem = 0;
  uint8_t dest = 0;
  std::string body;
};

// The tunnel's 19-byte answer to a login: its length field reads 8 although 14 bytes follow.
struct LoginAnswer {
  uint8_t dest = 0;
  uint16_t length_field = 0;
  std::string password;
  std::array<uint8_t, 6> clock{};  // year - 2000, month, day, hour, minute, second
};

class DeviceSimulator {
 public:
  using Ms = std::chrono::milliseconds;

  DeviceSimulator() = default;
  ~DeviceSimulator();
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  // Opens the connection, optionally from a given local address (127.0.0.x).
  bool Connect(const std::string& host, uint16_t port, const std::string& source_address = {});
  void Close();
  bool Connected() const { return fd_ >= 0; }

  // Login body: 5B 01, the serial (8 characters), the ping minutes (byte 11), bytes up to 16
  // with bit 7 of byte 16 as the week-number-rollover flag, then `tail`.
  static std::string LoginBody(const std::string& serial, uint8_t ping_minutes = 0,
                               bool week_number_rollover = false, std::string_view tail = {});
  static std::string Frame(uint8_t rem, uint8_t dest, std::string_view body);

  bool SendRaw(std::string_view bytes);
  bool SendPing() { return SendRaw("P"); }
  bool SendFrame(uint8_t rem, uint8_t dest, std::string_view body) {
    return SendRaw(Frame(rem, dest, body));
  }
  bool SendLogin(const std::string& serial, uint8_t ping_minutes = 0,
                 bool week_number_rollover = false, uint8_t rem = 0);
  bool SendAccept(uint8_t rem = 0) { return SendFrame(rem, 1, "[["); }

  std::optional<LoginAnswer> ReadLoginAnswer(Ms timeout = Ms(5000));
  std::optional<DeviceFrame> ReadFrame(Ms timeout = Ms(5000));
  // Logs in and accepts the answer; false when any step fails.
  bool LogIn(const std::string& serial, uint8_t ping_minutes = 0, Ms timeout = Ms(5000));
  // Reads the next command and answers it with `answer` ("[[", "[Z", "[]", "[c").
  std::optional<DeviceFrame> AnswerCommand(std::string_view answer = "[[", Ms timeout = Ms(5000));

  // True when the tunnel closes the connection within the time-out (data read meanwhile is
  // dropped).
  bool WaitClosed(Ms timeout);
  // True when nothing arrives and the connection stays open for the whole time.
  bool StaysSilent(Ms duration);

 private:
  // Reads exactly n bytes; false on time-out or close.
  bool ReadExactly(char* data, std::size_t n, Ms timeout);
  int fd_ = -1;
};

}  // namespace quorvel::testing
