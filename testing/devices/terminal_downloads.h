#pragma once
// What a driver terminal sends back for a macro download: the joined answer data of a "280"
// (recorded macro functions) or a "359" (form records), and the download packets (types 35, 144
// and 208) that carry them, 200 data bytes a packet.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/devices/terminal_messages.h"

namespace quorvel::testing {

inline constexpr std::size_t kDownloadPacketData = 200;

// One packet: '[', the type, its index from 0 (1 byte), its data length (2 bytes), the
// download's total length (2 bytes), then its data. An empty download is one packet without data.
std::vector<std::string> TerminalDownloadPackets(uint8_t type, const std::string& data);

// A recorded macro function of a "280" answer: block type, size, then the function's header and
// its fields (each a value without subfields).
struct TerminalFunction {
  uint8_t packet = 1;
  TerminalDate date;  // a year of 0: no date
  uint32_t odometer = 0;
  int32_t latitude = -23550000, longitude = -46630000;
  uint32_t hour_meter = 0;  // hours
  uint16_t tree_version = 1;
  std::string key = "PK0000001";  // 9 characters
  uint16_t function = 1;
  std::vector<std::string> values;
};
std::string TerminalFunctionBlock(const TerminalFunction& function);

// A form record of a "359" answer: the record type 33, its length, then the form's macro header
// and data as a form message has them after its first 2 bytes.
std::string TerminalDownloadRecord(const TerminalForm& form);

// Each byte as two upper-case hexadecimal digits (what the demo devices print).
std::string HexText(std::string_view bytes);

}  // namespace quorvel::testing
