#pragma once
// Decisions of the version-2 alarm writer that need no database: whether a packet follows the
// last one stored for its device, the event identifier text, and the odometer conversion.
#include <cstdint>
#include <optional>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"

namespace quorvel::devicedb {

// True when a packet whose first event carries the 16-bit serial `first` may be stored after
// the device's last stored serial `stored` (-1: none stored): the same serial, the next one, or
// 1 after 65535. Any other serial is a gap.
bool PacoteEmSequencia(int32_t stored, int32_t first);

// The event code as stored: decimal with at least two digits (5 -> "05").
std::string EventIdentifier(int32_t event);

// The odometer columns of one event. All empty when the device sent no reading.
struct OdometerColumns {
  std::optional<int64_t> hodometro;  // whole units
  std::optional<int64_t> sobra;      // thousandths left over
  std::optional<int32_t> raw;        // the pulse count as received, when converted
  bool factor_missing = false;       // no calibration factor: stored as 0, to be reported
  bool converted = false;            // computed with the vehicle's calibration
};

// Converts a reading with the vehicle's calibration: a calibrated device reports thousandths
// as they are; otherwise ((reading - accumulated pulses) / factor + last odometer) x 1000; with
// no factor the reading is 0. Throws std::invalid_argument for a reading that is not a number.
OdometerColumns ConvertOdometer(const std::string& reading,
                                const contracts::Tarnwell_Intf::TVeiculoBaixaHistorico& vehicle);

// A whole text as a number; std::invalid_argument otherwise.
int64_t ParseInteger64(const std::string& text);

}  // namespace quorvel::devicedb
