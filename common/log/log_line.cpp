/*
 * Builds the centred banner line that opens a run's log, with the program's version in the middle.
 */
#include "common/log/log_line.h"

#include <algorithm>

#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"

namespace quorvel::common {

std::string BannerLine() {
  const std::string texto =
      " Início do log (" + TQuorvelLogger::LerInformacaoVersao(platform::ProgramFile().string()) + ") ";
  // The width counts characters, not the bytes of the accented letter.
  const auto length = static_cast<int>(std::count_if(texto.begin(), texto.end(), [](char c) {
    // UTF-8 continuation bytes are skipped, so the two bytes of "í" count as one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
  // Rounds up: 30 characters get 5 dashes a side, 40 in all, while 31 also get 5 and make 41.
  const int dashes = (40 - length + 1) / 2;
  const std::string lado(dashes > 0 ? static_cast<std::size_t>(dashes) : 0, '-');
  return lado + texto + lado;
}

}  // namespace quorvel::common
