/*
 * Keeps one line buffer per thread, so callers need no lock; a buffer grown past 64 KiB is
 * replaced once its line is logged.
 */
#include "common/broker/formatted_log.h"

namespace quorvel::common {

fmt::memory_buffer& FormattedLogBuffer() {
  thread_local fmt::memory_buffer linha;
  return linha;
}

void SubmitFormattedLog(TQuorvelLogger& log, bool mostrar_tela, TLogLevel nivel) {
  fmt::memory_buffer& linha = FormattedLogBuffer();
  log.Adicionar(std::string_view(linha.data(), linha.size()), mostrar_tela, nivel);
  if (linha.capacity() > 64 * 1024) linha = fmt::memory_buffer();
}

}  // namespace quorvel::common
