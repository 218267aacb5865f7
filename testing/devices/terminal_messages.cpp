/*
 * Encodes terminal logins and forms as byte strings that start with '[' and a type byte. Numbers
 * go out big-endian, and text is either padded to a fixed width or preceded by its length in one
 * byte. The layout has no field names, so the order of the appends is the format. Form positions
 * pass through TerminalCoordinate, which changes both unit and sign.
 */
#include "testing/devices/terminal_messages.h"

#include <cmath>
#include <ctime>

namespace quorvel::testing {
namespace {

void Be(std::string& out, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
// The length is a single byte, so text must stay within 255 bytes.
void Counted(std::string& out, const std::string& text) {
  out += static_cast<char>(text.size());
  out += text;
}
void Identifier(std::string& out, const std::vector<uint8_t>& id) {
  out += static_cast<char>(id.size());
  for (uint8_t b : id) out += static_cast<char>(b);
}
// Cuts longer text and fills shorter text with spaces, so the fields after it keep their offsets.
std::string Padded(const std::string& text, std::size_t n) {
  std::string out = text.substr(0, n);
  out.resize(n, ' ');
  return out;
}

}  // namespace

TerminalDate TerminalDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // gmtime_r counts months from 0 and years from 1900, hence the two additions.
  return {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int32_t TerminalCoordinate(int32_t micro_degrees) {
  // One degree is 600000 units against 1000000 micro-degrees, which gives the factor 0.6. The
  // minus turns south and west positive: -23550000 becomes 14130000.
  return static_cast<int32_t>(std::llround(-static_cast<double>(micro_degrees) * 0.6));
}

std::string TerminalLoginMessage(const TerminalLogin& login) {
  std::string m = "[\x9A";
  m += Padded(login.firmware, 7);
  m += Padded(login.serial, 8);
  // The zone is sent as a signed byte in two's complement: -3 goes out as FD.
  m += static_cast<char>(static_cast<uint8_t>(login.fuso));
  Be(m, static_cast<uint16_t>(login.tree_version), 2);
  m += Padded(login.switches, 5);
  m += Padded(login.bluetooth, 6);
  // The part above is 31 bytes long; the calibration adds 10, making 41.
  if (login.calibration) {
    Be(m, login.km_cal, 4);
    Be(m, login.pulses, 4);
    Be(m, login.factor, 2);
  }
  return m;
}

std::string TerminalFormMessage(const TerminalForm& form) {
  std::string m = "[\x21";
  // Stays zero in a form message; TerminalDownloadRecord overwrites these two bytes with the
  // record's length.
  m += std::string(2, '\0');
  m += static_cast<char>(form.packet);
  Be(m, static_cast<uint32_t>(TerminalCoordinate(form.latitude)), 4);
  Be(m, static_cast<uint32_t>(TerminalCoordinate(form.longitude)), 4);
  Be(m, form.odometer, 4);
  Be(m, form.hour_meter, 4);
  const TerminalDate& d = form.date;
  for (int b : {d.day, d.month, d.year % 100, d.hour, d.minute, d.second})
    m += static_cast<char>(b);
  Counted(m, form.mobile_serial);
  // Four bytes here, whereas the login sends its tree version in two.
  Be(m, form.tree_version, 4);
  Be(m, form.crc, 4);
  Counted(m, form.client);
  Counted(m, form.session);
  Identifier(m, form.function);
  Be(m, form.fields.size(), 2);
  for (const TerminalField& f : form.fields) {
    Identifier(m, f.id);
    Counted(m, f.value);
    Identifier(m, f.valid);
    m += static_cast<char>(f.status);
  }
  return m;
}

}  // namespace quorvel::testing
