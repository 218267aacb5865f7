/*
 * Measures publish-to-delivery latency and round time over two blocking sockets, one subscribed to
 * a topic and one sending to it. Both connections finish their handshake, and the subscription is
 * confirmed, before the clock starts. A second thread then reads messages and records latencies
 * while the calling thread sends frames and collects receipts on the producer's socket. The
 * threads share the send times, indexed by the number that opens each body. Socket failures
 * surface as exceptions.
 */
#include "bench/broker_roundtrip/raw_stomp_pair.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace quorvel::bench {
namespace {

using Clock = std::chrono::steady_clock;

// As the broker writer does by default: a receipt per batch of up to 1,024 messages, and up to
// 64 batches written before the oldest is confirmed.
constexpr size_t kReceiptEvery = 1024;
constexpr size_t kBatchesInFlight = 64;

int Connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
    throw std::runtime_error("resolve failed");
  const int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    freeaddrinfo(res);
    throw std::runtime_error("connect failed");
  }
  freeaddrinfo(res);
  const int one = 1;
  // Turns off Nagle's algorithm, so a small frame is not held back until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(n);
  }
}

// Reads until `count` frames starting with `command` have arrived; calls `each` with each body.
// What arrives past the last of them stays in `buffer` for the next call.
template <class Each>
void ReadFrames(int fd, std::string& buffer, const std::string& command, size_t count, Each each) {
  char chunk[65536];
  size_t seen = 0;
  size_t start = 0;
  while (true) {
    while (seen < count) {
      while (start < buffer.size() && buffer[start] == '\n') ++start;
      const size_t nul = buffer.find('\0', start);
      // No terminator yet means a partial frame: it stays in the buffer until recv brings the
      // rest.
      if (nul == std::string::npos) break;
      if (buffer.compare(start, command.size(), command) == 0) {
        const size_t body = buffer.find("\n\n", start);
        // The view points into `buffer`, which is erased below, so `each` must not keep it.
        each(std::string_view(buffer).substr(body + 2, nul - body - 2));
        ++seen;
      }
      start = nul + 1;
    }
    buffer.erase(0, start);
    start = 0;
    if (seen >= count) return;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("receive failed");
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Each header must end with its own newline, since the one added here forms the blank line before
// the body.
std::string Frame(const std::string& command, const std::string& headers, const std::string& body) {
  std::string f = command + "\n" + headers + "\n" + body;
  f.push_back('\0');
  return f;
}

}  // namespace

RoundTripResult RunRawPair(const std::string& host, int port, const std::string& topic,
                           size_t messages, size_t body_size) {
  const std::string destination = "/topic/quorvel." + topic;
  const int consumer = Connect(host, port);
  const int producer = Connect(host, port);
  WriteAll(consumer, Frame("CONNECT", "", ""));
  WriteAll(producer, Frame("CONNECT", "", ""));
  std::string consumer_buffer, producer_buffer;
  ReadFrames(consumer, consumer_buffer, "CONNECTED", 1, [](std::string_view) {});
  ReadFrames(producer, producer_buffer, "CONNECTED", 1, [](std::string_view) {});
  WriteAll(consumer,
           Frame("SUBSCRIBE", "destination:" + destination + "\nack:auto\nreceipt:sub\n", ""));
  // A topic message sent before the subscription exists would not reach this consumer, and the
  // reader would wait for it forever.
  ReadFrames(consumer, consumer_buffer, "RECEIPT", 1, [](std::string_view) {});

  std::vector<Clock::time_point> sent(messages);
  std::vector<std::string> bodies(messages);
  for (size_t i = 0; i < messages; ++i) {
    bodies[i] = std::to_string(i) + " ";
    // The max keeps number and space whole: message 12 with body_size 2 stays "12 ", with 8 it
    // becomes "12 xxxxx".
    bodies[i].resize(std::max(bodies[i].size(), body_size), 'x');
  }
  RoundTripResult result;
  result.latencies_ms.reserve(messages);
  const auto start = Clock::now();
  // Until the join, `result` and `consumer_buffer` belong to this thread.
  std::thread reader([&] {
    ReadFrames(consumer, consumer_buffer, "MESSAGE", messages, [&](std::string_view body) {
      const size_t seq = std::stoul(std::string(body.substr(0, body.find(' '))));
      result.latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - sent[seq]).count());
      ++result.received;
    });
  });
  const std::string headers_tail = "Sender:Bench\nFuncao:F\nTopicoResposta:Bench\n"
                                   "DataHoraEnvio:17.12.2026 10:00:00.000\n";
  // Receipts as the broker writer asks them: one on the last frame of each batch of up to
  // kReceiptEvery frames, at most kBatchesInFlight batches unconfirmed; the round ends when the
  // last receipt is in as well.
  size_t awaited = 0, confirmed = 0;
  // Receipts are counted, not matched by id. With 64 awaited, none confirmed and 63 allowed to
  // remain, it blocks for exactly one.
  auto await_receipts = [&](size_t left_in_flight) {
    if (awaited - confirmed <= left_in_flight) return;
    ReadFrames(producer, producer_buffer, "RECEIPT", awaited - confirmed - left_in_flight,
               [&](std::string_view) { ++confirmed; });
  };
  std::string frame;
  for (size_t i = 0; i < messages; ++i) {
    // For 2,500 messages, receipts fall on indexes 1023, 2047 and 2499.
    const bool receipt = (i + 1) % kReceiptEvery == 0 || i + 1 == messages;
    // Stamped before the frame is built, so latency includes building and sending it.
    sent[i] = Clock::now();
    frame = "SEND\ndestination:" + destination + "\n" + headers_tail + "quorvel-id:0123456789abcdef-" +
            std::to_string(i) + "\n";
    if (receipt) frame += "receipt:r-" + std::to_string(i) + "\n";
    frame += "\n";
    frame += bodies[i];
    frame.push_back('\0');
    WriteAll(producer, frame);
    if (receipt) {
      ++awaited;
      await_receipts(kBatchesInFlight - 1);
    }
  }
  await_receipts(0);
  reader.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(producer);
  close(consumer);
  return result;
}

}  // namespace quorvel::bench
