/*
 * Formats the tunnel's log lines and routes them to the main logger or to a device's two file
 * series. Device and Procedure look up the serial's record through Files, which creates it on
 * first use, and pass it to Write, which stamps the line and submits it to the writer. The records
 * are spread over shards, each with its own lock, so that devices in different shards do not block
 * one another. The logger, clock and writer are held by reference and must outlive this object.
 */
#include "tunnel/quorvel_tunnel_logs.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <system_error>

#include "common/log/local_time_cache.h"
#include "common/log/log_line.h"
#include "platform/clock/date_time.h"
#include "platform/process/program_path.h"

namespace quorvel::tunnel {
namespace {

constexpr std::string_view kDivisor = "----------------------------------------";

// The serial becomes a path component, so separators, ".." and a NUL byte, which would end the
// path early in system calls, are refused.
bool NamesAFolder(const std::string& serial) {
  return !serial.empty() && serial.find('/') == std::string::npos &&
         serial.find('\\') == std::string::npos && serial.find("..") == std::string::npos &&
         serial.find('\0') == std::string::npos;
}

// The device's folder and its "proc/" folder: one mkdir call when they are there already, two when
// the logs folder is.
void MakeFolders(const std::string& folder) {
  const std::string proc = folder + "proc";
  // EEXIST counts as success because another thread or an earlier run may have made the folder.
  if (::mkdir(proc.c_str(), 0755) == 0 || errno == EEXIST) return;
  if (errno == ENOENT && (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) &&
      (::mkdir(proc.c_str(), 0755) == 0 || errno == EEXIST))
    return;
  // Reached when the parent is missing too or mkdir failed otherwise. An error is dropped here, so
  // logging trouble does not stop the caller.
  std::error_code ignored;
  std::filesystem::create_directories(proc, ignored);
}

}  // namespace

common::TLogLevel ToLogLevel(LineLevel level) {
  switch (level) {
    case LineLevel::Error:
      return common::TLogLevel::stError;
    case LineLevel::Warning:
      return common::TLogLevel::stWarning;
    case LineLevel::Debug:
      return common::TLogLevel::stDebug;
  }
  return common::TLogLevel::stDebug;
}

QuorvelTunnelLogs::QuorvelTunnelLogs(common::TQuorvelLogger& main, platform::Clock& clock,
                                     common::LogWriter& writer)
    : main_(main), clock_(clock), writer_(writer) {}

// The targets go back to the writer before the records holding their pointers are cleared, and the
// flush comes last. No other thread may still be logging here, because Write uses a record after
// the shard's lock is released.
QuorvelTunnelLogs::~QuorvelTunnelLogs() {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    for (auto& [serial, files] : shard.devices) {
      writer_.Release(files.equipamento.target);
      writer_.Release(files.procedure.target);
    }
    shard.devices.clear();
  }
  writer_.Flush();
}

void QuorvelTunnelLogs::Main(LineLevel level, std::string_view text) {
  main_.Adicionar(text, false, ToLogLevel(level));
}

QuorvelTunnelLogs::DeviceFiles* QuorvelTunnelLogs::Files(const std::string& serial) {
  // The same serial always hashes to the same shard, so one lock is enough to keep its record
  // unique.
  Shard& shard = shards_[std::hash<std::string>{}(serial) % shards_.size()];
  DeviceFiles* files = nullptr;
  std::string folder;
  {
    std::shared_lock lock(shard.mutex);
    const auto it = shard.devices.find(serial);
    // The pointer stays valid after the lock is released: unordered_map does not move its elements
    // when it grows, and records are erased only in the destructor.
    if (it != shard.devices.end()) files = &it->second;
  }
  if (!files) {
    if (!NamesAFolder(serial)) {
      main_.Adicionar(
          fmt::format("Diretorio de log recusado (sairia da pasta do programa): \"{}\"", serial),
          false, common::TLogLevel::stError);
      return nullptr;
    }
    folder = platform::ProgramFolder().string() + "/" + main_.Diretorio() + serial + "/";
    std::unique_lock lock(shard.mutex);
    // Two threads may both have missed the record under the shared lock. try_emplace lets one of
    // them create it, and only that one asks for targets; the other finds them already set.
    const auto [it, made] = shard.devices.try_emplace(serial);
    files = &it->second;
    if (made) {
      files->equipamento.target = writer_.NewTarget(folder, "avl_" + serial + "_", clock_);
      files->procedure.target =
          writer_.NewTarget(folder + "proc/", "avl_" + serial + "proc_", clock_);
    }
  }
  // The folders are made outside the shard's lock, so that the devices of the same shard do not
  // wait for them; a line of this device waits until they are there.
  std::call_once(files->folders, [&] {
    // The thread that runs this may have found the record made by another one, in which case it
    // never built the path.
    if (folder.empty())
      folder = platform::ProgramFolder().string() + "/" + main_.Diretorio() + serial + "/";
    MakeFolders(folder);
  });
  return files;
}

const std::string& QuorvelTunnelLogs::Banner() {
  std::call_once(banner_made_, [&] { banner_ = common::BannerLine(); });
  return banner_;
}

void QuorvelTunnelLogs::Write(DeviceFile& file, common::TLogLevel setting, common::TLogLevel level,
                              std::string_view text) {
  const auto submit = [&](std::string_view body) {
    // One reading of the clock serves both the stamp and the writer, so a line submitted around
    // midnight carries the same date in both.
    const platform::DateParts now = common::LocalPartsOf(clock_.Now());
    // Each thread reuses its buffer to avoid an allocation per line.
    thread_local std::string line;
    line.clear();
    common::AppendLineStamp(line, now);
    line += body;
    line += "\r\n";
    writer_.Submit(file.target, now, line);
    // A very long line would otherwise keep its memory for as long as the thread lives.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  };
  // Once per file and run, before its first line, even when that line is filtered out.
  std::call_once(file.banner, [&] {
    submit(kDivisor);
    submit(Banner());
    submit(kDivisor);
  });
  if (common::LevelPasses(setting, level)) submit(text);
}

void QuorvelTunnelLogs::OpenDevice(const std::string& serial) { Files(serial); }

void QuorvelTunnelLogs::Device(const std::string& serial, std::string_view text) {
  // Both levels are debug, so the main log's level does not filter traffic lines; Procedure uses
  // that level instead.
  if (DeviceFiles* files = Files(serial))
    Write(files->equipamento, common::TLogLevel::stDebug, common::TLogLevel::stDebug, text);
}

void QuorvelTunnelLogs::Procedure(const std::string& serial, LineLevel level,
                                  std::string_view text) {
  if (DeviceFiles* files = Files(serial))
    Write(files->procedure, main_.LogLevel(), ToLogLevel(level), text);
}

// Applies the same test as Procedure, so a caller can skip building a text that would be dropped.
bool QuorvelTunnelLogs::Passes(LineLevel level) const {
  return common::LevelPasses(main_.LogLevel(), ToLogLevel(level));
}

std::size_t QuorvelTunnelLogs::DeviceCount() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    // Shards are locked one at a time, so the total is not a snapshot while devices are being
    // added.
    std::shared_lock lock(shard.mutex);
    count += shard.devices.size();
  }
  return count;
}

}  // namespace quorvel::tunnel
