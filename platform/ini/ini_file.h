#pragma once
// An ini file with the semantics the programs rely on: case-insensitive sections and keys,
// numeric Booleans, defaults for missing values. Every read sees the file as it is on disk;
// every write is saved at once, under a lock on the file, through a temporary file and a rename,
// so programs that share a file do not lose each other's keys. A missing file reads as empty.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini/ini_document.h"

namespace quorvel::platform {

// The integer an ini value holds, as IniFile::ReadInteger reads it; nullopt when it holds none.
std::optional<int> ParseIniInteger(std::string_view text);

class IniFile {
 public:
  explicit IniFile(std::filesystem::path file);

  const std::filesystem::path& FileName() const { return file_; }

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // Decimal or hexadecimal ("$1F", "0x1F"); a value that is no 32-bit integer gives the default.
  int ReadInteger(std::string_view section, std::string_view key, int default_value) const;
  // Any integer other than 0 is true, 0 is false; a value that is no integer (missing, empty,
  // "True") gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;
  double ReadFloat(std::string_view section, std::string_view key, double default_value) const;

  // Each returns false when the file could not be written.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool WriteInteger(std::string_view section, std::string_view key, int value);
  bool WriteBool(std::string_view section, std::string_view key, bool value);
  bool WriteFloat(std::string_view section, std::string_view key, double value);
  bool EraseSection(std::string_view section);
  bool DeleteKey(std::string_view section, std::string_view key);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // The key names of a section, in file order.
  std::vector<std::string> ReadSection(std::string_view section) const;
  std::vector<std::string> ReadSections() const;

  // Reads the value, first writing `default_value` when the key is missing.
  std::string ReadOrCreate(std::string_view section, std::string_view key,
                           std::string_view default_value);

 private:
  IniDocument Load() const;
  template <typename Edit>
  bool Update(Edit edit);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace quorvel::platform
