// The readers of /proc texts. The first input byte picks the reader, the rest is the text. None
// may throw or read past the text; a program file never keeps a folder, and the numbers read
// are the ones the text holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "watchdog/survey/proc_readings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::watchdog;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (const auto status = ReadProcessStatus(text); status) {
        if (status->threads < 0) std::abort();
        if (text.find("Threads:") == std::string::npos) std::abort();
      }
      break;
    case 1:
      if (ReadCpuTicks(text) && text.find(')') == std::string::npos) std::abort();
      break;
    case 2:
      if (ReadAvailableMemory(text) && text.find("MemAvailable:") == std::string::npos)
        std::abort();
      break;
    default: {
      const std::string program = ProgramFileOfExe(text);
      if (program.find('/') != std::string::npos || program.size() > text.size()) std::abort();
      break;
    }
  }
  return 0;
}
