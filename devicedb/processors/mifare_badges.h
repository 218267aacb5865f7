#pragma once
// The driver badge lists of the MiFare readers, without the database: which command a reader
// needs, the parameter text of its badge blocks, and the checksum of a full list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::devicedb {

// The most badges a reader holds.
inline constexpr int kMaxReaderBadges = 1984;

// "257": the full list (followed by "259", its checksum); "258": the changes only.
enum class BadgeCommand { None, Full, Changes };

// `changes`: badge changes after the reader's batch; `reader_batch`: the batch the reader holds;
// `company_batch`: the company's last batch (0 when it has no badge).
BadgeCommand ChooseBadgeCommand(int changes, int64_t reader_batch, int64_t company_batch);

// The badge as 8 upper-case hexadecimal digits, or nothing when it is not a number or needs more
// than 4 bytes.
std::optional<std::string> BadgeHex(const std::string& badge);

// CRC-16/XMODEM over the badges of `badge_text` (groups of 8 hexadecimal digits), each fed as its
// 4 bytes, least significant first. An empty text gives 0.
uint16_t BadgeChecksum(const std::string& badge_text);

struct BadgeRow {
  std::string cracha;
  std::string tipo;  // "I" insert, "R" remove
};

struct BadgeParameters {
  std::string parameters;            // the blocks, one "NAME=value\r" line each
  std::string badge_text;            // the badges sent, 8 hexadecimal digits each
  std::vector<std::string> skipped;  // badges left out because they do not fit a block
  int sent = 0;
};

// The full list: "Tamanho" and one block per badge, $01, $02, ...
BadgeParameters FullListParameters(const std::vector<BadgeRow>& badges);
// The changes: "Tamanho" = changes + 3, the counts of insertions and removals and the batch,
// then the insertions, then the removals, numbered on from $04.
BadgeParameters ChangesParameters(const std::vector<BadgeRow>& changes, int64_t maior_lote);
// The "259" parameters: the checksum and the company's batch.
std::string ChecksumParameters(uint16_t checksum, int64_t company_batch);

// One parameter row of a command definition.
struct CommandParameterRow {
  std::string escala;
  std::string arredondamento;
  int32_t tamanho_bytes = 0;
  std::string tipo_campo;
  std::string valor_fixo;
};
// The definition text of a command: time-out line, parameter count and the rows' lines.
std::string CommandDefinitionText(const std::vector<CommandParameterRow>& rows);

}  // namespace quorvel::devicedb
