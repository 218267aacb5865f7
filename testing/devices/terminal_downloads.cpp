/*
 * Builds the binary answers to a macro download in two stages. TerminalFunctionBlock and
 * TerminalDownloadRecord each encode one item as a string; the joined items then go to
 * TerminalDownloadPackets, which cuts them into numbered packets. Both encoders state the item's
 * length in front of it, so the receiver can walk the joined data even where a packet boundary
 * falls inside an item.
 */
#include "testing/devices/terminal_downloads.h"

#include <algorithm>

namespace quorvel::testing {
namespace {

// Appends the lowest n bytes of value, most significant first; higher bytes are dropped. 300 in 2
// bytes gives 01 2C.
void Be(std::string& out, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::vector<std::string> TerminalDownloadPackets(uint8_t type, const std::string& data) {
  std::vector<std::string> packets;
  std::size_t offset = 0;
  uint8_t index = 0;
  // The test comes last so that empty data still yields one packet. 450 bytes give packets of 200,
  // 200 and 50 with indexes 0, 1 and 2, each stating the total 450; 400 bytes give two, with no
  // empty one after them.
  do {
    const std::size_t n = std::min(kDownloadPacketData, data.size() - offset);
    std::string p = "[";
    p += static_cast<char>(type);
    p += static_cast<char>(index++);
    Be(p, n, 2);
    Be(p, data.size(), 2);
    p += data.substr(offset, n);
    packets.push_back(std::move(p));
    offset += n;
  } while (offset < data.size());
  return packets;
}

std::string TerminalFunctionBlock(const TerminalFunction& f) {
  std::string body;
  body += static_cast<char>(f.packet);
  const TerminalDate& d = f.date;
  for (int b : {d.day, d.month, d.year % 100, d.hour, d.minute, d.second})
    body += static_cast<char>(b);
  Be(body, f.odometer, 4);
  // Longitude goes before latitude here, the reverse of the form message.
  Be(body, static_cast<uint32_t>(TerminalCoordinate(f.longitude)), 4);
  Be(body, static_cast<uint32_t>(TerminalCoordinate(f.latitude)), 4);
  Be(body, f.hour_meter, 3);
  Be(body, f.tree_version, 2);
  std::string key = f.key.substr(0, 9);
  key.resize(9, ' ');
  body += key;
  Be(body, f.function, 2);
  body += static_cast<char>(f.values.size());
  for (const std::string& value : f.values) {
    body += static_cast<char>(value.size());
    body += value;
    body += '\0';  // no subfields
  }
  // The size covers the body alone, not the type byte or the size itself, so the body has to be
  // finished first.
  std::string block = "\x01";
  Be(block, body.size(), 2);
  return block + body;
}

std::string TerminalDownloadRecord(const TerminalForm& form) {
  // Dropping the leading '[' leaves the type byte and the two zero bytes that TerminalFormMessage
  // writes after it. Those two take the length, which excludes these 3 bytes: a record of 103
  // bytes states 100.
  std::string record = TerminalFormMessage(form).substr(1);
  const std::size_t length = record.size() - 3;
  record[1] = static_cast<char>(length >> 8);
  record[2] = static_cast<char>(length & 0xFF);
  return record;
}

std::string HexText(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace quorvel::testing
