/*
 * Reads and changes an ini file on disk, parsing it afresh for each call and caching nothing.
 * Reads take only the object's mutex and no file lock, since a writer swaps in a complete new file
 * by rename. Each change goes through Update: lock the file, load it, apply the edit, write a
 * temporary file and rename it over the path. The mutex orders threads that share one object; the
 * file lock orders separate objects and processes. The typed reads and writes are conversions
 * around ReadString and WriteString.
 */
#include "platform/ini/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives empty text, which parses to an empty document, so reads fall
// back to their defaults.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns a descriptor, where a negative one means that opening failed. Closing the descriptor from
// LockFile also releases its lock, so the object must live until the rename is done.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens and locks the file itself; when another writer renamed a new file over the path
// while we waited, the lock is on the old file, so it starts again on the new one.
int LockFile(const fs::path& file) {
  // Each retry means another writer finished meanwhile, so the loop makes progress.
  for (int attempt = 0; attempt < 1000000; ++attempt) {
    // Without O_TRUNC the content survives the open; O_CREAT gives the first writer a file to
    // lock.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      return -1;
    }
    struct stat held {}, current {};
    // Device and inode together identify a file. If we waited on inode 10 while its holder renamed
    // inode 11 over the path, the two differ, and a lock on 10 would keep nobody out.
    if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &current) == 0 &&
        held.st_ino == current.st_ino && held.st_dev == current.st_dev)
      return fd;
    ::close(fd);
  }
  return -1;
}

// write may take only part of the data, so it continues from what is done, and repeats a call that
// a signal interrupted.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReplaceFile(const fs::path& file, const std::string& text, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  // The temporary file sits in the target's folder because rename cannot cross file systems. The
  // process id and the counter keep names apart between processes and between threads.
  const fs::path temp = file.string() + ".tmp" + std::to_string(::getpid()) + "_" +
                        std::to_string(counter++);
  FdCloser fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  // The order matters: the data is flushed before the rename, so the path does not come to name a
  // file whose content is not yet on disk. fchmod sets the exact mode, which the umask may have
  // reduced at open.
  const bool ok = WriteAll(fd.get(), text) && ::fchmod(fd.get(), mode) == 0 &&
                  ::fsync(fd.get()) == 0 && ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Decimal, or hexadecimal after "$" or "0x", with one optional sign. Anything else, or a value
// outside the 32-bit range, is not an integer.
bool ParseInteger(std::string_view text, int& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // A bare "0x" is too short for this branch; it is read as decimal, stops at the "x" and is
    // rejected below.
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars would take a second sign of its own.
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Stopping early means trailing characters: "12a" and "1 2" are not integers.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr std::uint64_t kMaxPositive = INT32_MAX;
  // The negative side reaches one further: 2147483648 is accepted only with a minus sign. The
  // negation is done in 64 bits, where that value fits.
  if (magnitude > (negative ? kMaxPositive + 1 : kMaxPositive)) return false;
  const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude)
                                      : static_cast<std::int64_t>(magnitude);
  out = static_cast<int>(value);
  return true;
}

}  // namespace

std::optional<int> ParseIniInteger(std::string_view text) {
  int value = 0;
  if (!ParseInteger(text, value)) return std::nullopt;
  return value;
}

IniFile::IniFile(std::filesystem::path file) : file_(std::move(file)) {}

// Takes no lock itself; callers hold mutex_, which is not recursive.
IniDocument IniFile::Load() const { return IniDocument::Parse(ReadAll(file_)); }

// The edit returns whether it changed the document; if not, nothing is written and the result is
// still true. For a missing file it runs twice, first on an empty trial document and then on the
// loaded one, so it must bear being repeated.
template <typename Edit>
bool IniFile::Update(Edit edit) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(file_, ec)) {
    // Nothing to create when the change does not apply to an empty file.
    IniDocument empty;
    if (!edit(empty)) return true;
  }
  FdCloser fd(LockFile(file_));
  if (fd.get() < 0) return false;
  // Loaded only once the lock is held, so the edit builds on what the previous writer saved.
  IniDocument doc = Load();
  if (!edit(doc)) return true;
  struct stat held {};
  // The new file takes over the permission bits of the one it replaces.
  const mode_t mode = ::fstat(fd.get(), &held) == 0 ? (held.st_mode & 07777) : 0644;
  return ReplaceFile(file_, doc.Render(), mode);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  std::lock_guard lock(mutex_);
  auto value = Load().Find(section, key);
  // A key that is present but empty gives "", not the default.
  return value ? *value : std::string(default_value);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int default_value) const {
  return ParseIniInteger(ReadString(section, key, "")).value_or(default_value);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  const auto value = ParseIniInteger(ReadString(section, key, ""));
  return value ? *value != 0 : default_value;
}

double IniFile::ReadFloat(std::string_view section, std::string_view key,
                          double default_value) const {
  std::string text = ReadString(section, key, "");
  if (text.empty()) return default_value;
  // Accepts a decimal comma: "2,5" reads as 2.5. With both marks, "1,234.5" becomes "1.234.5", is
  // not consumed whole and gives the default.
  std::replace(text.begin(), text.end(), ',', '.');
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : default_value;
}

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  return Update([&](IniDocument& doc) { return doc.Set(section, key, value); });
}

bool IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  // Written as a number because ReadBool takes words such as "True" for no value.
  return WriteString(section, key, value ? "1" : "0");
}

bool IniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  char text[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // with a point whatever the locale.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() && WriteString(section, key, std::string_view(text, end - text));
}

bool IniFile::EraseSection(std::string_view section) {
  return Update([&](IniDocument& doc) { return doc.EraseSection(section); });
}

bool IniFile::DeleteKey(std::string_view section, std::string_view key) {
  return Update([&](IniDocument& doc) { return doc.DeleteKey(section, key); });
}

bool IniFile::SectionExists(std::string_view section) const {
  std::lock_guard lock(mutex_);
  return Load().HasSection(section);
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  std::lock_guard lock(mutex_);
  return Load().Find(section, key).has_value();
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::lock_guard lock(mutex_);
  return Load().Keys(section);
}

std::vector<std::string> IniFile::ReadSections() const {
  std::lock_guard lock(mutex_);
  return Load().Sections();
}

std::string IniFile::ReadOrCreate(std::string_view section, std::string_view key,
                                  std::string_view default_value) {
  std::string value(default_value);
  // Lookup and write share one locked Update, so a value another program stored first is found and
  // returned instead of overwritten. If the file cannot be written, the default is still returned.
  Update([&](IniDocument& doc) {
    if (auto found = doc.Find(section, key)) {
      value = *found;
      return false;
    }
    return doc.Set(section, key, default_value);
  });
  return value;
}

}  // namespace quorvel::platform
