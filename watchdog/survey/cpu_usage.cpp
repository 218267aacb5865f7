/*
 * Turns the growing CPU time of a process into a percentage, keeping the previous sample in the
 * caller's counter between calls.
 */
#include "watchdog/survey/cpu_usage.h"

#include <chrono>

namespace quorvel::watchdog {

std::optional<TContadorCpu> CriarContadorCpu(ProcessSource& source, platform::Clock& clock,
                                             int pid) {
  const auto cpu = source.CpuTimeMs(pid);
  if (!cpu) return std::nullopt;
  return TContadorCpu{pid, *cpu, clock.SteadyNow(), 0};
}

float UsoCpu(TContadorCpu& contador, ProcessSource& source, platform::Clock& clock) {
  const auto now = clock.SteadyNow();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - contador.sampled).count();
  // This also keeps the division below away from zero.
  if (elapsed < 250) return contador.last_value;
  const auto cpu = source.CpuTimeMs(contador.pid);
  // The counter stays as it was, last value included.
  if (!cpu) return 0;
  // A total lower than the stored one counts as no use, since the unsigned difference would wrap.
  const uint64_t used = *cpu >= contador.cpu_ms ? *cpu - contador.cpu_ms : 0;
  contador.last_value =
      static_cast<float>(static_cast<double>(used) * 100.0 / static_cast<double>(elapsed));
  contador.cpu_ms = *cpu;
  contador.sampled = now;
  return contador.last_value;
}

}  // namespace quorvel::watchdog
