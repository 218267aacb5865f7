#pragma once
// The spool file of a send queue: the messages the broker has not confirmed, kept on disk while
// the broker is down and across a stop or a crash.
//
// The file is append-only. Each record is "<length: u32><crc32 of the payload: u32><payload>"
// (little-endian). A payload is either a message ('M', its sequence number, its five texts and
// its id, each text "<u32 length><bytes>"; records of older files lack the id) or a range of
// sequence numbers whose messages are done ('D', first and last); a message is pending while no
// later range covers it. A record cut short by a crash is detected by its length or its checksum
// and skipped with a problem line.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/broker/stomp_send_queue.h"
#include "platform/clock/clock.h"

namespace quorvel::common {

struct SpoolRecord {
  uint64_t seq = 0;
  TItemStomp item;
  size_t bytes = 0;  // the record's size in the file
};

struct SpoolContents {
  std::vector<SpoolRecord> pending;   // in file order
  std::vector<std::string> problems;  // one line per record skipped
  uint64_t last_seq = 0;              // the highest sequence number seen
};

// Reads a spool file's bytes; never throws on bad input.
SpoolContents ReadSpool(std::string_view data);

std::string EncodeSpoolMessage(uint64_t seq, const TItemStomp& item);
std::string EncodeSpoolDone(uint64_t first, uint64_t last);

class SendSpool {
 public:
  // Opens (creates) the file. Throws when it cannot.
  SendSpool(std::filesystem::path file, size_t max_bytes, platform::Clock& clock);
  ~SendSpool();
  SendSpool(const SendSpool&) = delete;
  SendSpool& operator=(const SendSpool&) = delete;

  // What an earlier run left pending; the file is rewritten with only these records.
  SpoolContents Load();
  // Writes the message's record (one write, so a crash of the process keeps it) and answers its
  // sequence number; the file is synced to disk in batches. Throws on a file error.
  uint64_t Append(const TItemStomp& item);
  // Whether a record of this size would keep the pending records within the bound.
  bool Fits(const TItemStomp& item) const;
  // The messages of these sequence numbers are done (confirmed or dropped). When nothing is
  // pending any more the file is emptied.
  void MarkDone(const std::vector<uint64_t>& seqs);
  void Sync();

  size_t PendingBytes() const { return pending_bytes_; }
  size_t PendingCount() const { return pending_.size(); }
  size_t MaxBytes() const { return max_bytes_; }
  const std::filesystem::path& File() const { return file_; }

 private:
  void Write(const std::string& record);
  void Reopen();
  void Rewrite(const std::vector<SpoolRecord>& records);

  std::filesystem::path file_;
  size_t max_bytes_;
  platform::Clock& clock_;
  int fd_ = -1;
  size_t file_bytes_ = 0;
  std::map<uint64_t, size_t> pending_;  // sequence number -> record size
  size_t pending_bytes_ = 0;
  uint64_t next_seq_ = 1;
  size_t unsynced_ = 0;
  platform::SteadyTime last_sync_{};
};

}  // namespace quorvel::common
