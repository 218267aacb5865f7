#pragma once
// Lines of the message path: formatted into a buffer of the calling thread, and only when the
// logger's level lets them through, so that a line costs no allocation once the buffer has grown.
#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "common/broker/log_filter.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::common {

// The calling thread's buffer for one line.
fmt::memory_buffer& FormattedLogBuffer();
// Hands the buffer's line to the logger and gives back memory kept for an unusually long line.
void SubmitFormattedLog(TQuorvelLogger& log, bool mostrar_tela, TLogLevel nivel);

template <typename... Args>
void LogFormatted(TQuorvelLogger& log, bool mostrar_tela, TLogLevel nivel,
                  fmt::format_string<Args...> formato, Args&&... args) {
  if (!NivelPassa(log.LogLevel(), nivel)) return;
  fmt::memory_buffer& linha = FormattedLogBuffer();
  linha.clear();
  fmt::format_to(std::back_inserter(linha), formato, std::forward<Args>(args)...);
  SubmitFormattedLog(log, mostrar_tela, nivel);
}

}  // namespace quorvel::common
