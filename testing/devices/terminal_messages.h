#pragma once
// Messages of a simulated driver terminal, as the device in front of it relays them (origin code
// kTerminalOrigin). Positions are micro-degrees (south and west are negative); dates are GMT.
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

inline constexpr uint8_t kTerminalOrigin = 10;

struct TerminalDate {
  int day = 1, month = 1, year = 2000, hour = 0, minute = 0, second = 0;
};
// The current GMT time, to the second.
TerminalDate TerminalDateNow();

// Terminal login (type 154): firmware version (7 characters), terminal serial (8), time zone,
// macro tree version, the five switches "T"/"F", the Bluetooth address, and the odometer
// calibration (left out when `calibration` is false: a login of 35 bytes or fewer).
struct TerminalLogin {
  std::string firmware = "KEYG02K";
  std::string serial = "TM000001";
  int fuso = -3;
  int tree_version = 1;
  std::string switches = "TTFFT";  // macro, chat, numeric, asterisk, Bluetooth visible
  std::string bluetooth = std::string("\x00\x1A\x7D\xDA\x71\x13", 6);
  bool calibration = true;
  uint32_t km_cal = 1000, pulses = 2500;
  uint16_t factor = 3;
};
std::string TerminalLoginMessage(const TerminalLogin& login);

// A form (type 33): the macro header and the form data.
struct TerminalField {
  std::vector<uint8_t> id;     // identifier bytes (each written as two digits)
  std::string value;           // Latin-1
  std::vector<uint8_t> valid;  // valid-value identifier bytes
  uint8_t status = 0;
};
struct TerminalForm {
  uint8_t packet = 1;
  int32_t latitude = -23550000, longitude = -46630000;
  uint32_t odometer = 0, hour_meter = 0;
  TerminalDate date;
  std::string mobile_serial = "TM000001";
  uint32_t tree_version = 1, crc = 0;
  std::string client, session;
  std::vector<uint8_t> function;
  std::vector<TerminalField> fields;
};
std::string TerminalFormMessage(const TerminalForm& form);

// A coordinate in the terminal's unit (1/10000 of an arc minute, south and west positive).
int32_t TerminalCoordinate(int32_t micro_degrees);

}  // namespace quorvel::testing
