/*
 * Computes its results from the arguments alone and keeps no state, so the calls can come in any
 * order. Odometer text goes through the strict integer parser, is turned into thousandths, and is
 * then split into whole units and a remainder; bad text leaves as an exception.
 */
#include "devicedb/writers/alarm_packets.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvel::devicedb {

bool PacoteEmSequencia(int32_t stored, int32_t first) {
  // Without this, -1 followed by 0 would be a step of 1 and pass as the next serial.
  if (stored < 0) return false;
  if (stored == 65535 && first == 1) return true;
  // Unsigned subtraction turns a step backwards into a huge number: 12 then 11 gives 4294967295, a
  // gap.
  const uint32_t step = static_cast<uint32_t>(first) - static_cast<uint32_t>(stored);
  return step <= 1;
}

std::string EventIdentifier(int32_t event) { return fmt::format("{:02d}", event); }

int64_t ParseInteger64(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars does not accept a leading plus sign.
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last)
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return value;
}

OdometerColumns ConvertOdometer(const std::string& reading,
                                const contracts::Tarnwell_Intf::TVeiculoBaixaHistorico& vehicle) {
  OdometerColumns columns;
  if (reading.empty()) return columns;
  const int64_t value = ParseInteger64(reading);
  int64_t thousandths = 0;
  if (vehicle.Calibracao_HodometroCalibrado == "T") {
    thousandths = value;
  } else {
    // Checked before the cast below, which would otherwise change the value.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
      throw std::invalid_argument("'" + reading + "' is not a valid 32-bit pulse count");
    columns.raw = static_cast<int32_t>(value);
    if (vehicle.Calibracao_FatorCalibragem > 0) {
      const double units =
          (static_cast<double>(value - vehicle.Calibracao_PulsosAcumulados) /
               vehicle.Calibracao_FatorCalibragem +
           vehicle.Calibracao_Hodometro) *
          1000.0;
      // With reading 1250, 1000 accumulated pulses, factor 100 and odometer 20: (2.5 + 20) x 1000
      // = 22500, stored as 22 and 500.
      thousandths = static_cast<int64_t>(std::trunc(units));
      columns.converted = true;
    } else {
      columns.factor_missing = true;
    }
  }
  columns.hodometro = thousandths / 1000;
  columns.sobra = thousandths % 1000;
  return columns;
}

}  // namespace quorvel::devicedb
