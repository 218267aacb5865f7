#pragma once
// CPU use of one process between two samples, in percent of one processor.
#include <cstdint>
#include <optional>

#include "platform/clock/clock.h"
#include "watchdog/survey/process_source.h"

namespace quorvel::watchdog {

struct TContadorCpu {
  int pid = 0;
  uint64_t cpu_ms = 0;             // user plus system time at the last sample
  platform::SteadyTime sampled{};  // when the last sample was taken
  float last_value = 0;            // CPU percent of the last sample
};

// The first sample; nothing when the process cannot be read.
std::optional<TContadorCpu> CriarContadorCpu(ProcessSource& source, platform::Clock& clock,
                                             int pid);
// Less than 250 ms after the last sample, the last value; otherwise a new sample and the
// percent of one processor the process used since the last one, which it replaces. 0 when the
// process can no longer be read.
float UsoCpu(TContadorCpu& contador, ProcessSource& source, platform::Clock& clock);

}  // namespace quorvel::watchdog
