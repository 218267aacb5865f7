#pragma once
// The rules' debug lines: a line the log filters out is neither formatted nor handed over.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/config/common_functions.h"
#include "common/log/log_line.h"
#include "common/log/quorvel_logger.h"
#include "platform/clock/date_time.h"

namespace quorvel::processes {

inline bool KeepsDebug(const common::TQuorvelLogger& log) {
  return common::LevelPasses(log.LogLevel(), common::TLogLevel::stDebug);
}

template <typename... Args>
void LogDebug(common::TQuorvelLogger& log, fmt::format_string<Args...> formato, Args&&... args) {
  if (KeepsDebug(log)) log.Adicionar(fmt::format(formato, std::forward<Args>(args)...));
}

// Opens a procedure whose name is only built when its line is written; the indentation it
// gives the lines inside counts either way.
template <typename... Args>
void AbrirProcedimento(common::TQuorvelLogger& log, fmt::format_string<Args...> formato,
                       Args&&... args) {
  log.InicioProcedimento(KeepsDebug(log) ? fmt::format(formato, std::forward<Args>(args)...)
                                         : std::string());
}

// A time as DateTimeToStrSec writes it, worked out only when its line is formatted.
struct SecText {
  platform::TDateTime valor;
};

}  // namespace quorvel::processes

template <>
struct fmt::formatter<quorvel::processes::SecText> : fmt::formatter<std::string_view> {
  auto format(const quorvel::processes::SecText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvel::common::DateTimeToStrSec(t.valor),
                                                    ctx);
  }
};
