/*
 * Keeps outgoing messages in an append-only file so that they can be recovered after a restart.
 * The file holds two kinds of record: a message with its sequence number, written by Append, and a
 * range of finished numbers, written by MarkDone. ReadSpool replays both in file order and returns
 * the messages still pending. Load does that replay, compacts the file and moves next_seq_ past
 * the numbers found, so it must run before Append on a file with earlier content, or numbers could
 * repeat.
 */
#include "common/broker/send_spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace quorvel::common {

namespace {

constexpr char kMessage = 'M';
constexpr char kDone = 'D';
// Four bytes of payload length, then four bytes of CRC-32 over the payload.
constexpr size_t kHeader = 8;
// Sync to disk after this many records or this long, whichever comes first.
constexpr size_t kSyncEvery = 256;
constexpr auto kSyncInterval = std::chrono::seconds{1};

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The bitwise form of the common reflected CRC-32, run once for each byte value. With the
      // inversions in Crc32, the text "123456789" gives 0xCBF43926.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint32_t Crc32(std::string_view data) {
  const auto& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (const unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first whatever the machine's byte order, so 300 is stored as 2C 01 00 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutText(std::string& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Reads little-endian values from a payload; any read past its end sets `ok` false.
struct Cursor {
  std::string_view data;
  size_t at = 0;
  // Stays false once a read has failed, so a caller can make several reads in a row and test it
  // once at the end.
  bool ok = true;

  uint64_t Unsigned(int bytes) {
    // at never passes data.size(), so the subtraction cannot wrap. A failed read leaves at where
    // it was.
    if (data.size() - at < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    at += bytes;
    return v;
  }
  std::string Text() {
    const uint64_t n = Unsigned(4);
    // The stored length is checked against the bytes left before it is used, so a damaged length
    // yields an empty text and a failed cursor.
    if (!ok || data.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s(data.substr(at, n));
    at += n;
    return s;
  }
};

std::string Record(const std::string& payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  PutU32(out, static_cast<uint32_t>(payload.size()));
  PutU32(out, Crc32(payload));
  out.append(payload);
  return out;
}

// Must follow the layout in EncodeSpoolMessage: header, kind byte, sequence number and six
// length-prefixed texts. With all texts empty that is 8 + 1 + 8 + 24 = 41 bytes.
size_t RecordSize(const TItemStomp& item) {
  return kHeader + 1 + 8 + 6 * 4 + item.message_id.size() + item.Destinatario.size() +
         item.TopicoEscrita.size() + item.TopicoResposta.size() + item.NomeFuncao.size() +
         item.MensagemEnviada.size();
}

std::system_error FileError(const std::string& what, const std::filesystem::path& file) {
  return std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

// The order of the fields is the file format; ReadSpool must read them in the same order.
std::string EncodeSpoolMessage(uint64_t seq, const TItemStomp& item) {
  std::string payload;
  payload.reserve(RecordSize(item));
  payload.push_back(kMessage);
  PutU64(payload, seq);
  PutText(payload, item.Destinatario);
  PutText(payload, item.TopicoEscrita);
  PutText(payload, item.TopicoResposta);
  PutText(payload, item.NomeFuncao);
  PutText(payload, item.MensagemEnviada);
  // Stays last, because ReadSpool also accepts a message that ends just before this field.
  PutText(payload, item.message_id);
  return Record(payload);
}

// Both ends are included, and the record takes 25 bytes however long the range is.
std::string EncodeSpoolDone(uint64_t first, uint64_t last) {
  std::string payload;
  payload.push_back(kDone);
  PutU64(payload, first);
  PutU64(payload, last);
  return Record(payload);
}

SpoolContents ReadSpool(std::string_view data) {
  SpoolContents contents;
  // Ordered by sequence number, so a finished range can be erased between two bounds and the
  // pending messages come out in sending order.
  std::map<uint64_t, SpoolRecord> messages;
  size_t at = 0;
  while (at < data.size()) {
    const size_t left = data.size() - at;
    Cursor header{data.substr(at, std::min(left, kHeader))};
    const uint64_t length = header.Unsigned(4);
    const uint32_t crc = static_cast<uint32_t>(header.Unsigned(4));
    // With fewer than eight bytes left header.ok is already false, so left - kHeader is not
    // evaluated and cannot wrap.
    if (!header.ok || length > left - kHeader) {
      // Only a crash while the last record was written leaves this; nothing can follow it.
      contents.problems.push_back(fmt::format(
          "registro incompleto no fim do spool (posição {}, {} bytes) ignorado", at, left));
      break;
    }
    const std::string_view payload = data.substr(at + kHeader, length);
    const size_t record_bytes = kHeader + length;
    const size_t record_at = at;
    // Advanced before the payload is checked, so a damaged record is skipped and reading goes on
    // at the next one.
    at += record_bytes;
    if (Crc32(payload) != crc) {
      contents.problems.push_back(fmt::format(
          "registro do spool com soma de verificação errada (posição {}, {} bytes) ignorado",
          record_at, record_bytes));
      continue;
    }
    Cursor c{payload};
    const auto kind = static_cast<char>(c.Unsigned(1));
    if (c.ok && kind == kMessage) {
      SpoolRecord r;
      r.seq = c.Unsigned(8);
      r.item.Destinatario = c.Text();
      r.item.TopicoEscrita = c.Text();
      r.item.TopicoResposta = c.Text();
      r.item.NomeFuncao = c.Text();
      r.item.MensagemEnviada = c.Text();
      if (c.ok && c.at < payload.size()) r.item.message_id = c.Text();
      // Bytes left over after the last field, or a sequence number of 0, make the record
      // unreadable.
      if (c.ok && c.at == payload.size() && r.seq != 0) {
        r.item.spool_seq = r.seq;
        r.bytes = record_bytes;
        // Counts messages that a later record marks as finished too, so Load numbers past them.
        contents.last_seq = std::max(contents.last_seq, r.seq);
        messages[r.seq] = std::move(r);
        continue;
      }
    } else if (c.ok && kind == kDone) {
      const uint64_t first = c.Unsigned(8);
      const uint64_t last = c.Unsigned(8);
      if (c.ok && c.at == payload.size()) {
        // Range 3 to 5 over messages 2, 4 and 6 removes just 4. A reversed range is skipped, since
        // its bounds could form an invalid iterator range.
        if (first <= last) messages.erase(messages.lower_bound(first), messages.upper_bound(last));
        continue;
      }
    }
    contents.problems.push_back(fmt::format(
        "registro do spool ilegível (posição {}, {} bytes) ignorado", record_at, record_bytes));
  }
  contents.pending.reserve(messages.size());
  for (auto& [seq, r] : messages) contents.pending.push_back(std::move(r));
  return contents;
}

SendSpool::SendSpool(std::filesystem::path file, size_t max_bytes, platform::Clock& clock)
    : file_(std::move(file)), max_bytes_(max_bytes), clock_(clock) {
  Reopen();
  last_sync_ = clock_.SteadyNow();
}

SendSpool::~SendSpool() {
  if (fd_ >= 0) {
    ::fsync(fd_);
    ::close(fd_);
  }
}

void SendSpool::Reopen() {
  if (fd_ >= 0) ::close(fd_);
  // O_APPEND puts each write at the current end of the file, also after MarkDone has truncated it.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileError("Não foi possível abrir o spool", file_);
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  file_bytes_ = end > 0 ? static_cast<size_t>(end) : 0;
}

SpoolContents SendSpool::Load() {
  std::string data;
  {
    std::ifstream in(file_, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  SpoolContents contents = ReadSpool(data);
  Rewrite(contents.pending);
  pending_.clear();
  pending_bytes_ = 0;
  for (const auto& r : contents.pending) {
    pending_[r.seq] = r.bytes;
    pending_bytes_ += r.bytes;
  }
  // If the highest number in the file is 41, the next message gets at least 42; the counter does
  // not go back.
  next_seq_ = std::max(next_seq_, contents.last_seq + 1);
  return contents;
}

void SendSpool::Rewrite(const std::vector<SpoolRecord>& records) {
  // Next to the real file, so the rename stays within one directory and replaces the old spool in
  // a single step. Until then the old file is untouched.
  const std::filesystem::path temp = file_.string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError("Não foi possível gravar", temp);
  std::string data;
  for (const auto& r : records) data += EncodeSpoolMessage(r.seq, r.item);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from what was accepted; an
  // interrupted call is repeated.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw FileError("Não foi possível gravar", temp);
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  std::filesystem::rename(temp, file_);
  // fd_ still refers to the file that the rename replaced, so appending through it would miss the
  // new one.
  Reopen();
}

void SendSpool::Write(const std::string& record) {
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileError("Não foi possível gravar no spool", file_);
    done += static_cast<size_t>(n);
  }
  file_bytes_ += record.size();
  if (++unsynced_ >= kSyncEvery || clock_.SteadyNow() - last_sync_ >= kSyncInterval) Sync();
}

bool SendSpool::Fits(const TItemStomp& item) const {
  // Counts pending messages only, not finished ones still in the file. Append does not test this
  // bound itself.
  return pending_bytes_ + RecordSize(item) <= max_bytes_;
}

uint64_t SendSpool::Append(const TItemStomp& item) {
  const uint64_t seq = next_seq_;
  const std::string record = EncodeSpoolMessage(seq, item);
  Write(record);
  // The number is used up and the message counted as pending only once Write has returned.
  ++next_seq_;
  pending_[seq] = record.size();
  pending_bytes_ += record.size();
  return seq;
}

// For 5, 6, 9 it writes the ranges 5 to 6 and 9 to 9. Ascending input gives the fewest records; a
// repeated number is no longer pending the second time and adds none.
void SendSpool::MarkDone(const std::vector<uint64_t>& seqs) {
  // One range record per run of consecutive numbers that were pending.
  std::string records;
  size_t i = 0;
  while (i < seqs.size()) {
    size_t j = i;
    while (j + 1 < seqs.size() && seqs[j + 1] == seqs[j] + 1) ++j;
    bool any = false;
    for (size_t k = i; k <= j; ++k) {
      const auto it = pending_.find(seqs[k]);
      if (it == pending_.end()) continue;
      pending_bytes_ -= it->second;
      pending_.erase(it);
      any = true;
    }
    if (any) records += EncodeSpoolDone(seqs[i], seqs[j]);
    i = j + 1;
  }
  if (records.empty()) return;
  if (pending_.empty()) {
    // Nothing left to keep: start the file afresh instead of growing it.
    if (::ftruncate(fd_, 0) != 0) throw FileError("Não foi possível esvaziar o spool", file_);
    file_bytes_ = 0;
    // Done at once, without waiting for the usual count or interval.
    Sync();
    return;
  }
  Write(records);
}

// Restarts both the record count and the interval that Write checks.
void SendSpool::Sync() {
  if (fd_ >= 0) ::fdatasync(fd_);
  unsynced_ = 0;
  last_sync_ = clock_.SteadyNow();
}

}  // namespace quorvel::common
