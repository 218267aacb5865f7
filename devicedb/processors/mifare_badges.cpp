/*
 * Builds the texts that bring a MiFare reader's badge list up to date, working only on the data
 * passed in. ChooseBadgeCommand picks the command; FullListParameters and ChangesParameters write
 * one block per badge and collect the same badges as hexadecimal text. BadgeChecksum reads that
 * text, and ChecksumParameters wraps its result for the reader. CommandDefinitionText stands apart
 * and lists the parameter rows of a command.
 */
#include "devicedb/processors/mifare_badges.h"

#include <charconv>

#include <fmt/format.h>

namespace quorvel::devicedb {

namespace {

void Line(std::string& text, const std::string& line) {
  text += line;
  text += '\r';
}

void Block(std::string& text, int number, const char* tipo, int bytes, const std::string& value) {
  Line(text, fmt::format("IDENTIFICACAO=${:02X}", number));
  Line(text, fmt::format("TIPO_CAMPO={}", tipo));
  Line(text, "ESCALA=01:01");
  Line(text, "ARREDONDAMENTO=T");
  Line(text, fmt::format("TAMANHOBYTES={}", bytes));
  Line(text, fmt::format("VALORFIXO={}", value));
}

// The badges that fit, with their hexadecimal text; the others are named in `out.skipped`.
std::vector<std::pair<const BadgeRow*, std::string>> Fitting(const std::vector<BadgeRow>& rows,
                                                             BadgeParameters& out) {
  // Holds pointers into `rows`, which must stay alive and unchanged while the result is used.
  std::vector<std::pair<const BadgeRow*, std::string>> kept;
  for (const BadgeRow& row : rows) {
    if (auto hex = BadgeHex(row.cracha))
      kept.emplace_back(&row, *hex);
    else
      out.skipped.push_back(row.cracha);
  }
  return kept;
}

}  // namespace

BadgeCommand ChooseBadgeCommand(int changes, int64_t reader_batch, int64_t company_batch) {
  // With reader batch 7 and company batch 9, 0 changes give None, 40 give Changes and 41 give
  // Full. A reader ahead of the company, 9 against 7, gets Full even with 0 changes.
  if (changes == 0 && reader_batch != 0 && (company_batch >= reader_batch || company_batch == 0))
    return BadgeCommand::None;
  if (changes > 40 || reader_batch == 0 || company_batch < reader_batch) return BadgeCommand::Full;
  return BadgeCommand::Changes;
}

std::optional<std::string> BadgeHex(const std::string& badge) {
  uint64_t value = 0;
  const char* first = badge.data();
  const char* last = badge.data() + badge.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars stops at the first non-digit, so "12a" is caught by `ptr`. 255 gives 000000FF;
  // 4294967296 needs a fifth byte and gives nothing.
  if (badge.empty() || ec != std::errc() || ptr != last || value > 0xFFFFFFFFull)
    return std::nullopt;
  return fmt::format("{:08X}", value);
}

uint16_t BadgeChecksum(const std::string& badge_text) {
  uint16_t crc = 0;
  auto feed = [&crc](uint8_t byte) {
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  };
  for (std::size_t i = 0; i + 8 <= badge_text.size(); i += 8) {
    uint32_t value = 0;
    std::from_chars(badge_text.data() + i, badge_text.data() + i + 8, value, 16);
    // The group 000000FF is fed as FF, 00, 00, 00. The result depends on the order of the badges,
    // so `badge_text` must follow the order of the blocks.
    for (int b = 0; b < 4; ++b) feed(static_cast<uint8_t>(value >> (8 * b)));
  }
  return crc;
}

BadgeParameters FullListParameters(const std::vector<BadgeRow>& badges) {
  BadgeParameters out;
  const auto kept = Fitting(badges, out);
  Line(out.parameters, fmt::format("Tamanho={}", kept.size()));
  int number = 0;
  for (const auto& [row, hex] : kept) {
    Block(out.parameters, ++number, "S", 4, row->cracha);
    out.badge_text += hex;
  }
  out.sent = number;
  return out;
}

BadgeParameters ChangesParameters(const std::vector<BadgeRow>& changes, int64_t maior_lote) {
  BadgeParameters out;
  const auto kept = Fitting(changes, out);
  int insertions = 0, removals = 0;
  // With 2 insertions and 1 removal Tamanho is 6: blocks 1 to 3 hold 2, 1 and the batch, the
  // badges take 4 to 6, and `sent` is 3. A tipo other than "R" counts as an insertion.
  for (const auto& entry : kept) (entry.first->tipo == "R" ? removals : insertions)++;
  Line(out.parameters, fmt::format("Tamanho={}", kept.size() + 3));
  Block(out.parameters, 1, "W", 1, std::to_string(insertions));
  Block(out.parameters, 2, "W", 1, std::to_string(removals));
  Block(out.parameters, 3, "W", 2, std::to_string(maior_lote));
  int number = 3;
  for (const bool removal : {false, true})
    for (const auto& [row, hex] : kept) {
      if ((row->tipo == "R") != removal) continue;
      Block(out.parameters, ++number, "S", 4, row->cracha);
      out.badge_text += hex;
    }
  out.sent = number - 3;
  return out;
}

std::string ChecksumParameters(uint16_t checksum, int64_t company_batch) {
  std::string text;
  Line(text, "Tamanho=2");
  Block(text, 1, "W", 2, std::to_string(checksum));
  // The batch has number 3, as in ChangesParameters, so number 2 does not occur; Tamanho counts
  // the two blocks and is not the highest number.
  Block(text, 3, "W", 2, std::to_string(company_batch));
  return text;
}

std::string CommandDefinitionText(const std::vector<CommandParameterRow>& rows) {
  std::string text;
  // Without rows the text stays empty, with not even the time-out line.
  if (rows.empty()) return text;
  Line(text, "TempoTimeout=00:00");
  Line(text, fmt::format("TotalParametros={}", rows.size()));
  for (const CommandParameterRow& row : rows) {
    Line(text, "ESCALA=" + row.escala);
    Line(text, "ARREDONDAMENTO=" + row.arredondamento);
    Line(text, fmt::format("TAMANHOBYTES={}", row.tamanho_bytes));
    Line(text, "TIPO_CAMPO=" + row.tipo_campo);
    Line(text, "VALOR=" + row.valor_fixo);
  }
  return text;
}

}  // namespace quorvel::devicedb
