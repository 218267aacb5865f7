#pragma once
// Transport settings shared by the broker reader and writers, with their defaults.
#include <cstddef>
#include <string>

namespace quorvel::common {

struct BrokerOptions {
  // Optional broker login; empty user means none. The password never reaches a log.
  std::string user;
  std::string password;
  // A received body above this is refused with a log line; frames are bounded a little above it.
  size_t max_message_size = 64 * 1024 * 1024;
  // Messages waiting in one writer's queue; past it the oldest is dropped with a critical line.
  size_t max_queue_length = 100000;
  // Request tasks run at once; further ones wait in the pool's queue.
  size_t max_request_threads = 512;
  // An idle request thread ends after this long.
  int idle_thread_ms = 10000;
  // Messages sent before the broker confirms them with a receipt.
  size_t send_batch = 1024;
  int receipt_wait_ms = 10000;
  int connect_timeout_ms = 10000;
  // The file that keeps what the broker has not confirmed while it is down and across a stop or
  // a crash, sent first at the next start; empty: none. Past `spool_max_bytes` the oldest
  // messages are dropped with a critical line.
  std::string spool_file;
  size_t spool_max_bytes = size_t{256} * 1024 * 1024;
  // A reader drops a message whose "quorvel-id" is among the last this many it took from the
  // same sending process.
  size_t duplicate_window = 100000;
  // The reader's reaper tells a request task older than this many seconds to stop (a handler
  // that waits for an answer may go on to its own deadline) and stops following it after the
  // second bound; the task is freed by the pool when it returns either way.
  int task_stop_after_s = 7;
  int task_forget_after_s = 15;
};

}  // namespace quorvel::common
