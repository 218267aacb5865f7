#pragma once
// A STOMP 1.0 client over one TCP connection. Blocking calls with time-outs measured on the
// given Clock; each reader or writer thread owns its own client.
#include <sys/types.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/clock/clock.h"
#include "platform/stomp/stomp_frame.h"

namespace quorvel::platform {

class StompError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What may end a wait for a receipt besides the broker: a descriptor that turns readable. The
// waiting thread tells it when it goes to sleep on the socket and when it is back, so that
// whoever wakes it needs to write the descriptor only while it sleeps.
class StompWake {
 public:
  virtual ~StompWake() = default;
  virtual int Fd() const = 0;
  // Right before each sleep; false when there is work already, and then the wait ends.
  virtual bool Sleeping() = 0;
  // After each sleep, whatever ended it; `fd_readable` tells whether the descriptor was.
  virtual void Awake(bool fd_readable) = 0;
};

struct StompConnectOptions {
  std::string host = "127.0.0.1";
  int port = 61613;
  std::string login;     // empty: no login
  std::string passcode;  // never logged or shown
  Milliseconds connect_timeout{10000};
  Milliseconds send_timeout{10000};
  StompLimits limits;
};

class StompClient {
 public:
  // Opens the socket and completes the CONNECT/CONNECTED exchange; throws StompError.
  StompClient(const StompConnectOptions& options, Clock& clock);
  ~StompClient();
  StompClient(const StompClient&) = delete;
  StompClient& operator=(const StompClient&) = delete;

  // Socket open, CONNECTED received and no failure since. Notices a peer that closed the
  // connection or sent an ERROR frame in the meantime.
  bool Connected();
  // Sends DISCONNECT when connected and closes the socket. Never throws.
  void Disconnect();

  void Subscribe(const std::string& destination, const StompHeaders& extra = {});
  // One SEND frame: destination first, then `headers` in the given order. No content-length.
  // Unless told otherwise, first takes in what the broker has sent (a closed socket, an ERROR).
  void Send(const std::string& destination, const std::string& body, const StompHeaders& headers,
            bool check_incoming = true);
  // Sends a frame with a receipt header and waits for its RECEIPT (frames arriving meanwhile are
  // kept for Receive). Throws StompError on time-out, ERROR or a closed connection.
  void SendWithReceipt(const std::string& command, StompHeaders headers, const std::string& body,
                       Milliseconds timeout);
  // Pipelined sending: frames encoded by the caller (the last one usually carrying the header
  // "receipt" with an id from NextReceiptId) are written as they are; AwaitReceipt then waits for
  // that RECEIPT, which may have arrived during later writes. Both throw like SendWithReceipt.
  std::string NextReceiptId();
  void WriteEncoded(std::string_view frames);
  void AwaitReceipt(const std::string& id, Milliseconds timeout);
  // The same wait, also ended by the wake (when it answers that there is work, or its descriptor
  // turns readable; what that holds is left to the caller) and by the time-out, neither of which
  // fails the connection: answers whether the receipt came.
  bool AwaitReceiptOrWake(const std::string& id, Milliseconds timeout, StompWake& wake);

  // The next frame other than RECEIPT, or nothing when the time-out passes or stop is requested.
  // An ERROR frame, a closed connection or a malformed frame throw StompError.
  std::optional<StompFrame> Receive(Milliseconds timeout, std::stop_token stop = {});
  // The same into `frame`, whose strings keep their memory from one frame to the next; false
  // when nothing came (and then `frame` holds nothing of use).
  bool Receive(StompFrame& frame, Milliseconds timeout, std::stop_token stop = {});

  const StompConnectOptions& options() const { return options_; }
  // Why the connection failed last (the text of the StompError raised then); empty before.
  const std::string& last_error() const { return last_error_; }

 private:
  enum class Wait { kReady, kTimeout, kStopped };
  Wait WaitFor(short events, SteadyTime deadline, const std::stop_token& stop);
  void WriteAll(std::string_view bytes);
  // Keeps what an incoming frame carries: an ERROR fails, a RECEIPT is noted, others are held.
  void Take(StompFrame&& frame);
  bool ReceiptArrived(const std::string& id);
  // Reads what the socket holds into the parser; false when nothing arrived before the deadline.
  bool ReadSome(SteadyTime deadline, const std::stop_token& stop);
  std::optional<StompFrame> TakeFrame();
  bool TakeFrameInto(StompFrame& frame);
  // One read without waiting, straight into the parser: what recv answered.
  ssize_t RecvIntoParser();
  // The same, waiting up to a poll slice for data (on a socket set to block).
  ssize_t RecvWaitingIntoParser();
  [[noreturn]] void Fail(const std::string& reason);
  // The broker closed the connection: frames read before the close are taken first, so that an
  // ERROR among them is what the failure reports.
  [[noreturn]] void FailClosed();
  // Consumes whatever has already arrived without waiting (closed peer, ERROR frames).
  void PollIncoming();

  StompConnectOptions options_;
  Clock& clock_;
  int fd_ = -1;
  bool connected_ = false;
  StompFrameParser parser_;
  std::vector<StompFrame> held_;  // frames read while waiting for a receipt
  std::deque<std::string> receipts_;  // ids of receipts read and not yet awaited
  unsigned long next_receipt_ = 0;
  std::string last_error_;
  bool last_read_full_ = true;  // the last read filled what it asked for
  bool blocking_reads_ = false;  // the socket blocks, with reads bounded by a poll slice
};

}  // namespace quorvel::platform
