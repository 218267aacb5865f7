#pragma once
// The thread that writes every log file of the process. Callers format their lines and hand them
// over: an append to a buffer of the calling thread's own, numbered from one counter of the
// writer; the writer gathers every buffer, writes the lines in the order of their numbers, one
// write per file per wake-up, and owns the files: the day's file name, the reopen every 100
// lines with the clean-up of old files, and a bounded set of open descriptors.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {

class LogWriter;

// One log file series: <caminho><prefixo><yymmdd>.log. Created by a writer, released to it; the
// writer frees it once every line handed over before the release is written.
class LogTarget {
 public:
  // Files older than this many days are deleted when the file is reopened.
  std::atomic<int> maximo_dias{60};
  // Whether the lines the writer adds itself (the count of dropped lines) carry a time stamp.
  std::atomic<bool> mostrar_data_hora{true};

 private:
  friend class LogWriter;
  LogTarget(std::string_view caminho, std::string_view prefixo, platform::Clock& clock)
      : clock_(clock) {
    SetLugar(caminho, prefixo);
  }
  void SetLugar(std::string_view caminho, std::string_view prefixo) {
    lugar_.reserve(caminho.size() + prefixo.size());
    lugar_.assign(caminho).append(prefixo);
    lugar_.shrink_to_fit();
    corte_ = caminho.size();
    listado_ = false;
  }
  std::string_view Caminho() const { return std::string_view(lugar_).substr(0, corte_); }
  std::string_view Prefixo() const { return std::string_view(lugar_).substr(corte_); }

  // Touched by the writer only.
  std::string lugar_;       // the folder and the prefix, one after the other
  std::size_t corte_ = 0;   // where the prefix begins
  platform::Clock& clock_;
  int32_t dia_ = 0;         // the yyyymmdd day of the file open under the reopen rule; 0 when none
  int fd_ = -1;             // -1 when the open failed or the descriptor was given back
  bool fd_devolvido_ = false;  // the descriptor went to another file and comes back on need
  // The folder as its last clean-up saw it: its modification time, when it was listed, and the
  // oldest dated file of this series left in it (TDateTime day).
  bool listado_ = false;
  int64_t pasta_mudou_ns_ = 0;
  int64_t listado_em_ns_ = 0;
  int64_t mais_antigo_ = 0;
  uint64_t linhas_ = 0;
  int pendente_ = -1;       // slot of this wake-up's bytes in the writer
  std::list<LogTarget*>::iterator recente_;
  bool na_lista_ = false;

  // Touched under the writer's lock of dropped lines.
  uint64_t descartadas_ = 0;
};

class LogWriter {
 public:
  struct Options {
    // Lines handed over past this many queued bytes are dropped and counted.
    std::size_t max_queued_bytes = std::size_t{64} << 20;
    // Descriptors held at once; the least recently written file gives its one back.
    std::size_t max_open_files = 256;
    // Hold more than max_open_files while the process has descriptors to spare: below its
    // open-file limit less those in use, less a reserve of an eighth of the limit (at least
    // 1,024) for the sockets and files the rest of the program may open meanwhile.
    bool use_spare_descriptors = false;
    // Without a thread, lines wait until Flush() (tests and crash tests drive the writer so).
    bool start_thread = true;
  };

  LogWriter();
  explicit LogWriter(Options options);
  // Writes what is queued, joins the thread and closes the files. Targets not released by then
  // are freed with it.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The writer of every logger that is not given one: started on first use, stopped at exit
  // (lines handed over after that are written on the caller's thread).
  static LogWriter& Shared();

  LogTarget* NewTarget(std::string caminho, std::string prefixo, platform::Clock& clock);
  // Lines handed over after this call go to the new place.
  void SetPlace(LogTarget* target, std::string_view caminho, std::string_view prefixo);
  // The target is freed once its queued lines are written; it must not be used again.
  void Release(LogTarget* target);

  // Queues one whole line (with its line end) for the file of `dia`. False when dropped for lack
  // of room: the count is written to the file as soon as there is room again.
  bool Submit(LogTarget* target, const platform::DateParts& dia, std::string_view linha);
  // The same for a line given in pieces, joined straight into the buffer.
  bool Submit(LogTarget* target, const platform::DateParts& dia,
              std::initializer_list<std::string_view> pedacos);

  // Returns once every line handed over before the call is written.
  void Flush();
  // Flush, then stop the thread; later lines are written on the caller's thread.
  void Stop();

  uint64_t DroppedLines() const { return dropped_total_.load(); }

  // The descriptors the writer may hold now.
  std::size_t MaxOpenFiles() const { return max_open_files_.load(); }

  // For the fatal-signal handler: writes what every writer of the process still holds, using
  // write(2) on bytes already formatted and bounded waits only.
  static void FlushAllForCrash();

 private:
  enum class Kind : uint8_t { kLine, kPlace, kRelease };
  struct Record {
    LogTarget* target;
    uint64_t seq;         // the writer's count of records handed over, when this one was
    const char* text;     // in a block of its chunk
    std::size_t length;
    int32_t dia;          // yyyymmdd
    Kind kind;
  };
  // Records in segments that never move: a growing list copies none of them and takes its memory
  // a segment at a time. Emptying it frees nothing (the crash handler does it).
  class RecordList {
   public:
    RecordList() = default;
    RecordList(RecordList&& other) noexcept
        : segments_(std::move(other.segments_)), size_(std::exchange(other.size_, 0)) {}
    RecordList& operator=(RecordList&& other) noexcept {
      segments_ = std::move(other.segments_);
      size_ = std::exchange(other.size_, 0);
      return *this;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Record& operator[](std::size_t i) { return segments_[i / kSegment][i % kSegment]; }
    const Record& operator[](std::size_t i) const { return segments_[i / kSegment][i % kSegment]; }
    Record& back() { return (*this)[size_ - 1]; }
    // Room for one more record, so that the push_back after the text's copy cannot fail.
    void RoomForOne() {
      if (size_ < segments_.size() * kSegment) return;
      segments_.reserve(segments_.size() + 1);
      segments_.push_back(std::make_unique_for_overwrite<Record[]>(kSegment));
    }
    void push_back(const Record& record) {
      RoomForOne();
      (*this)[size_++] = record;
    }
    void clear() { size_ = 0; }
    // Keeps the first `count` records (no more than it holds).
    void resize(std::size_t count) { size_ = std::min(size_, count); }
    // Frees the segments past those `count` records need.
    void Trim(std::size_t count) {
      const std::size_t needed = std::max(size_, count);
      const std::size_t keep = (needed + kSegment - 1) / kSegment;
      if (segments_.size() > keep) segments_.resize(keep);
    }

   private:
    static constexpr std::size_t kSegment = 256;
    std::vector<std::unique_ptr<Record[]>> segments_;
    std::size_t size_ = 0;
  };
  // Records and their bytes, in the order one thread handed them over. The bytes are in blocks
  // that never move, so that a growing chunk copies nothing already in it.
  struct Chunk {
    struct Block {
      std::unique_ptr<char[]> data;
      std::size_t size = 0;
      std::size_t used = 0;
    };
    RecordList records;
    std::vector<Block> blocks;
    std::size_t current = 0;  // the block being filled
    std::size_t bytes = 0;    // in the records

    // A copy of `text` (the pieces joined) that stays in place while the chunk lives.
    const char* Add(std::string_view text);
    const char* Add(std::initializer_list<std::string_view> pieces, std::size_t size);
    // Empty, keeping blocks of up to `keep` bytes for the next use.
    void Clear(std::size_t keep);
  };
  // What one thread hands over to this writer; besides that thread only the writer touches it.
  struct Buffer {
    std::mutex mutex;
    Chunk chunk;                // under mutex
    bool abandoned = false;     // under mutex: its thread ended, freed once drained
    std::atomic<bool> writer_gone{false};
  };
  struct ThreadBuffers;
  // One record of the batch in hand: its chunk and its place there.
  struct BatchEntry {
    uint32_t chunk;
    uint32_t record;
  };
  struct CrashSink;

  void Run();
  Buffer& OwnBuffer();
  Buffer& AddBuffer(ThreadBuffers& buffers);
  // Counts `size` bytes as queued, unless that passes the bound.
  bool Reserve(std::size_t size);
  void Append(LogTarget* target, Kind kind, int32_t dia,
              std::initializer_list<std::string_view> pieces, std::size_t size);
  // Appends a record whose `size` bytes are already counted as queued, and sees it written: by
  // the writer, woken if asleep, or here once the writer has stopped.
  void Hand(LogTarget* target, Kind kind, int32_t dia,
            std::initializer_list<std::string_view> pieces, std::size_t size);
  void Push(LogTarget* target, Kind kind, int32_t dia, std::string_view bytes);
  bool HasWork() const;
  void WakeIfSleeping();
  // Takes the queue, writes it and marks it written.
  void WriteQueued();
  // Moves into chunks_ every record numbered below `seq` and orders them in batch_.
  void TakeBuffers(uint64_t seq);
  // Empties the chunk of a buffer found without records down to one block.
  void KeepOneBlock(Chunk& chunk);
  void Apply(const Record& record);
  void WriteDropCount(LogTarget* target, uint64_t count);
  bool SubmitLine(LogTarget* target, int32_t dia, std::initializer_list<std::string_view> pieces);
  void AddPending(LogTarget* target, std::string_view bytes);
  void WritePending(LogTarget* target);
  void OpenFile(LogTarget* target);
  void CloseFile(LogTarget* target);
  void GiveBack(LogTarget* target);
  void Touch(LogTarget* target);
  void DeleteOldFiles(LogTarget* target, int32_t dia);
  // <folder><prefix><yymmdd>.log of the target's file of `dia` into `out`, which has room for
  // kNameRoom characters; false when the name is longer. No allocation.
  static constexpr std::size_t kNameRoom = 8192;
  static bool PutName(char* out, std::string_view caminho, std::string_view prefixo, int32_t dia);
  void GiveBackAbove(std::size_t count);
  // Moves the bound when the process's spare descriptors may have changed (at most once a
  // second, or at once after an open failed for lack of descriptors).
  void UpdateBound(bool now);
  void CrashFlush();
  // Around fork: the child gets the writer's locks free, whatever the writer's thread was doing.
  static void LockAllForFork();
  static void UnlockAllAfterFork();

  const Options options_;
  const uint64_t id_;  // tells this writer's buffers apart in a thread's list, whatever its address
  std::atomic<std::size_t> max_open_files_;

  // Numbers handed to records; a record numbered below a value read from here is in its buffer
  // by the time the writer takes that buffer's lock.
  // The two counters every line changes share a cache line, apart from the flags every line reads
  // and from what the writer changes: those would otherwise be fetched again after every other
  // thread's line.
  alignas(64) std::atomic<uint64_t> next_seq_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  alignas(64) std::atomic<uint64_t> taken_seq_{0};  // every record below it is taken by the writer
  std::atomic<bool> sleeping_{false};   // waiting until woken: a new line wakes it
  std::atomic<bool> gathering_{false};  // waiting a moment after a write: Flush, Stop or a full
                                        // eighth of the bound wake it
  alignas(64) std::atomic<bool> inline_{false};  // stopped: lines are written on the caller's thread

  // Every thread's buffer, and one for threads whose own is gone (logging while they end).
  alignas(64) std::mutex buffers_mutex_;
  std::vector<std::shared_ptr<Buffer>> buffers_;
  std::shared_ptr<Buffer> late_buffer_;

  // Lines dropped for lack of room, by target; the rare path.
  std::mutex drops_mutex_;
  std::vector<LogTarget*> with_drops_;
  std::atomic<bool> drops_waiting_{false};
  std::atomic<uint64_t> dropped_total_{0};

  // The writer's sleep and the flushes.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  uint64_t written_seq_ = 0;
  bool stopping_ = false;
  bool threaded_ = false;

  // The files; touched by whoever writes (the thread, or Flush without one) under write_mutex_.
  std::mutex write_mutex_;
  std::vector<Chunk> chunks_;  // the batch in hand, then spare chunks swapped into buffers
  std::atomic<std::size_t> chunks_taken_{0};  // chunks_ taken from buffers for the batch in hand
  std::vector<BatchEntry> batch_;
  struct MergeHead {
    uint64_t seq;
    uint32_t chunk;
    uint32_t record;
  };
  std::vector<MergeHead> merge_;
  std::vector<Chunk::Block> freed_blocks_;  // taken from a buffer under its lock, freed after it
  std::atomic<bool> batch_ready_{false};  // batch_ holds the order of the chunks taken
  // The lines of this pass for one file, as runs of adjacent bytes in the chunks' blocks (or in
  // own_lines_), written with writev.
  struct Pending {
    std::vector<iovec> runs;
    std::size_t bytes = 0;
  };
  std::vector<Pending> pending_;
  std::vector<LogTarget*> pending_targets_;
  std::deque<std::string> own_lines_;  // lines the writer adds itself, until the pass is written
  char name_[kNameRoom];               // the name of the file being opened
  int64_t next_bound_check_ns_ = 0;
  int64_t next_trim_ns_ = 0;
  std::list<LogTarget*> recent_;  // open descriptors, most recent first
  std::size_t open_files_ = 0;
  std::unordered_set<LogTarget*> targets_;  // every live target; under mutex_
  std::size_t files_last_pass_ = 0;  // files written in the last pass; under mutex_

  // Crash hand-shake: a writer busy with a batch finishes it; one about to start parks.
  std::atomic<bool> busy_{false};
  // Records of the batch in hand applied so far; read by the handler of a crash on the writer's
  // own thread, to write what the batch had not reached.
  std::atomic<std::size_t> applied_{0};
  std::atomic<long> busy_tid_{0};  // the thread writing the batch in hand
  std::atomic<bool> crashing_{false};
  std::atomic<long> writer_tid_{0};

  std::thread thread_;
};

// Appends "dd/mm/yy hh:nn:ss.zzz : ".
void AppendLineStamp(std::string& out, const platform::DateParts& p);
// The same into `out`, which has room for kLineStampSize characters; returns the text.
inline constexpr std::size_t kLineStampSize = 24;
std::string_view FormatLineStamp(char* out, const platform::DateParts& p);

}  // namespace quorvel::common
