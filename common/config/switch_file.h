#pragma once
// The shared switch file ("ConfigQuorvelServers.dat", section HABILITADO): one key per optional
// worker; "T" turns it on. A missing key is first written back as "F", so the file lists every
// key of the programs that read it.
#include <filesystem>
#include <string_view>

#include "platform/ini/ini_file.h"

namespace quorvel::common {

class SwitchFile {
 public:
  // The file next to the program file.
  SwitchFile();
  explicit SwitchFile(std::filesystem::path file);

  bool Habilitado(std::string_view chave);

 private:
  platform::IniFile ini_;
};

}  // namespace quorvel::common
