/*
 * Speaks STOMP over one TCP socket through blocking calls that are bounded by deadlines on the
 * given clock. Received bytes go straight into parser_, TakeFrame cuts frames out of them, and
 * Take sorts those: an ERROR fails the connection, a RECEIPT leaves its id in receipts_, and
 * anything else waits in held_ for Receive. Failures met while reading or writing end in Fail,
 * which closes the socket, clears connected_ and throws StompError. None of this state is locked,
 * so only one thread at a time may use a client.
 */
#include "platform/stomp/stomp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel::platform {
namespace {

// Longest single poll: bounds how late a stop request or a clock change is noticed.
constexpr Milliseconds kPollSlice{50};
// Bytes asked of the socket by one read.
constexpr size_t kReadSize = 128 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// Without a message header, at most the first 200 bytes of the body are used, which keeps a long
// body out of the exception text.
std::string Describe(const StompFrame& error) {
  std::string text = error.Header("message");
  if (text.empty()) text = error.body.substr(0, 200);
  return text;
}

}  // namespace

// Tries the resolved addresses in turn until one connects, then performs the STOMP login. One
// deadline covers the connection attempts and the wait for CONNECTED, so a slow first address
// leaves less time for the others. Name resolution happens before that deadline is set and is not
// bounded by it.
StompClient::StompClient(const StompConnectOptions& options, Clock& clock)
    : options_(options), clock_(clock), parser_(options.limits) {
  const std::string where = options_.host + ":" + std::to_string(options_.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc =
      getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found);
  if (rc != 0) throw StompError("STOMP: cannot resolve " + where + ": " + gai_strerror(rc));
  const SteadyTime deadline = clock_.SteadyNow() + options_.connect_timeout;
  std::string last_error = "no address";
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoText(errno);
      continue;
    }
    // WaitFor polls fd_, so the member must be set before the connection is complete; a failed
    // attempt puts it back to -1, which also keeps the loop going.
    fd_ = fd;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = ErrnoText(errno);
      } else if (WaitFor(POLLOUT, deadline, {}) != Wait::kReady) {
        last_error = "connection timed out";
      } else {
        int err = 0;
        socklen_t len = sizeof err;
        // A writable socket only means that the non-blocking connect has ended. SO_ERROR tells
        // whether it succeeded, and on 0 the break skips the close below.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) break;
        last_error = ErrnoText(err);
      }
      close(fd);
      fd_ = -1;
    }
  }
  freeaddrinfo(found);
  if (fd_ < 0) throw StompError("STOMP: cannot connect to " + where + ": " + last_error);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here on the socket blocks, so that a reader waiting for data sleeps in the read itself
  // (one call per wake rather than a poll and a read), at most a poll slice at a time; every
  // other call passes MSG_DONTWAIT and so never waits.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    // The 50 ms slice becomes 50000 microseconds. If the time-out can't be set, the old flags are
    // restored, since a blocking read without a bound could sleep past its deadline.
    timeval slice{0, static_cast<suseconds_t>(kPollSlice.count() * 1000)};
    blocking_reads_ = setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0;
    if (!blocking_reads_) fcntl(fd_, F_SETFL, flags);
  }

  try {
    StompHeaders headers;
    if (!options_.login.empty()) {
      headers.emplace_back("login", options_.login);
      headers.emplace_back("passcode", options_.passcode);
    }
    WriteAll(EncodeStompFrame("CONNECT", headers, {}));
    while (true) {
      if (auto frame = TakeFrame()) {
        if (frame->command == "CONNECTED") break;
        if (frame->command == "ERROR")
          throw StompError("STOMP: broker " + where +
                           " refused the connection: " + Describe(*frame));
        // Frames other than CONNECTED and ERROR are dropped during the login.
        continue;
      }
      if (!ReadSome(deadline, {}))
        throw StompError("STOMP: no CONNECTED from " + where + " in time");
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the socket has to be
    // closed here.
    close(fd_);
    fd_ = -1;
    throw;
  }
  connected_ = true;
}

StompClient::~StompClient() { Disconnect(); }

// The state is updated before the throw, so a caller that catches the error finds the client
// disconnected. Setting fd_ to -1 keeps Disconnect from closing the same descriptor again.
void StompClient::Fail(const std::string& reason) {
  connected_ = false;
  last_error_ = reason;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  throw StompError(reason);
}

// Take throws on an ERROR, and TakeFrame on a malformed frame, so the general reason below is
// reached only when neither was buffered. Receipts noted on the way stay available to
// AwaitReceipt.
void StompClient::FailClosed() {
  while (auto frame = TakeFrame()) Take(std::move(*frame));
  Fail("STOMP: connection closed by the broker");
}

// Sleeps in slices and looks at the stop token and the clock between them. With 120 ms left, the
// polls last up to 50, 50 and 20 ms. Time is checked after the poll, so a deadline already past
// still gets one look at the socket.
StompClient::Wait StompClient::WaitFor(short events, SteadyTime deadline,
                                       const std::stop_token& stop) {
  while (true) {
    if (stop.stop_requested()) return Wait::kStopped;
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - clock_.SteadyNow());
    pollfd p{fd_, events, 0};
    const int slice = static_cast<int>(std::clamp(left, Milliseconds{0}, kPollSlice).count());
    const int rc = poll(&p, 1, slice);
    if (rc > 0) return Wait::kReady;
    if (rc < 0 && errno != EINTR) return Wait::kReady;  // the following call reports the error
    if (left.count() <= 0) return Wait::kTimeout;
  }
}

// The deadline covers the whole buffer but is looked at only when the socket accepts no more. A
// failure closes the connection even after a partial write, because the broker would read anything
// sent next as the rest of the cut frame.
void StompClient::WriteAll(std::string_view bytes) {
  const SteadyTime deadline = clock_.SteadyNow() + options_.send_timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(POLLOUT, deadline, {}) == Wait::kTimeout) Fail("STOMP: send timed out");
      continue;
    }
    Fail("STOMP: send failed: " + ErrnoText(errno));
  }
}

ssize_t StompClient::RecvIntoParser() {
  const ssize_t n = ::recv(fd_, parser_.Space(kReadSize), kReadSize, MSG_DONTWAIT);
  // Commit follows every Space, with 0 when nothing was read, so the reserved room is not taken
  // for data.
  parser_.Commit(n > 0 ? static_cast<size_t>(n) : 0);
  // A failed read leaves the flag alone, as it says nothing about how much the last successful one
  // brought.
  if (n >= 0) last_read_full_ = static_cast<size_t>(n) == kReadSize;
  return n;
}

ssize_t StompClient::RecvWaitingIntoParser() {
  const ssize_t n = ::recv(fd_, parser_.Space(kReadSize), kReadSize, 0);
  parser_.Commit(n > 0 ? static_cast<size_t>(n) : 0);
  if (n >= 0) last_read_full_ = static_cast<size_t>(n) == kReadSize;
  return n;
}

// True means that the caller should try the parser again, not that a whole frame, or even a byte,
// has arrived; callers therefore loop. False means that the time is up or a stop was requested,
// and the connection stays usable. A close or a socket error throws.
bool StompClient::ReadSome(SteadyTime deadline, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  ssize_t n = -1;
  // Set by hand so that, when neither read below is tried, the code goes on to the wait as if a
  // read had found nothing.
  errno = EAGAIN;
  bool read = false;
  // While the deadline is a slice away or more, one read that sleeps up to a slice; the last
  // stretch is waited for by poll, which takes any length.
  while (blocking_reads_ && !read) {
    if (stop.stop_requested()) return false;
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - clock_.SteadyNow());
    // With 120 ms left and no data, two reads sleep 50 ms each and the remaining 20 ms go to the
    // poll.
    if (left < kPollSlice) break;
    n = RecvWaitingIntoParser();
    read = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  // Under a stream the data is usually there already: after a read that filled the buffer, try
  // first and wait only when nothing is; after a shorter one the socket was empty, so wait first
  // (unless there is no time left to wait, when one read answers at once).
  const bool no_time_left = !read && clock_.SteadyNow() >= deadline;
  if (!read && (last_read_full_ || no_time_left)) n = RecvIntoParser();
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (no_time_left || WaitFor(POLLIN, deadline, stop) != Wait::kReady) return false;
    n = RecvIntoParser();
  }
  if (n == 0) FailClosed();
  if (n < 0) {
    // The socket looked ready but gave nothing; the caller's next round checks the deadline again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    Fail("STOMP: receive failed: " + ErrnoText(errno));
  }
  return true;
}

std::optional<StompFrame> StompClient::TakeFrame() {
  StompFrame frame;
  if (!TakeFrameInto(frame)) return std::nullopt;
  return frame;
}

// Parser errors are final, so a malformed frame ends the connection rather than being skipped.
// Fail does not return, hence no value after it.
bool StompClient::TakeFrameInto(StompFrame& frame) {
  switch (parser_.Next(frame)) {
    case StompFrameParser::Result::kFrame:
      return true;
    case StompFrameParser::Result::kNeedMore:
      return false;
    case StompFrameParser::Result::kError:
      break;
  }
  Fail("STOMP: bad frame: " + parser_.error());
}

// Reads until the socket is empty before any frame is taken, so a close behind the last bytes is
// noticed in the same call.
void StompClient::PollIncoming() {
  if (fd_ < 0) return;
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    const ssize_t n = RecvIntoParser();
    if (n == 0) FailClosed();
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      Fail("STOMP: receive failed: " + ErrnoText(errno));
    }
  }
  while (auto frame = TakeFrame()) Take(std::move(*frame));
}

// Since an ERROR throws and receipts are split off here, held_ contains neither, and Receive can
// hand out its frames unchecked.
void StompClient::Take(StompFrame&& frame) {
  if (frame.command == "ERROR") Fail("STOMP: broker ERROR: " + Describe(frame));
  if (frame.command != "RECEIPT") {
    held_.push_back(std::move(frame));
    return;
  }
  // Receipts nobody waits for any more must not pile up.
  if (receipts_.size() >= 256) receipts_.pop_front();
  receipts_.push_back(frame.Header("receipt-id"));
}

// Finding a receipt also removes it, so a second wait for the same id would not be answered by it.
bool StompClient::ReceiptArrived(const std::string& id) {
  const auto it = std::find(receipts_.begin(), receipts_.end(), id);
  if (it == receipts_.end()) return false;
  receipts_.erase(it);
  return true;
}

bool StompClient::Connected() {
  if (!connected_) return false;
  try {
    PollIncoming();
  } catch (const StompError&) {
    return false;
  }
  return connected_;
}

// The DISCONNECT frame gets a single attempt that does not wait and whose result is ignored, so a
// stalled broker can't delay the close. With no open socket the call does nothing, which makes
// repeated calls harmless.
void StompClient::Disconnect() {
  if (fd_ < 0) return;
  if (connected_) {
    const std::string frame = EncodeStompFrame("DISCONNECT", {}, {});
    ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  connected_ = false;
  close(fd_);
  fd_ = -1;
}

void StompClient::Subscribe(const std::string& destination, const StompHeaders& extra) {
  StompHeaders headers{{"destination", destination}, {"ack", "auto"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (!connected_) throw StompError("STOMP: not connected");
  WriteAll(EncodeStompFrame("SUBSCRIBE", headers, {}));
}

void StompClient::Send(const std::string& destination, const std::string& body,
                       const StompHeaders& headers, bool check_incoming) {
  if (!connected_) throw StompError("STOMP: not connected");
  if (check_incoming) PollIncoming();
  StompHeaders all;
  all.reserve(headers.size() + 1);
  all.emplace_back("destination", destination);
  all.insert(all.end(), headers.begin(), headers.end());
  WriteAll(EncodeStompFrame("SEND", all, body));
}

void StompClient::SendWithReceipt(const std::string& command, StompHeaders headers,
                                  const std::string& body, Milliseconds timeout) {
  if (!connected_) throw StompError("STOMP: not connected");
  // Brings up a close or an ERROR that is already waiting before anything new is written.
  PollIncoming();
  const std::string id = NextReceiptId();
  headers.emplace_back("receipt", id);
  WriteAll(EncodeStompFrame(command, headers, body));
  AwaitReceipt(id, timeout);
}

// Counts up from "qv-1", so ids are distinct within one client but not between clients.
std::string StompClient::NextReceiptId() { return "qv-" + std::to_string(++next_receipt_); }

void StompClient::WriteEncoded(std::string_view frames) {
  if (!connected_) throw StompError("STOMP: not connected");
  WriteAll(frames);
}

void StompClient::AwaitReceipt(const std::string& id, Milliseconds timeout) {
  // A receipt that came in before a failure still confirms its frames: they reached the broker
  // and must not be sent again.
  if (ReceiptArrived(id)) return;
  if (!connected_) throw StompError("STOMP: not connected");
  const SteadyTime deadline = clock_.SteadyNow() + timeout;
  while (true) {
    // Frame by frame, so that an ERROR behind this receipt is left for the next wait.
    while (auto frame = TakeFrame()) {
      Take(std::move(*frame));
      if (ReceiptArrived(id)) return;
    }
    // Running out of time closes the connection here, unlike in AwaitReceiptOrWake.
    if (!ReadSome(deadline, {})) Fail("STOMP: no receipt from the broker in time");
  }
}

// Takes buffered frames first, then reads without waiting, and sleeps only when both give nothing.
// Even a zero time-out therefore gets one read of the socket before the answer is false.
bool StompClient::AwaitReceiptOrWake(const std::string& id, Milliseconds timeout,
                                     StompWake& wake) {
  if (ReceiptArrived(id)) return true;
  if (!connected_) throw StompError("STOMP: not connected");
  const SteadyTime deadline = clock_.SteadyNow() + timeout;
  const int wake_fd = wake.Fd();
  while (true) {
    while (auto frame = TakeFrame()) {
      Take(std::move(*frame));
      if (ReceiptArrived(id)) return true;
    }
    const ssize_t n = RecvIntoParser();
    if (n > 0) continue;
    if (n == 0) FailClosed();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("STOMP: receive failed: " + ErrnoText(errno));
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - clock_.SteadyNow());
    if (left.count() <= 0) return false;
    // Once Sleeping answers true, Awake must follow; on false there was no sleep and Awake is not
    // called.
    if (!wake.Sleeping()) return false;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int slice = static_cast<int>(std::min(left, kPollSlice).count());
    // A negative wake descriptor is left out, and the wait then ends only through the socket, the
    // time-out or Sleeping.
    const int rc = poll(p, wake_fd >= 0 ? 2 : 1, slice);
    const bool woken = rc > 0 && wake_fd >= 0 && (p[1].revents & POLLIN);
    wake.Awake(woken);
    // If both descriptors are readable the socket is read first, so a receipt that has just come
    // in is still answered with true.
    if (woken && !(p[0].revents & POLLIN)) return false;
  }
}

std::optional<StompFrame> StompClient::Receive(Milliseconds timeout, std::stop_token stop) {
  StompFrame frame;
  if (!Receive(frame, timeout, std::move(stop))) return std::nullopt;
  return frame;
}

// Held frames go first because they were read before anything still in the parser, which keeps the
// broker's order.
bool StompClient::Receive(StompFrame& frame, Milliseconds timeout, std::stop_token stop) {
  if (!connected_) throw StompError("STOMP: not connected");
  const SteadyTime deadline = clock_.SteadyNow() + timeout;
  while (true) {
    if (!held_.empty()) {
      frame = std::move(held_.front());
      held_.erase(held_.begin());
      return true;
    }
    while (TakeFrameInto(frame)) {
      if (frame.command == "ERROR") Fail("STOMP: broker ERROR: " + Describe(frame));
      // Receipts met here are skipped without being noted, so a receipt that matters has to be
      // awaited before Receive is called.
      if (frame.command != "RECEIPT") return true;
    }
    if (!ReadSome(deadline, stop)) return false;
  }
}

}  // namespace quorvel::platform
