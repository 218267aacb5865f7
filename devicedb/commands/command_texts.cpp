/*
 * Builds and reads the texts a device command carries. The text builders append key=value lines to
 * a LineText, whose joining mode decides where the carriage returns go, so each builder fixes only
 * its keys, their order and its mode. Counts are written before the rows they count, because the
 * rows themselves carry no index. The rest turns date-times into text, a time-out text into a
 * fraction of a day, and UTF-8 text into code points and hexadecimal digits.
 */
#include "devicedb/commands/command_texts.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quorvel::devicedb {

namespace {

constexpr char kCR = '\r';

// Writes one parameter as five lines in a fixed order, with VALORFIXO under the key VALOR. Only a
// NULL size differs between the modes: "TAMANHOBYTES=0" as an integer, "TAMANHOBYTES=" as text.
void AddParameterLines(LineText& text, const DefinitionParameter& p, bool size_as_integer) {
  text.Add("ESCALA", p.ESCALA);
  text.Add("ARREDONDAMENTO", p.ARREDONDAMENTO);
  if (size_as_integer) {
    text.Add("TAMANHOBYTES", int64_t{p.TAMANHOBYTES.value_or(0)});
  } else {
    text.Add("TAMANHOBYTES", p.TAMANHOBYTES ? std::to_string(*p.TAMANHOBYTES) : std::string());
  }
  text.Add("TIPO_CAMPO", p.TIPO_CAMPO);
  text.Add("VALOR", p.VALORFIXO);
}

std::string FixedTimeOutText(LineText::Joining joining,
                             const std::vector<DefinitionParameter>& parameters) {
  LineText text(joining);
  text.Add("TempoTimeout", std::string("00:00"));
  text.Add("TotalParametros", static_cast<int64_t>(parameters.size()));
  for (const auto& p : parameters) AddParameterLines(text, p, true);
  return text.Text();
}

// Reads exactly `digits` decimal digits at pos, so signs, blanks and short numbers throw. pos
// moves past them only on success; with a max of 23, "23" passes and "24" throws.
int ParseNumber(const std::string& text, std::size_t& pos, std::size_t digits, int max) {
  if (pos + digits > text.size()) throw std::invalid_argument("time-out text: " + text);
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') throw std::invalid_argument("time-out text: " + text);
    value = value * 10 + (c - '0');
  }
  if (value > max) throw std::invalid_argument("time-out text: " + text);
  pos += digits;
  return value;
}

}  // namespace

// Adding A=1 and then B=2 gives "A=1\rB=2" when joined and "A=1\rB=2\r" when terminated. Testing
// for empty text finds the first line, since a written line holds at least its '='.
void LineText::Add(const std::string& key, const std::string& value) {
  if (joining_ == Joining::kJoined && !text_.empty()) text_ += kCR;
  text_ += key;
  text_ += '=';
  text_ += value;
  if (joining_ == Joining::kTerminated) text_ += kCR;
}

std::string DefinitionTextA(const std::optional<std::string>& timeout,
                            const std::vector<DefinitionParameter>& parameters) {
  LineText text(LineText::Joining::kJoined);
  // Only a missing time-out becomes "23:59"; one that is present but empty is written as
  // "TimeOut=".
  text.Add("TimeOut", timeout.value_or("23:59"));
  text.Add("TotalParametros", static_cast<int64_t>(parameters.size()));
  for (const auto& p : parameters) AddParameterLines(text, p, false);
  return text.Text();
}

std::string DefinitionTextB(const std::vector<DefinitionParameter>& parameters) {
  return FixedTimeOutText(LineText::Joining::kJoined, parameters);
}

std::string DefinitionTextC(const std::vector<DefinitionParameter>& parameters) {
  return FixedTimeOutText(LineText::Joining::kTerminated, parameters);
}

std::string FieldListText(const std::vector<FieldItem>& items) {
  LineText text(LineText::Joining::kTerminated);
  text.Add("Tamanho", static_cast<int64_t>(items.size()));
  for (const auto& item : items) {
    text.Add("IDENTIFICACAO", item.IDENTIFICACAO);
    text.Add("TIPO_CAMPO", item.TIPO_CAMPO);
    text.Add("ESCALA", item.ESCALA);
    text.Add("ARREDONDAMENTO", item.ARREDONDAMENTO);
    text.Add("TAMANHOBYTES", int64_t{item.TAMANHOBYTES});
    text.Add("VALORFIXO", item.VALORFIXO);
  }
  return text.Text();
}

// Both sections use the same keys, so only the counts and the order tell them apart. One event
// alarm X and no further ones give "TotalAlarmes=1", "EVENTO=X", "TotalAlarmes=0".
std::string AlarmPatternText(const std::vector<std::string>& event_alarms,
                             const std::vector<std::string>& further_alarms) {
  if (event_alarms.empty() && further_alarms.empty()) return {};
  LineText text(LineText::Joining::kTerminated);
  text.Add("TotalAlarmes", static_cast<int64_t>(event_alarms.size()));
  for (const auto& id : event_alarms) text.Add("EVENTO", id);
  text.Add("TotalAlarmes", static_cast<int64_t>(further_alarms.size()));
  for (const auto& id : further_alarms) text.Add("EVENTO", id);
  return text.Text();
}

std::string FormatDateTimeSeconds(platform::TDateTime value) {
  const auto p = value.ToParts();
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

std::string FormatDefaultDateTime(platform::TDateTime value) {
  const auto p = value.ToParts();
  std::string text = fmt::format("{:02}/{:02}/{:04}", p.day, p.month, p.year);
  // Milliseconds count too: half a second past midnight still gets " 00:00:00" appended.
  if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.millisecond != 0)
    text += fmt::format(" {:02}:{:02}:{:02}", p.hour, p.minute, p.second);
  return text;
}

platform::TDateTime ParseTimeOfDay(const std::string& text) {
  std::size_t pos = 0;
  const int hours = ParseNumber(text, pos, 2, 23);
  if (pos >= text.size() || text[pos] != ':') throw std::invalid_argument("time-out text: " + text);
  ++pos;
  const int minutes = ParseNumber(text, pos, 2, 59);
  int seconds = 0;
  if (pos < text.size()) {
    if (text[pos] != ':') throw std::invalid_argument("time-out text: " + text);
    ++pos;
    seconds = ParseNumber(text, pos, 2, 59);
  }
  // Rejects anything after the seconds. For an accepted text such as "01:30" the result is 5400 /
  // 86400 = 0.0625.
  if (pos != text.size()) throw std::invalid_argument("time-out text: " + text);
  return platform::TDateTime((hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0);
}

std::vector<uint32_t> CodePoints(const std::string& text, std::size_t limit) {
  std::vector<uint32_t> points;
  for (std::size_t i = 0; i < text.size() && points.size() < limit;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    uint32_t point = c;
    // The lead byte gives the sequence length and its own payload bits. Bytes C3 A9 start with 3,
    // and the next step makes (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xF0) length = 4, point = c & 0x07;
    else if (c >= 0xE0) length = 3, point = c & 0x0F;
    else if (c >= 0xC0) length = 2, point = c & 0x1F;
    // A sequence cut off by the end of the text is not read past it; its lead byte becomes a point
    // of its own.
    if (i + length > text.size()) length = 1, point = c;
    for (std::size_t k = 1; k < length; ++k)
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(point);
    i += length;
  }
  return points;
}

std::string StringParaHexa(const std::string& text, std::size_t characters) {
  std::string out;
  for (uint32_t point : CodePoints(text, characters)) out += fmt::format("{:02X}", point);
  return out;
}

}  // namespace quorvel::devicedb
