/*
 * Joins into one string the contents of the files in a folder whose names start with a prefix, in
 * no particular order; a missing folder gives an empty string.
 */
#include "devicedb/tests/apoio_testes.h"

#include <fstream>
#include <sstream>

namespace quorvel::devicedb::testes {

std::string LerLogs(const std::filesystem::path& pasta, const std::string& prefixo) {
  std::string tudo;
  std::error_code ec;
  if (!std::filesystem::exists(pasta, ec)) return tudo;
  for (const auto& entrada : std::filesystem::directory_iterator(pasta, ec)) {
    if (entrada.path().filename().string().rfind(prefixo, 0) != 0) continue;
    std::ifstream in(entrada.path());
    std::stringstream s;
    s << in.rdbuf();
    tudo += s.str();
  }
  return tudo;
}

}  // namespace quorvel::devicedb::testes
