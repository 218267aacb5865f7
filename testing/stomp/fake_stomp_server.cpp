/*
 * Plays a small STOMP broker on one background thread while the test's own threads script it. The
 * background thread polls the listening socket, a wake pipe and the clients; bytes from a client
 * collect in its buffer, are cut into frames, and each frame is recorded and then answered as the
 * test's switches say. Deliver, SendRaw and HoldReceipts write to the clients straight from the
 * calling thread. mutex_ guards clients, switches and records on both sides, and the helpers that
 * take a Client expect it to be held already.
 */
#include "testing/stomp/fake_stomp_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quorvel::testing {

FakeStompServer::FakeStompServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("FakeStompServer: socket failed");
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one, so servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0)
    throw std::runtime_error("FakeStompServer: bind/listen failed");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("FakeStompServer: pipe failed");
  // Started last: Run uses the listening socket and the wake pipe from its first pass on.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// The order matters: the stop request comes before the wake-up, so that the woken loop sees it,
// and descriptors are closed only after the join, when the thread can no longer poll or read them.
FakeStompServer::~FakeStompServer() {
  thread_.request_stop();
  Wake();
  if (thread_.joinable()) thread_.join();
  for (auto& [fd, client] : clients_) close(fd);
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

// Makes poll in Run return at once instead of after its 200 ms time-out. The result can be
// ignored: the write end does not block, and if the pipe were full its unread bytes would wake
// poll anyway.
void FakeStompServer::Wake() {
  const char c = 1;
  [[maybe_unused]] auto n = write(wake_pipe_[1], &c, 1);
}

void FakeStompServer::SetRefuseConnect(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}
void FakeStompServer::SetConnectError(bool error) {
  std::lock_guard lock(mutex_);
  connect_error_ = error;
}
void FakeStompServer::SetConnectDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  connect_delay_ = delay;
}
void FakeStompServer::FailNextSends(int count) {
  std::lock_guard lock(mutex_);
  fail_sends_ = count;
}
// Until this is called any login is accepted. The separate flag lets an empty login or passcode be
// an expected value too.
void FakeStompServer::SetExpectedLogin(std::string login, std::string passcode) {
  std::lock_guard lock(mutex_);
  login_ = std::move(login);
  passcode_ = std::move(passcode);
  check_login_ = true;
}

// Sends all the bytes, going on after partial writes. Any error but EAGAIN or EINTR drops the rest
// silently and leaves the client open; the reading side notices a dead connection and removes it.
void FakeStompServer::Write(Client& client, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
    // otherwise SIGPIPE would by default end the test process.
    const ssize_t n = ::send(client.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{client.fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Only marks the entry with fd -1 and leaves it in clients_, because callers up the stack still
// hold a reference to it. Run and DropConnections erase marked entries afterwards. A second call
// does nothing.
void FakeStompServer::CloseClient(Client& client) {
  if (client.fd >= 0) {
    shutdown(client.fd, SHUT_RDWR);
    close(client.fd);
  }
  client.fd = -1;
}

void FakeStompServer::Deliver(const std::string& destination,
                              const platform::StompHeaders& headers, const std::string& body) {
  std::lock_guard lock(mutex_);
  // The counter rises with each call, subscribers or not: the first message is ID:fake-1, the next
  // ID:fake-2. The caller's headers follow these two.
  platform::StompHeaders all{{"destination", destination},
                             {"message-id", "ID:fake-" + std::to_string(++message_id_)}};
  all.insert(all.end(), headers.begin(), headers.end());
  // The real broker ends every frame with NUL and a newline.
  const std::string bytes = platform::EncodeStompFrame("MESSAGE", all, body) + "\n";
  // Destinations are compared as exact strings, without wildcards. A connection subscribed twice
  // to the same destination still gets the message once.
  for (auto& [fd, client] : clients_)
    if (std::find(client.subscriptions.begin(), client.subscriptions.end(), destination) !=
        client.subscriptions.end())
      Write(client, bytes);
}

void FakeStompServer::HoldReceipts(bool hold) {
  std::lock_guard lock(mutex_);
  hold_receipts_ = hold;
  if (hold) return;
  // Receipts leave in the order they were held. One whose connection has gone from clients_ is
  // discarded.
  for (const auto& [fd, id] : held_receipts_) {
    const auto it = clients_.find(fd);
    if (it != clients_.end() && it->second.fd >= 0)
      Write(it->second,
            platform::EncodeStompFrame("RECEIPT", {{"receipt-id", id}}, {}) + "\n");
  }
  held_receipts_.clear();
}

void FakeStompServer::SendRaw(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  for (auto& [fd, client] : clients_)
    if (client.connected) Write(client, bytes);
}

void FakeStompServer::DropConnections() {
  std::lock_guard lock(mutex_);
  for (auto& [fd, client] : clients_) CloseClient(client);
  // The map is keyed by the old descriptor number, so the closed entries must go before a new
  // connection can be given the same number.
  std::erase_if(clients_, [](const auto& entry) { return entry.second.fd < 0; });
  changed_.notify_all();
}

std::vector<ReceivedStompFrame> FakeStompServer::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<ReceivedStompFrame> FakeStompServer::Frames(const std::string& command) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedStompFrame> out;
  for (const auto& f : frames_)
    if (f.frame.command == command) out.push_back(f);
  return out;
}

std::vector<ReceivedStompFrame> FakeStompServer::Delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

// Counts accepted sockets, including those that have not sent CONNECT yet.
int FakeStompServer::Connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(clients_.size());
}

// Calls ready() without holding mutex_, since predicates take it themselves (through Frames(), for
// example) and std::mutex cannot be locked twice by one thread. A change may thus slip in between
// the check and the wait; the 20 ms limit on each wait makes sure it is seen soon after. The
// condition is checked at least once, even with a zero time-out.
bool FakeStompServer::WaitUntil(const std::function<bool()>& ready,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

bool FakeStompServer::WaitForSubscriber(const std::string& destination,
                                        std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        for (const auto& [fd, client] : clients_)
          if (std::find(client.subscriptions.begin(), client.subscriptions.end(), destination) !=
              client.subscriptions.end())
            return true;
        return false;
      },
      timeout);
}

bool FakeStompServer::WaitForDelivered(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return delivered_.size() >= count;
      },
      timeout);
}

void FakeStompServer::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Slots 0 and 1 are fixed; clients start at slot 2. The list is rebuilt on each pass, and poll
    // runs without the lock so that test threads can work meanwhile.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[1].revents) {
      char buffer[64];
      // Drains the pipe until it is empty. This ends only because the read end is non-blocking.
      while (read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) Accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      std::lock_guard lock(mutex_);
      // Looked up again because DropConnections may have removed the client since the list was
      // made.
      auto it = clients_.find(fds[i].fd);
      if (it == clients_.end()) continue;
      ReadFrom(it->second);
      // Erased here, once ReadFrom and Handle have returned and no longer use the reference.
      if (it->second.fd < 0) clients_.erase(it);
      changed_.notify_all();
    }
  }
}

void FakeStompServer::Accept() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::lock_guard lock(mutex_);
  Client client;
  client.id = next_id_++;
  client.fd = fd;
  clients_[fd] = std::move(client);
  changed_.notify_all();
}

// Does one recv for each readiness report, so a long frame builds up in client.input over several
// calls and one call may also yield several frames. End of stream or an error closes the client.
void FakeStompServer::ReadFrom(Client& client) {
  char buffer[64 * 1024];
  const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    CloseClient(client);
    return;
  }
  client.input.append(buffer, static_cast<size_t>(n));
  // Handle may close the client; whatever it sent after that frame is then left unhandled.
  while (client.fd >= 0) {
    size_t start = 0;
    // Line ends between frames are skipped and are not part of the recorded bytes. With
    // "\nDISCONNECT\n\n" and a NUL, start is 1 and nul is 13, so raw gets 13 bytes and 14 leave
    // the buffer.
    while (start < client.input.size() && (client.input[start] == '\n' || client.input[start] == '\r'))
      ++start;
    // A frame ends at the first NUL; content-length is not consulted, so bodies sent to this
    // server must not contain one.
    const size_t nul = client.input.find('\0', start);
    if (nul == std::string::npos) {
      client.input.erase(0, start);
      return;
    }
    std::string raw = client.input.substr(start, nul + 1 - start);
    client.input.erase(0, nul + 1);
    Handle(client, raw);
  }
}

void FakeStompServer::Handle(Client& client, const std::string& raw) {
  platform::StompFrameParser parser;
  parser.Feed(raw);
  ReceivedStompFrame received{client.id, raw, {}};
  parser.Next(received.frame);
  // Recorded before any switch is looked at, so refused and failed frames show up in Frames() as
  // well.
  frames_.push_back(received);
  const platform::StompFrame& frame = received.frame;
  const std::string receipt = frame.Header("receipt");
  auto error = [&](const std::string& message) {
    Write(client, platform::EncodeStompFrame("ERROR", {{"message", message}}, "fake failure\n") +
                      "\n");
    CloseClient(client);
  };

  // The switches apply in a fixed order: a refusal closes without an answer or a delay, then the
  // delay passes, then the forced error, then the login check.
  if (frame.command == "CONNECT") {
    if (refuse_) {
      CloseClient(client);
      return;
    }
    if (connect_delay_.count() > 0) std::this_thread::sleep_for(connect_delay_);
    if (connect_error_) return error("connection refused by test");
    if (check_login_ && (frame.Header("login") != login_ || frame.Header("passcode") != passcode_))
      return error("User name or password is invalid.");
    client.connected = true;
    Write(client, platform::EncodeStompFrame("CONNECTED", {{"session", "fake"}}, {}) + "\n");
    return;
  }
  if (!client.connected) return error("not connected");
  if (frame.command == "SUBSCRIBE") {
    client.subscriptions.push_back(frame.Header("destination"));
  } else if (frame.command == "SEND") {
    // After FailNextSends(2) the counter goes 2, 1, 0: two SEND frames get ERROR and no receipt,
    // and the third is delivered.
    if (fail_sends_ > 0) {
      --fail_sends_;
      return error("send refused by test");
    }
    delivered_.push_back(received);
  } else if (frame.command == "DISCONNECT") {
    CloseClient(client);
    return;
  }
  // Reached only by frames that were accepted, as the error paths return earlier.
  if (!receipt.empty() && hold_receipts_) {
    held_receipts_.emplace_back(client.fd, receipt);
    return;
  }
  if (!receipt.empty())
    Write(client, platform::EncodeStompFrame("RECEIPT", {{"receipt-id", receipt}}, {}) + "\n");
}

}  // namespace quorvel::testing
