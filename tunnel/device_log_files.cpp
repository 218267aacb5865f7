/*
 * Appends device log lines to files chosen by type, local day, serial and time, through a small
 * cache of open descriptors. LogDispositivo checks the names, builds the path and gets the
 * descriptor from File, which throws on failure; the catch turns that into an error line and
 * false. The mutex covers only the lookup and the list, not the write, so the shared pointer keeps
 * a descriptor open while its line is written.
 */
#include "tunnel/device_log_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/log/local_time_cache.h"
#include "platform/clock/date_time.h"
#include "tunnel/protocol/login.h"

namespace quorvel::tunnel {
namespace {

// Checks digits, not ranges: "256199" passes, "12:30" does not.
bool IsTime(const std::string& hora) {
  if (hora.size() != 6) return false;
  for (char c : hora)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

struct DeviceLogFiles::OpenFile {
  OpenFile(std::string p, int f) : path(std::move(p)), fd(f) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const std::string path;
  const int fd;
};

std::shared_ptr<DeviceLogFiles::OpenFile> DeviceLogFiles::File(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::lock_guard lock(mutex_);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if ((*it)->path != name) continue;
    // Moves the node to the front without reopening; eviction takes from the back, so this order
    // decides which file closes.
    open_.splice(open_.begin(), open_, it);
    return open_.front();
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  int fd = ::open(name.c_str(), kFlags, 0644);
  // With O_CREAT, ENOENT points to a missing folder, so folders are made only then.
  if (fd < 0 && errno == ENOENT) {
    std::filesystem::create_directories(path.parent_path());
    fd = ::open(name.c_str(), kFlags, 0644);
  }
  // Thrown before any eviction, so a failed open leaves the list unchanged.
  if (fd < 0) throw std::runtime_error(fmt::format("abrir {} falhou: {}", name, std::strerror(errno)));
  // A file closed here while another thread writes to it is closed once that write is done.
  while (!open_.empty() && open_.size() >= std::max<std::size_t>(1, open_files_)) open_.pop_back();
  open_.push_front(std::make_shared<OpenFile>(name, fd));
  return open_.front();
}

bool DeviceLogFiles::LogDispositivo(const std::string& texto, const std::string& serial,
                                    const std::string& hora, const std::string& tipo) {
  if (!IsValidSerial(serial) || !IsTime(hora) || (tipo != "AVL" && tipo != "GPS")) {
    logs_.Main(LineLevel::Error, fmt::format("LogDispositivo: nome recusado [{}] [{}] [{}]",
                                             HexUpper(serial), HexUpper(hora), HexUpper(tipo)));
    return false;
  }
  try {
    // Read for each line: a transfer running past local midnight continues in the next day's
    // folder.
    const auto today = common::LocalPartsOf(clock_.Now());
    const auto file = File(logs_folder_ / tipo /
                           fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day) /
                           (serial + "_" + hora + ".log"));
    std::string line;
    line.reserve(texto.size() + 1);
    line.append(texto).append(1, '\n');
    std::size_t done = 0;
    // A write may be partial: if 60 of 100 bytes go out, the next pass sends the remaining 40.
    while (done < line.size()) {
      const ssize_t written = ::write(file->fd, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw std::runtime_error(fmt::format("escrita falhou: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(written);
    }
    return true;
  } catch (const std::exception& e) {
    logs_.Main(LineLevel::Error, fmt::format("ERRO CRÍTICO! Erro em (LogDispositivo) = ({}) : {}",
                                             "Exception", e.what()));
    return false;
  }
}

}  // namespace quorvel::tunnel
