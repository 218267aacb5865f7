#include "common/log/log_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <pthread.h>
#include <unistd.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "platform/crash/crash_handler.h"

namespace quorvel::common {
namespace {


constexpr uint64_t kLinesPerOpen = 100;
constexpr std::size_t kMaxWriters = 32;
constexpr int kFileFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
// Memory a chunk of the batch keeps for the next (it goes back to the buffer of a thread that
// logs): a thread logging fast fills the same memory again rather than growing fresh memory, and
// a burst (thousands of devices logging in at once) gives back all but this much once written.
constexpr std::size_t kKeptBytes = std::size_t{256} << 10;
// After a write the writer lets lines gather this long before it waits to be woken: a program
// that logs line by line then costs one wake-up and one write per file per gathering, not one
// wake-up per line.
constexpr auto kGather = std::chrono::milliseconds(2);
// When a pass wrote to many files (a program with thousands of device logs), lines gather
// longer, so that each file gets the lines of several messages in one write; a queue past an
// eighth of its bound ends the gathering.
constexpr std::size_t kManyFiles = 64;
constexpr auto kLongGather = std::chrono::milliseconds(1000);
// A folder listing is reused while the folder's modification time is the one it was listed at,
// provided that time was this long before the listing (file systems store coarse times).
constexpr int64_t kListingMarginNs = 2'000'000'000;
// The descriptors are counted at most once a second, and at most 1% of the time (with tens of
// thousands of sockets a count takes tens of milliseconds).
constexpr int64_t kBoundCheckNs = 1'000'000'000;
constexpr int64_t kBoundCheckCostShare = 100;
constexpr std::size_t kMinimumReserve = 1024;
constexpr std::size_t kKeptRecords = 2048;
// A pass that wrote more than this gives the freed memory back to the system.
constexpr std::size_t kTrimAfterBytes = std::size_t{4} << 20;
// Entries of the batch order kept for the next pass.
constexpr std::size_t kKeptBatch = 16 * 1024;
// Lines are copied into blocks of this size (or of the line's, when longer); a buffer found empty
// keeps one block at most, so that threads that stopped logging hold little.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kKeptSlots = 1024;
// Blocks a buffer found empty gives back, freed outside its lock up to this many at a time.
constexpr std::size_t kFreedBlocks = 128;
// Runs of one file's pending lines kept for the next pass.
constexpr std::size_t kKeptRuns = 4096;
// Buffers the crash handler merges in the order lines were handed over; past them, each buffer is
// written on its own.
constexpr std::size_t kCrashSources = 4096;

std::atomic<uint64_t> g_next_writer_id{0};
// The calling thread's buffers are gone (it is ending); later lines take the writer's common one.
thread_local bool t_buffers_gone = false;

// Every live writer, for the crash handler (which may not take locks).
std::atomic<LogWriter*> g_writers[kMaxWriters];

void Register(LogWriter* writer) {
  for (auto& slot : g_writers) {
    LogWriter* expected = nullptr;
    if (slot.compare_exchange_strong(expected, writer)) return;
  }
}

void Unregister(LogWriter* writer) {
  for (auto& slot : g_writers) {
    LogWriter* expected = writer;
    if (slot.compare_exchange_strong(expected, nullptr)) return;
  }
}

int32_t DayOf(const platform::DateParts& p) { return p.year * 10000 + p.month * 100 + p.day; }

// Writes two digits (or three) at `out`; no allocation, usable in a signal handler.
char* PutDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "yymmdd" of a yyyymmdd day.
char* PutDay(char* out, int32_t dia) {
  out = PutDigits(out, (dia / 10000) % 100, 2);
  out = PutDigits(out, (dia / 100) % 100, 2);
  return PutDigits(out, dia % 100, 2);
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the rest is lost, as a line written while the file is missing
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Writes the runs in order, IOV_MAX at a time; `runs` is used up on the way. No allocation, usable
// in a signal handler.
void WriteRuns(int fd, iovec* runs, std::size_t count) {
  while (count > 0) {
    const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
    const ssize_t written = ::writev(fd, runs, batch);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the rest is lost, as a line written while the file is missing
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= runs->iov_len) {
      left -= runs->iov_len;
      ++runs;
      --count;
    }
    if (left > 0) {
      runs->iov_base = static_cast<char*>(runs->iov_base) + left;
      runs->iov_len -= left;
    }
  }
}

void Pause1ms() {
  timespec pause{0, 1'000'000};
  ::nanosleep(&pause, nullptr);
}

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return Nanoseconds(now);
}

// Descriptors the process holds, or 0 when they cannot be counted.
std::size_t DescriptorsInUse() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the listing's own
}

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// A child made by fork has the writer's thread object but not the thread (which runs until told
// to stop, so it is still there in the process that made it). A thread not started yet counts.
bool ThreadInThisProcess(long tid) {
  return tid == 0 || ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
}

}  // namespace

void AppendLineStamp(std::string& out, const platform::DateParts& p) {
  char stamp[kLineStampSize];
  out.append(FormatLineStamp(stamp, p));
}

std::string_view FormatLineStamp(char* stamp, const platform::DateParts& p) {
  char* c = PutDigits(stamp, p.day, 2);
  *c++ = '/';
  c = PutDigits(c, p.month, 2);
  *c++ = '/';
  c = PutDigits(c, p.year % 100, 2);
  *c++ = ' ';
  c = PutDigits(c, p.hour, 2);
  *c++ = ':';
  c = PutDigits(c, p.minute, 2);
  *c++ = ':';
  c = PutDigits(c, p.second, 2);
  *c++ = '.';
  c = PutDigits(c, p.millisecond, 3);
  *c++ = ' ';
  *c++ = ':';
  *c++ = ' ';
  return {stamp, static_cast<std::size_t>(c - stamp)};
}

LogWriter::LogWriter() : LogWriter(Options{}) {}

LogWriter::LogWriter(Options options)
    : options_(options),
      id_(g_next_writer_id.fetch_add(1) + 1),
      max_open_files_(std::max<std::size_t>(1, options.max_open_files)),
      late_buffer_(std::make_shared<Buffer>()) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    ::pthread_atfork(&LogWriter::LockAllForFork, &LogWriter::UnlockAllAfterFork,
                     &LogWriter::UnlockAllAfterFork);
  });
  buffers_.push_back(late_buffer_);
  Register(this);
  platform::SetCrashFlushHook(&LogWriter::FlushAllForCrash);
  if (options_.start_thread) {
    threaded_ = true;
    thread_ = std::thread([this] { Run(); });
  }
}

// The writers locked by the last fork's prepare step; only those are unlocked after it.
LogWriter* g_locked_for_fork[kMaxWriters];

void LogWriter::LockAllForFork() {
  for (std::size_t i = 0; i < kMaxWriters; ++i) {
    LogWriter* writer = g_writers[i].load();
    g_locked_for_fork[i] = writer;
    if (writer == nullptr) continue;
    writer->write_mutex_.lock();
    writer->mutex_.lock();
    writer->buffers_mutex_.lock();
    for (const auto& buffer : writer->buffers_) buffer->mutex.lock();
    writer->drops_mutex_.lock();
  }
}

void LogWriter::UnlockAllAfterFork() {
  for (LogWriter*& writer : g_locked_for_fork) {
    if (writer == nullptr) continue;
    writer->drops_mutex_.unlock();
    for (const auto& buffer : writer->buffers_) buffer->mutex.unlock();
    writer->buffers_mutex_.unlock();
    writer->mutex_.unlock();
    writer->write_mutex_.unlock();
    writer = nullptr;
  }
}

LogWriter::~LogWriter() {
  Stop();
  Unregister(this);
  std::lock_guard write_lock(write_mutex_);
  {
    // Threads keep their buffers of this writer until they end or next look for another's.
    std::lock_guard lock(buffers_mutex_);
    for (const auto& buffer : buffers_) buffer->writer_gone = true;
    buffers_.clear();
  }
  std::lock_guard lock(mutex_);
  for (LogTarget* target : targets_) {
    if (target->fd_ >= 0) ::close(target->fd_);
    delete target;
  }
  targets_.clear();
}

LogWriter& LogWriter::Shared() {
  // Never destroyed: loggers in static objects may log after exit began; the exit handler only
  // stops the thread, and later lines are written on their caller's thread.
  static LogWriter* const shared = [] {
    Options options;
    options.use_spare_descriptors = true;
    auto* writer = new LogWriter(options);
    std::atexit([] { LogWriter::Shared().Stop(); });
    return writer;
  }();
  return *shared;
}

LogTarget* LogWriter::NewTarget(std::string caminho, std::string prefixo, platform::Clock& clock) {
  auto* target = new LogTarget(std::move(caminho), std::move(prefixo), clock);
  std::lock_guard lock(mutex_);
  targets_.insert(target);
  return target;
}

void LogWriter::SetPlace(LogTarget* target, std::string_view caminho, std::string_view prefixo) {
  std::string place;
  place.reserve(caminho.size() + 1 + prefixo.size());
  place.append(caminho).append(1, '\0').append(prefixo);
  Push(target, Kind::kPlace, 0, place);
}

void LogWriter::Release(LogTarget* target) { Push(target, Kind::kRelease, 0, {}); }

// The buffers of one thread, one per writer it handed lines to; marked abandoned when it ends.
struct LogWriter::ThreadBuffers {
  struct Slot {
    uint64_t writer;
    std::shared_ptr<Buffer> buffer;
  };
  std::vector<Slot> slots;

  ~ThreadBuffers() {
    t_buffers_gone = true;
    for (const Slot& slot : slots) {
      std::lock_guard lock(slot.buffer->mutex);
      slot.buffer->abandoned = true;
    }
  }
};

LogWriter::Buffer& LogWriter::OwnBuffer() {
  // A thread logging from the destructor of a thread-local object after its buffers went.
  if (t_buffers_gone) return *late_buffer_;
  thread_local ThreadBuffers buffers;
  for (const ThreadBuffers::Slot& slot : buffers.slots)
    if (slot.writer == id_) return *slot.buffer;
  return AddBuffer(buffers);
}

LogWriter::Buffer& LogWriter::AddBuffer(ThreadBuffers& buffers) {
  std::erase_if(buffers.slots, [](const ThreadBuffers::Slot& slot) {
    return slot.buffer->writer_gone.load(std::memory_order_relaxed);
  });
  auto buffer = std::make_shared<Buffer>();
  buffers.slots.reserve(buffers.slots.size() + 1);
  {
    std::lock_guard lock(buffers_mutex_);
    buffers_.push_back(buffer);
  }
  buffers.slots.push_back({id_, buffer});
  return *buffer;
}

bool LogWriter::Reserve(std::size_t size) {
  std::size_t queued = queued_bytes_.load(std::memory_order_relaxed);
  do {
    if (queued + size > options_.max_queued_bytes) return false;
  } while (!queued_bytes_.compare_exchange_weak(queued, queued + size, std::memory_order_relaxed));
  return true;
}

const char* LogWriter::Chunk::Add(std::string_view text) { return Add({text}, text.size()); }

const char* LogWriter::Chunk::Add(std::initializer_list<std::string_view> pieces, std::size_t size) {
  while (current < blocks.size() && blocks[current].size - blocks[current].used < size) ++current;
  if (current == blocks.size()) {
    const std::size_t block_size = std::max(kBlockBytes, size);
    blocks.push_back({std::make_unique_for_overwrite<char[]>(block_size), block_size, 0});
  }
  Block& block = blocks[current];
  char* const at = block.data.get() + block.used;
  char* c = at;
  for (const std::string_view piece : pieces) c = std::copy(piece.begin(), piece.end(), c);
  block.used += size;
  bytes += size;
  return at;
}

void LogWriter::Chunk::Clear(std::size_t keep) {
  records.clear();
  records.Trim(kKeptRecords);
  std::size_t kept = 0;
  std::erase_if(blocks, [&](const Block& block) {
    if (block.size > kBlockBytes || kept + block.size > keep) return true;
    kept += block.size;
    return false;
  });
  for (Block& block : blocks) block.used = 0;
  current = 0;
  bytes = 0;
}

void LogWriter::Append(LogTarget* target, Kind kind, int32_t dia,
                       std::initializer_list<std::string_view> pieces, std::size_t size) {
  Buffer& buffer = OwnBuffer();
  std::lock_guard lock(buffer.mutex);
  Chunk& chunk = buffer.chunk;
  chunk.records.RoomForOne();
  chunk.records.push_back({target, 0, chunk.Add(pieces, size), size, dia, kind});
  // Numbered under the buffer's lock: the writer, having read a later number, finds it there.
  chunk.records.back().seq = next_seq_.fetch_add(1);
}

void LogWriter::WakeIfSleeping() {
  // One caller wakes the writer; it clears the flag itself once awake, too.
  if (sleeping_.load() && sleeping_.exchange(false)) {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  } else if (gathering_.load(std::memory_order_relaxed) &&
             queued_bytes_.load(std::memory_order_relaxed) > options_.max_queued_bytes / 8 &&
             gathering_.exchange(false)) {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
}

void LogWriter::Hand(LogTarget* target, Kind kind, int32_t dia,
                     std::initializer_list<std::string_view> pieces, std::size_t size) {
  try {
    Append(target, kind, dia, pieces, size);
  } catch (...) {
    queued_bytes_.fetch_sub(size, std::memory_order_relaxed);
    throw;
  }
  // Stopped meanwhile: the stop's last write may have missed this record.
  if (inline_.load()) {
    WriteQueued();
  } else {
    WakeIfSleeping();
  }
}

void LogWriter::Push(LogTarget* target, Kind kind, int32_t dia, std::string_view bytes) {
  queued_bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
  Hand(target, kind, dia, {bytes}, bytes.size());
}

bool LogWriter::Submit(LogTarget* target, const platform::DateParts& dia, std::string_view linha) {
  return SubmitLine(target, DayOf(dia), {linha});
}

bool LogWriter::Submit(LogTarget* target, const platform::DateParts& dia,
                       std::initializer_list<std::string_view> pedacos) {
  return SubmitLine(target, DayOf(dia), pedacos);
}

bool LogWriter::SubmitLine(LogTarget* target, int32_t dia,
                           std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (inline_.load()) {
    queued_bytes_.fetch_add(size, std::memory_order_relaxed);
  } else if (!Reserve(size)) {
    {
      std::lock_guard lock(drops_mutex_);
      if (target->descartadas_++ == 0) with_drops_.push_back(target);
      drops_waiting_ = true;
    }
    ++dropped_total_;
    WakeIfSleeping();
    return false;
  }
  Hand(target, Kind::kLine, dia, pieces, size);
  return true;
}

bool LogWriter::HasWork() const {
  return next_seq_.load() != taken_seq_.load(std::memory_order_relaxed) || drops_waiting_.load();
}

void LogWriter::Run() {
  writer_tid_ = ThreadId();
  // An abort sent to the process is left to another thread, whose crash handler lets this one
  // finish the batch it is writing; taken here, it would cut the batch short. abort() called on
  // this thread unblocks the signal first, so its own crash still reaches the handler.
  sigset_t abort_only;
  ::sigemptyset(&abort_only);
  ::sigaddset(&abort_only, SIGABRT);
  ::pthread_sigmask(SIG_BLOCK, &abort_only, nullptr);
  std::unique_lock lock(mutex_);
  bool wrote = false;
  for (;;) {
    if (!HasWork()) {
      if (stopping_) break;
      if (wrote) {
        wrote = false;
        gathering_ = true;
        wake_.wait_for(lock, files_last_pass_ > kManyFiles ? kLongGather : kGather,
                       [&] { return stopping_ || !gathering_.load(); });
        gathering_ = false;
        continue;
      }
      // A caller reads sleeping_ after numbering its record: either it sees the flag and wakes
      // this thread, or this thread sees the number.
      sleeping_ = true;
      wake_.wait(lock, [&] { return stopping_ || HasWork(); });
      sleeping_ = false;
      continue;
    }
    lock.unlock();
    WriteQueued();
    lock.lock();
    wrote = true;
  }
}

void LogWriter::Flush() {
  std::unique_lock lock(mutex_);
  if (threaded_ && !ThreadInThisProcess(writer_tid_.load())) {
    // A process made by fork: from now on its lines are written on their caller's thread.
    threaded_ = false;
    inline_ = true;
  }
  if (!threaded_) {
    lock.unlock();
    WriteQueued();
    return;
  }
  const uint64_t seq = next_seq_.load();
  gathering_ = false;
  wake_.notify_one();
  written_.wait(lock, [&] { return written_seq_ >= seq; });
}

void LogWriter::Stop() {
  bool thread_here = true;
  {
    std::lock_guard lock(mutex_);
    thread_here = ThreadInThisProcess(writer_tid_.load());
    stopping_ = true;
    gathering_ = false;
    wake_.notify_one();
  }
  if (thread_.joinable()) {
    if (thread_here)
      thread_.join();
    else
      thread_.detach();
  }
  {
    std::lock_guard lock(mutex_);
    threaded_ = false;
    inline_ = true;
  }
  WriteQueued();
}

void LogWriter::KeepOneBlock(Chunk& chunk) {
  std::vector<Chunk::Block>& blocks = chunk.blocks;
  if (blocks.empty()) return;
  // One block of the usual size stays, ready (its pages touched) for the thread's next line.
  const std::size_t keep = blocks.front().size == kBlockBytes ? 1 : 0;
  if (blocks.size() - keep <= freed_blocks_.capacity() - freed_blocks_.size())
    for (std::size_t b = keep; b < blocks.size(); ++b) freed_blocks_.push_back(std::move(blocks[b]));
  blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(keep), blocks.end());
  for (Chunk::Block& block : blocks) block.used = 0;
  chunk.current = 0;
  chunk.bytes = 0;
}

void LogWriter::TakeBuffers(uint64_t seq) {
  std::size_t taken = 0;
  freed_blocks_.reserve(kFreedBlocks);
  {
    std::lock_guard list_lock(buffers_mutex_);
    for (auto it = buffers_.begin(); it != buffers_.end();) {
      Buffer& buffer = **it;
      if (taken == chunks_.size()) chunks_.emplace_back();
      Chunk& chunk = chunks_[taken];
      bool drained = false;
      {
        std::lock_guard lock(buffer.mutex);
        if (buffer.chunk.records.empty()) {
          KeepOneBlock(buffer.chunk);
        } else {
          std::swap(chunk, buffer.chunk);
          // Records numbered from `seq` on were handed over after the batch began, with others
          // that may not be in their buffers yet: they wait for the next batch.
          std::size_t keep = chunk.records.size();
          while (keep > 0 && chunk.records[keep - 1].seq >= seq) --keep;
          if (keep < chunk.records.size()) {
            try {
              for (std::size_t r = keep; r < chunk.records.size(); ++r) {
                Record record = chunk.records[r];
                buffer.chunk.records.RoomForOne();
                record.text = buffer.chunk.Add({record.text, record.length});
                buffer.chunk.records.push_back(record);
                chunk.bytes -= record.length;
              }
              chunk.records.resize(keep);
            } catch (...) {
              // Out of memory: they go in this batch, out of their turn among other threads'.
              for (std::size_t r = 0; r < buffer.chunk.records.size(); ++r)
                chunk.bytes += buffer.chunk.records[r].length;
              buffer.chunk.Clear(0);
            }
          }
        }
        drained = buffer.abandoned && buffer.chunk.records.empty();
      }
      if (!chunk.records.empty()) {
        queued_bytes_.fetch_sub(chunk.bytes, std::memory_order_relaxed);
        chunks_taken_.store(++taken);
      }
      // Freed outside the buffer's lock.
      freed_blocks_.clear();
      if (drained)
        it = buffers_.erase(it);
      else
        ++it;
    }
  }
  // One batch in the order of the records' numbers.
  batch_.clear();
  if (taken == 1) {
    for (std::size_t r = 0; r < chunks_[0].records.size(); ++r)
      batch_.push_back({0, static_cast<uint32_t>(r)});
    batch_ready_ = true;
    return;
  }
  const auto later = [](const MergeHead& a, const MergeHead& b) { return a.seq > b.seq; };
  merge_.clear();
  for (std::size_t c = 0; c < taken; ++c)
    merge_.push_back({chunks_[c].records[0].seq, static_cast<uint32_t>(c), 0});
  std::make_heap(merge_.begin(), merge_.end(), later);
  while (!merge_.empty()) {
    std::pop_heap(merge_.begin(), merge_.end(), later);
    MergeHead& head = merge_.back();
    batch_.push_back({head.chunk, head.record});
    const RecordList& records = chunks_[head.chunk].records;
    if (++head.record < records.size()) {
      head.seq = records[head.record].seq;
      std::push_heap(merge_.begin(), merge_.end(), later);
    } else {
      merge_.pop_back();
    }
  }
  batch_ready_ = true;
}

void LogWriter::WriteQueued() {
  std::lock_guard write_lock(write_mutex_);
  busy_tid_.store(ThreadId(), std::memory_order_relaxed);
  busy_ = true;
  if (crashing_) {
    // The crash handler writes the queue itself; this thread never touches it again.
    busy_ = false;
    for (;;) ::pause();
  }
  std::vector<std::pair<LogTarget*, uint64_t>> drops;
  const uint64_t seq = next_seq_.load();
  try {
    {
      std::lock_guard lock(drops_mutex_);
      drops_waiting_ = false;
      drops.reserve(with_drops_.size());
      for (LogTarget* target : with_drops_) {
        drops.emplace_back(target, target->descartadas_);
        target->descartadas_ = 0;
      }
      with_drops_.clear();
    }
    applied_.store(0, std::memory_order_relaxed);
    TakeBuffers(seq);
  } catch (...) {
    // Out of memory before anything was taken: the lines wait for the next batch.
  }
  taken_seq_.store(seq);
  UpdateBound(false);
  GiveBackAbove(max_open_files_.load());
  try {
    for (const BatchEntry& entry : batch_) {
      const Chunk& chunk = chunks_[entry.chunk];
      const Record& record = chunk.records[entry.record];
      if (record.kind == Kind::kRelease) {
        for (auto& drop : drops)
          if (drop.first == record.target) {
            WriteDropCount(drop.first, drop.second);
            drop.first = nullptr;
          }
      }
      Apply(record);
      applied_.fetch_add(1, std::memory_order_relaxed);
    }
    for (const auto& [target, count] : drops)
      if (target != nullptr) WriteDropCount(target, count);
    for (LogTarget* target : pending_targets_) {
      if (target == nullptr) continue;
      WritePending(target);
      target->pendente_ = -1;
    }
  } catch (...) {
    // Out of memory while writing: what was not written is lost, the writer goes on.
    for (LogTarget* target : pending_targets_) {
      if (target == nullptr) continue;
      Pending& pending = pending_[static_cast<std::size_t>(target->pendente_)];
      pending.runs.clear();
      pending.bytes = 0;
      target->pendente_ = -1;
    }
  }
  {
    std::lock_guard lock(mutex_);
    files_last_pass_ = pending_targets_.size();
  }
  pending_targets_.clear();
  own_lines_.clear();
  batch_ready_ = false;
  // The chunks go back to the buffers empty; one that held a burst gives its memory back.
  std::size_t pass_bytes = 0;
  for (std::size_t c = 0; c < chunks_taken_.load(); ++c) {
    pass_bytes += chunks_[c].bytes;
    chunks_[c].Clear(kKeptBytes);
  }
  // Memory freed after a burst goes back to the system, at most once a second.
  if (pass_bytes > kTrimAfterBytes) {
    const int64_t at = MonotonicNs();
    if (at >= next_trim_ns_) {
      next_trim_ns_ = at + kBoundCheckNs;
      ::malloc_trim(0);
    }
  }
  chunks_taken_ = 0;
  batch_.clear();
  if (batch_.capacity() > kKeptBatch) std::vector<BatchEntry>().swap(batch_);
  if (pending_.size() > kKeptSlots) {
    pending_.resize(kKeptSlots);
    pending_.shrink_to_fit();
  }
  {
    std::lock_guard lock(mutex_);
    written_seq_ = std::max(written_seq_, seq);
    busy_ = false;
  }
  written_.notify_all();
}

void LogWriter::WriteDropCount(LogTarget* target, uint64_t count) {
  // Kept until the pass is written: the file's pending lines point at it.
  std::string& linha = own_lines_.emplace_back();
  const platform::DateParts now = platform::LocalParts(target->clock_.Now());
  if (target->mostrar_data_hora) AppendLineStamp(linha, now);
  linha += "Log: " + std::to_string(count) + " linhas descartadas por falta de espaço no buffer\r\n";
  Apply({target, 0, linha.data(), linha.size(), DayOf(now), Kind::kLine});
}

void LogWriter::Apply(const Record& record) {
  LogTarget* t = record.target;
  switch (record.kind) {
    case Kind::kPlace: {
      const std::string_view place(record.text, record.length);
      const std::size_t split = place.find('\0');
      const std::string_view caminho = place.substr(0, split);
      const std::string_view prefixo = place.substr(split + 1);
      if (caminho == t->Caminho() && prefixo == t->Prefixo()) return;
      WritePending(t);
      CloseFile(t);
      t->SetLugar(caminho, prefixo);
      return;
    }
    case Kind::kRelease: {
      WritePending(t);
      CloseFile(t);
      if (t->pendente_ >= 0) pending_targets_[static_cast<std::size_t>(t->pendente_)] = nullptr;
      {
        std::lock_guard lock(mutex_);
        targets_.erase(t);
      }
      {
        // Lines dropped after this batch was taken have no file left to report them in.
        std::lock_guard lock(drops_mutex_);
        std::erase(with_drops_, t);
      }
      delete t;
      return;
    }
    case Kind::kLine:
      break;
  }
  // The file is closed every 100 lines and reopened, with the clean-up of old files, at the
  // next line; a new day opens a new file the same way.
  if (t->linhas_ % kLinesPerOpen == 0) {
    WritePending(t);
    CloseFile(t);
  }
  if (t->dia_ == 0 || t->dia_ != record.dia) {
    WritePending(t);
    CloseFile(t);
    DeleteOldFiles(t, record.dia);
    t->dia_ = record.dia;
    t->linhas_ = 0;
    OpenFile(t);
  }
  AddPending(t, std::string_view(record.text, record.length));
  ++t->linhas_;
}

void LogWriter::AddPending(LogTarget* target, std::string_view bytes) {
  if (target->pendente_ < 0) {
    target->pendente_ = static_cast<int>(pending_targets_.size());
    pending_targets_.push_back(target);
    if (pending_.size() < pending_targets_.size()) pending_.emplace_back();
  }
  Pending& pending = pending_[static_cast<std::size_t>(target->pendente_)];
  // Lines handed over one after another by one thread lie end to end in its block: one run.
  if (!pending.runs.empty()) {
    iovec& last = pending.runs.back();
    if (static_cast<const char*>(last.iov_base) + last.iov_len == bytes.data()) {
      last.iov_len += bytes.size();
      pending.bytes += bytes.size();
      return;
    }
  }
  pending.runs.push_back({const_cast<char*>(bytes.data()), bytes.size()});
  pending.bytes += bytes.size();
}

void LogWriter::WritePending(LogTarget* target) {
  if (target->pendente_ < 0) return;
  Pending& pending = pending_[static_cast<std::size_t>(target->pendente_)];
  if (pending.runs.empty()) return;
  if (target->fd_ < 0 && target->fd_devolvido_) OpenFile(target);
  if (target->fd_ >= 0) {
    Touch(target);
    WriteRuns(target->fd_, pending.runs.data(), pending.runs.size());
  }
  // A slot that held a burst gives its memory back.
  if (pending.runs.capacity() > kKeptRuns) std::vector<iovec>().swap(pending.runs);
  pending.runs.clear();
  pending.bytes = 0;
}

void LogWriter::UpdateBound(bool now) {
  if (!options_.use_spare_descriptors) return;
  const std::size_t floor = std::max<std::size_t>(1, options_.max_open_files);
  // Holding fewer than the floor, nothing is to be decided.
  if (!now && open_files_ + 1 < floor) return;
  const int64_t at = MonotonicNs();
  if (!now && at < next_bound_check_ns_) return;
  rlimit limit{};
  const std::size_t in_use = DescriptorsInUse();
  next_bound_check_ns_ = at + std::max(kBoundCheckNs, (MonotonicNs() - at) * kBoundCheckCostShare);
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || in_use == 0 || limit.rlim_cur == RLIM_INFINITY) {
    max_open_files_ = floor;
    return;
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t others = in_use > open_files_ ? in_use - open_files_ : 0;
  const std::size_t reserve = std::max(kMinimumReserve, soft / 8);
  max_open_files_ = soft > others + reserve ? std::max(floor, soft - others - reserve) : floor;
}

void LogWriter::GiveBackAbove(std::size_t count) {
  while (open_files_ > count && !recent_.empty()) GiveBack(recent_.back());
}

void LogWriter::OpenFile(LogTarget* target) {
  if (open_files_ + 1 >= max_open_files_.load()) UpdateBound(false);
  GiveBackAbove(max_open_files_.load() - 1);
  target->fd_devolvido_ = false;
  if (!PutName(name_, target->Caminho(), target->Prefixo(), target->dia_)) {
    target->fd_ = -1;
    return;
  }
  target->fd_ = ::open(name_, kFileFlags, 0644);
  if (target->fd_ < 0 && (errno == EMFILE || errno == ENFILE) && open_files_ > 0 &&
      options_.use_spare_descriptors) {
    // The process ran short: hand back what the spare count allows no more, and try once again.
    UpdateBound(true);
    GiveBackAbove(std::min(open_files_ / 2, max_open_files_.load() - 1));
    target->fd_ = ::open(name_, kFileFlags, 0644);
  }
  if (target->fd_ < 0) return;  // lines are lost until the next reopen point
  ++open_files_;
  recent_.push_front(target);
  target->recente_ = recent_.begin();
  target->na_lista_ = true;
}

void LogWriter::Touch(LogTarget* target) {
  if (target->na_lista_ && target->recente_ != recent_.begin())
    recent_.splice(recent_.begin(), recent_, target->recente_);
}

void LogWriter::GiveBack(LogTarget* target) {
  if (target->fd_ >= 0) {
    ::close(target->fd_);
    target->fd_ = -1;
    --open_files_;
  }
  if (target->na_lista_) {
    recent_.erase(target->recente_);
    target->na_lista_ = false;
  }
  target->fd_devolvido_ = true;
}

void LogWriter::CloseFile(LogTarget* target) {
  if (target->dia_ == 0) return;
  GiveBack(target);
  target->fd_devolvido_ = false;
  target->dia_ = 0;
}

bool LogWriter::PutName(char* out, std::string_view caminho, std::string_view prefixo,
                        int32_t dia) {
  if (caminho.size() + prefixo.size() + 11 > kNameRoom) return false;
  char* c = std::copy(caminho.begin(), caminho.end(), out);
  c = std::copy(prefixo.begin(), prefixo.end(), c);
  c = PutDay(c, dia);
  std::copy_n(".log", 5, c);
  return true;
}

void LogWriter::DeleteOldFiles(LogTarget* target, int32_t dia) {
  platform::TDateTime hoje;
  if (!platform::TDateTime::TryFromParts({dia / 10000, (dia / 100) % 100, dia % 100}, hoje)) return;
  const auto hoje_dia = static_cast<int64_t>(hoje.Value());
  const int maximo_dias = target->maximo_dias.load();
  const std::string_view prefixo = target->Prefixo();
  const std::string pasta =
      target->corte_ == 0 ? std::string("./") : std::string(target->Caminho());
  struct stat info {};
  if (::stat(pasta.c_str(), &info) != 0) {
    target->listado_ = false;
    return;
  }
  // The folder is listed again only when it changed since it was listed, or when a file the last
  // listing left has grown old enough to go (a new day, or a delete that failed then); what a
  // clean-up fails to delete is tried again at the next reopen.
  const int64_t changed = Nanoseconds(info.st_mtim);
  if (target->listado_ && target->pasta_mudou_ns_ == changed &&
      target->listado_em_ns_ - changed >= kListingMarginNs &&
      hoje_dia - target->mais_antigo_ <= maximo_dias)
    return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t mais_antigo = INT64_MAX;
  DIR* dir = opendir(pasta.c_str());
  if (dir == nullptr) {
    target->listado_ = false;
    return;
  }
  // Names of the form <prefix><yymmdd>.log.
  while (const dirent* entry = readdir(dir)) {
    const std::string_view nome(entry->d_name);
    if (nome.size() != prefixo.size() + 10 || nome.substr(nome.size() - 4) != ".log" ||
        nome.substr(0, prefixo.size()) != prefixo)
      continue;
    const std::string_view digitos = nome.substr(prefixo.size(), 6);
    if (!std::all_of(digitos.begin(), digitos.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const auto numero = [&](std::size_t at) { return (digitos[at] - '0') * 10 + (digitos[at + 1] - '0'); };
    platform::TDateTime data;
    if (!platform::TDateTime::TryFromParts({2000 + numero(0), numero(2), numero(4)}, data))
      continue;
    const auto data_dia = static_cast<int64_t>(data.Value());
    if (hoje_dia - data_dia > maximo_dias &&
        (::unlink((pasta + std::string(nome)).c_str()) == 0 || errno == ENOENT))
      continue;
    mais_antigo = std::min(mais_antigo, data_dia);
  }
  closedir(dir);
  target->listado_ = true;
  target->pasta_mudou_ns_ = changed;
  target->listado_em_ns_ = Nanoseconds(now);
  target->mais_antigo_ = mais_antigo;
}

void LogWriter::FlushAllForCrash() {
  for (auto& slot : g_writers) {
    LogWriter* writer = slot.load();
    if (writer != nullptr) writer->CrashFlush();
  }
}

// Writes records for the crash handler: opens each file as the records reach it, with the folder
// and prefix each target has at that point (its own, or those of a change met before, kept in
// place: the handler may not allocate).
struct LogWriter::CrashSink {
  struct Place {
    const LogTarget* target;
    std::string_view caminho;
    std::string_view prefixo;
  };
  Place places[256];
  std::size_t place_count = 0;
  char path[kNameRoom];
  int fd = -1;
  const LogTarget* last = nullptr;
  int32_t last_day = 0;

  void Put(const Record& record) {
    if (record.text == nullptr && record.length > 0) return;
    const std::string_view text(record.text, record.length);
    if (record.kind == Kind::kPlace) {
      const std::size_t split = text.find('\0');
      const Place place{record.target, text.substr(0, split), text.substr(split + 1)};
      std::size_t i = 0;
      while (i < place_count && places[i].target != record.target) ++i;
      if (i < sizeof places / sizeof places[0]) {
        places[i] = place;
        if (i == place_count) ++place_count;
      }
      last = nullptr;
      return;
    }
    if (record.kind != Kind::kLine) return;
    if (record.target != last || record.dia != last_day) {
      Close();
      last = record.target;
      last_day = record.dia;
      std::string_view caminho = last->Caminho();
      std::string_view prefixo = last->Prefixo();
      for (std::size_t i = 0; i < place_count; ++i)
        if (places[i].target == last) {
          caminho = places[i].caminho;
          prefixo = places[i].prefixo;
        }
      if (!PutName(path, caminho, prefixo, record.dia)) return;
      // Not blocking: a file that cannot take lines now is skipped, the handler goes on.
      fd = ::open(path, kFileFlags | O_NONBLOCK, 0644);
    }
    if (fd >= 0) WriteAll(fd, text.data(), text.size());
  }

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void LogWriter::CrashFlush() {
  crashing_ = true;
  // The writer's thread, or the thread writing in its stead (no thread, or after the stop).
  const long self = ThreadId();
  const bool own_thread = writer_tid_.load() == self || (busy_.load() && busy_tid_.load() == self);
  // A writer in the middle of a batch finishes it (unless the crash is its own).
  if (!own_thread)
    for (int i = 0; i < 2000 && busy_.load(); ++i) Pause1ms();
  static CrashSink sink;
  sink.place_count = 0;
  sink.last = nullptr;
  // Sources merged by number: the chunks of a batch cut short, then every buffer.
  struct Source {
    const Chunk* chunk;
    std::size_t next;
  };
  static Source sources[kCrashSources];
  std::size_t source_count = 0;
  if (own_thread && busy_.load()) {
    // The crash came in the middle of this thread's batch: first the lines gathered for each
    // file, then the records the batch had not reached. A line being written when the signal came
    // may be written twice; none is lost.
    for (LogTarget* target : pending_targets_) {
      if (target == nullptr || target->pendente_ < 0 || target->dia_ == 0) continue;
      Pending& pending = pending_[static_cast<std::size_t>(target->pendente_)];
      if (pending.runs.empty()) continue;
      if (!PutName(name_, target->Caminho(), target->Prefixo(), target->dia_)) continue;
      const int fd = ::open(name_, kFileFlags | O_NONBLOCK, 0644);
      if (fd < 0) continue;
      WriteRuns(fd, pending.runs.data(), pending.runs.size());
      ::close(fd);
    }
    const std::size_t taken = std::min(chunks_taken_.load(), chunks_.size());
    if (batch_ready_.load()) {
      for (std::size_t e = applied_.load(std::memory_order_relaxed); e < batch_.size(); ++e) {
        const BatchEntry entry = batch_[e];
        if (entry.chunk >= taken || entry.record >= chunks_[entry.chunk].records.size()) continue;
        sink.Put(chunks_[entry.chunk].records[entry.record]);
      }
    } else {
      // Cut short while taking the buffers: what was taken goes with them.
      for (std::size_t c = 0; c < taken && source_count < kCrashSources; ++c)
        sources[source_count++] = {&chunks_[c], 0};
    }
    batch_.clear();
  }
  // A lock may be held by the thread that crashed: wait a little, then go on all the same. The
  // locks stay held, so that no line can slip in behind the ones written here.
  int budget_ms = 200;
  const auto take = [&budget_ms](std::mutex& mutex) {
    while (!mutex.try_lock()) {
      if (budget_ms-- <= 0) return;
      Pause1ms();
    }
  };
  take(buffers_mutex_);
  const std::size_t first_buffer = source_count;
  std::size_t unmerged = buffers_.size();
  for (std::size_t b = 0; b < buffers_.size(); ++b) {
    Buffer* buffer = buffers_[b].get();
    if (buffer == nullptr) continue;
    take(buffer->mutex);
    if (source_count < kCrashSources) {
      sources[source_count++] = {&buffer->chunk, 0};
      unmerged = b + 1;
    }
  }
  // The merge: a heap of the sources by their next record's number, on the fixed arrays.
  struct Head {
    uint64_t seq;
    std::size_t source;
  };
  static Head heads[kCrashSources];
  std::size_t head_count = 0;
  const auto later = [](const Head& a, const Head& b) { return a.seq > b.seq; };
  for (std::size_t s = 0; s < source_count; ++s)
    if (!sources[s].chunk->records.empty()) {
      heads[head_count++] = {sources[s].chunk->records[0].seq, s};
      std::push_heap(heads, heads + head_count, later);
    }
  while (head_count > 0) {
    std::pop_heap(heads, heads + head_count, later);
    Head& head = heads[head_count - 1];
    Source& source = sources[head.source];
    sink.Put(source.chunk->records[source.next]);
    if (++source.next < source.chunk->records.size()) {
      head.seq = source.chunk->records[source.next].seq;
      std::push_heap(heads, heads + head_count, later);
    } else {
      --head_count;
    }
  }
  // Past the fixed arrays: each buffer on its own.
  for (std::size_t b = unmerged; b < buffers_.size(); ++b) {
    Buffer* buffer = buffers_[b].get();
    if (buffer == nullptr) continue;
    take(buffer->mutex);
    for (std::size_t r = 0; r < buffer->chunk.records.size(); ++r) sink.Put(buffer->chunk.records[r]);
  }
  sink.Close();
  // Nothing is written twice should this writer be asked again.
  for (std::size_t s = first_buffer; s < source_count; ++s)
    const_cast<Chunk*>(sources[s].chunk)->records.clear();
  for (std::size_t b = unmerged; b < buffers_.size(); ++b)
    if (buffers_[b] != nullptr) buffers_[b]->chunk.records.clear();
  if (own_thread) chunks_taken_ = 0;
}

}  // namespace quorvel::common
