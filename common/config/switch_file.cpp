/*
 * Looks a switch up in the ini file and compares it exactly, so "t" or "True" counts as off.
 */
#include "common/config/switch_file.h"

#include "common/config/common_functions.h"

namespace quorvel::common {

SwitchFile::SwitchFile() : SwitchFile(getCaminhoConfigServers()) {}

SwitchFile::SwitchFile(std::filesystem::path file) : ini_(std::move(file)) {}

bool SwitchFile::Habilitado(std::string_view chave) {
  return ini_.ReadOrCreate("HABILITADO", chave, "F") == "T";
}

}  // namespace quorvel::common
