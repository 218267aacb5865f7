/*
 * Decides which rows of the device lists are kept, by connection, ignition or serial number,
 * working on the rows alone without asking the database.
 */
#include "firmware/core/catalog.h"

#include <charconv>

namespace quorvel::firmware {

long long SerialNumber(std::string_view serial) {
  for (std::size_t i = 0; i < serial.size(); ++i) {
    std::string_view tail = serial.substr(i);
    long long value = 0;
    const char* begin = tail.data();
    if (!tail.empty() && (tail[0] == '+' || tail[0] == '-')) {
      if (tail[0] == '+') ++begin;
    }
    // The tail must be used up to its end, so "AVL12X" gives 0. from_chars takes a minus but no
    // plus, hence the skip above.
    const auto [ptr, ec] = std::from_chars(begin, tail.data() + tail.size(), value);
    if (ec == std::errc() && ptr == tail.data() + tail.size()) return value;
  }
  return 0;
}

bool SerialInRange(std::string_view serial, long long low, long long high) {
  const long long n = SerialNumber(serial);
  // With low 100 and high 200, serial 100 is out while 101 and 200 are in.
  return n > 0 && n > low && n <= high;
}

bool RowPassesFilter(const std::string& filter, const UnitRow& row) {
  if (filter == "AVLS CONECTADOS") return row.conectado == "T";
  if (filter == "AVLS DESCONECTADOS") return row.conectado == "F";
  if (filter == "VEÍCULOS IGNIÇÃO LIGADA") return row.status_ignicao == "L";
  if (filter == "VEÍCULOS IGNIÇÃO DESLIGADA") return row.status_ignicao == "D";
  return true;
}

std::optional<std::vector<InstalledRow>> KeyboardRangeRule(const std::vector<InstalledRow>& rows,
                                                           long long low, long long high) {
  std::vector<InstalledRow> kept;
  bool decided = false;
  for (const auto& row : rows) {
    // Only the first keyboard decides; later ones are kept whatever their serial.
    if (!decided && row.identificador == "10") {
      if (!SerialInRange(row.numero_serie, low, high)) return std::nullopt;
      decided = true;
    }
    kept.push_back(row);
  }
  if (!decided) return std::nullopt;
  return kept;
}

}  // namespace quorvel::firmware
