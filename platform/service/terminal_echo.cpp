/*
 * Returns a callback whose copies share one mutex, so their lines never mix; the target stream
 * must outlive all of them.
 */
#include "platform/service/terminal_echo.h"

#include <iostream>
#include <memory>
#include <mutex>

namespace quorvel::platform {

std::function<void(const std::string&)> TerminalEcho(std::ostream* out) {
  auto mutex = std::make_shared<std::mutex>();
  std::ostream* target = out != nullptr ? out : &std::cout;
  return [mutex, target](const std::string& line) {
    std::lock_guard lock(*mutex);
    *target << line << '\n' << std::flush;
  };
}

}  // namespace quorvel::platform
