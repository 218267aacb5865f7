#pragma once
// Routines every program uses at start-up and in its main window.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log/build_version.h"
#include "common/log/log_level.h"
#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {

// Sleeps for the given time (the programs' pause in their loops).
void Aguarde(uint16_t milissegundos, platform::Clock& clock = platform::RealClock());

// "T" or "F".
std::string BooleanToStr(bool value);

// There is no development environment to detect on this platform.
bool AmbienteDesenvolvimentoAtivo();

// "[ActiveMQ] a.b.c", with ".d" only when the build number is not zero.
std::string GetBuildInfo();
std::string GetBuildInfo(const BuildVersion& version);

// Equal ignoring case; letters of the Latin blocks fold with their capitals.
bool StringsIguais(std::string_view a, std::string_view b);

// "stError" and "stWarning" (any case) name their levels; any other text gives stDebug.
TLogLevel LeitorNivelLog(std::string_view texto);

// The shared switch file next to the program file.
std::string getCaminhoConfigServers();

// "dd/mm/yyyy hh:nn:ss"
std::string DateTimeToStrSec(platform::TDateTime value);

TLogLevel IfThenLevel(bool condicao, TLogLevel verdadeiro, TLogLevel falso);

struct PosicaoTela {
  int top = 0;
  int left = 0;
  friend bool operator==(const PosicaoTela&, const PosicaoTela&) = default;
};

// Where a window goes when placed at the stored top and left: both -1 leave it where it is;
// otherwise each value, or 0 when it is 0 or negative.
PosicaoTela PosicionarTela(PosicaoTela atual, int top, int left);

}  // namespace quorvel::common
