#pragma once
// Window mode shows the screen log lines on the terminal as well as on the console page.
#include <functional>
#include <ostream>
#include <string>

namespace quorvel::platform {

// A line callback that writes each line to `out` (standard output by default), one whole line
// at a time even when several threads log at once.
std::function<void(const std::string& line)> TerminalEcho(std::ostream* out = nullptr);

}  // namespace quorvel::platform
