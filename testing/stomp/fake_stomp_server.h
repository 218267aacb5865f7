#pragma once
// A scripted STOMP 1.0 server on 127.0.0.1 (port chosen by the system) for unit tests: it answers
// CONNECT, records every frame it receives byte for byte, delivers MESSAGE frames to subscribers
// and can refuse, delay, cut or answer with ERROR.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stomp/stomp_frame.h"

namespace quorvel::testing {

struct ReceivedStompFrame {
  int connection = 0;       // 1 for the first connection accepted, then 2, ...
  std::string raw;          // the frame's bytes as received, NUL included
  platform::StompFrame frame;
};

class FakeStompServer {
 public:
  FakeStompServer();
  ~FakeStompServer();
  FakeStompServer(const FakeStompServer&) = delete;
  FakeStompServer& operator=(const FakeStompServer&) = delete;

  int port() const { return port_; }

  // Behaviour for what comes next.
  void SetRefuseConnect(bool refuse);                 // close the socket on CONNECT
  void SetConnectError(bool error);                   // answer CONNECT with ERROR and close
  void SetConnectDelay(std::chrono::milliseconds delay);
  // The next `count` SEND frames are answered with ERROR and their connection closed; they are
  // not counted as delivered (they are still recorded).
  void FailNextSends(int count);
  void SetExpectedLogin(std::string login, std::string passcode);  // refuse other credentials
  // While held, receipts are kept back; they go out in order once the hold ends.
  void HoldReceipts(bool hold);

  // MESSAGE frame to every connection subscribed to `destination`.
  void Deliver(const std::string& destination, const platform::StompHeaders& headers,
               const std::string& body);
  // Bytes written as given to every connection that has sent CONNECT (a split or cut frame).
  void SendRaw(const std::string& bytes);
  // Closes every client connection.
  void DropConnections();

  std::vector<ReceivedStompFrame> Frames() const;
  std::vector<ReceivedStompFrame> Frames(const std::string& command) const;
  // SEND frames accepted (not failed on purpose).
  std::vector<ReceivedStompFrame> Delivered() const;
  int Connections() const;
  // Waits in real time (bounded) until `ready()` holds over the recorded state.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForSubscriber(const std::string& destination,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForDelivered(size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Client {
    int id = 0;
    int fd = -1;
    std::string input;
    bool connected = false;
    std::vector<std::string> subscriptions;
  };
  void Run(std::stop_token stop);
  void Accept();
  void ReadFrom(Client& client);
  void Handle(Client& client, const std::string& raw);
  void Write(Client& client, const std::string& bytes);
  void CloseClient(Client& client);
  void Wake();

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<int, Client> clients_;  // by fd
  int next_id_ = 1;
  bool refuse_ = false;
  bool connect_error_ = false;
  std::chrono::milliseconds connect_delay_{0};
  int fail_sends_ = 0;
  std::string login_, passcode_;
  bool check_login_ = false;
  bool hold_receipts_ = false;
  std::vector<std::pair<int, std::string>> held_receipts_;  // client fd, receipt id
  std::vector<ReceivedStompFrame> frames_;
  std::vector<ReceivedStompFrame> delivered_;
  unsigned long message_id_ = 0;
  std::jthread thread_;
};

}  // namespace quorvel::testing
