/*
 * Small stateless helpers that turn settings, versions and dates into text or back, pause the
 * caller and place a window. They hold nothing between calls; what varies comes from the
 * arguments, the clock or the program's own path and version.
 */
#include "common/config/common_functions.h"

#include <fmt/format.h>

#include "platform/process/program_path.h"

namespace quorvel::common {

// The 16-bit argument caps one pause at 65535 ms, a little over a minute.
void Aguarde(uint16_t milissegundos, platform::Clock& clock) {
  clock.SleepFor(platform::Milliseconds(milissegundos));
}

std::string BooleanToStr(bool value) { return value ? "T" : "F"; }

bool AmbienteDesenvolvimentoAtivo() { return false; }

std::string GetBuildInfo() { return GetBuildInfo(ProgramBuildVersion()); }

std::string GetBuildInfo(const BuildVersion& v) {
  std::string text = fmt::format("[ActiveMQ] {}.{}.{}", v.major, v.minor, v.release);
  if (v.build != 0) text += fmt::format(".{}", v.build);
  return text;
}

TLogLevel LeitorNivelLog(std::string_view texto) {
  if (StringsIguais(texto, "stError")) return TLogLevel::stError;
  if (StringsIguais(texto, "stWarning")) return TLogLevel::stWarning;
  return TLogLevel::stDebug;
}

std::string getCaminhoConfigServers() {
  return (platform::ProgramFolder() / "ConfigQuorvelServers.dat").string();
}

std::string DateTimeToStrSec(platform::TDateTime value) {
  const platform::DateParts p = value.ToParts();
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

TLogLevel IfThenLevel(bool condicao, TLogLevel verdadeiro, TLogLevel falso) {
  return condicao ? verdadeiro : falso;
}

PosicaoTela PosicionarTela(PosicaoTela atual, int top, int left) {
  // Only the pair -1, -1 means "not stored"; a single -1 counts as negative, so top -1 with left
  // 40 gives {0, 40}.
  if (top == -1 && left == -1) return atual;
  return {top > 0 ? top : 0, left > 0 ? left : 0};
}

}  // namespace quorvel::common
