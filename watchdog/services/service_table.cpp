/*
 * Pairs program files with systemd units, from a fixed list and from the settings, and finds a
 * unit by its program file. Both sources give rows of one type, so the table can be built from
 * either or from the two joined. The constructor and the lookup both pass the key through
 * LowerCase, and a match depends on both doing so.
 */
#include "watchdog/services/service_table.h"

#include <cctype>

namespace quorvel::watchdog {

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  // tolower takes an int that must fit an unsigned char, so a negative char has to be converted
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::vector<ServiceRow> OwnServiceRows() {
  return {
      {"corvane", "corvane.service"},  // device database server
      {"pellith", "pellith.service"},  // device history server
      {"gastrow", "gastrow.service"},  // tunnel server
      {"stavrik", "stavrik.service"},  // terminal-keyboard server
      {"mistrel", "mistrel.service"},  // process server
  };
}

const std::vector<std::string>& OutsideServiceNames() {
  static const std::vector<std::string> names = {"DBClient",    "AVLVelmira",    "CanVelmira",
                                                 "RfidVelmira", "SerialVelmira", "MifareVelmira",
                                                 "APCVelmira"};
  return names;
}

std::vector<ServiceRow> ReadOutsideServices(const platform::IniFile& ini) {
  constexpr std::string_view kSection = "OutsideServices";
  std::vector<ServiceRow> rows;
  for (const std::string& name : OutsideServiceNames()) {
    std::string program = ini.ReadString(kSection, name + "Program", "");
    if (program.empty()) continue;
    std::string unit = ini.ReadString(kSection, name + "Unit", "");
    if (unit.empty()) unit = program;
    rows.push_back({std::move(program), std::move(unit)});
  }
  return rows;
}

TabelaServicosMonitorados::TabelaServicosMonitorados(const std::vector<ServiceRow>& rows) {
  // Assignment rather than insertion: of two rows whose program files differ only in case, the
  // later one sets the unit.
  for (const ServiceRow& row : rows) rows_[LowerCase(row.program_file)] = TNomeService{row.unit};
}

std::string TabelaServicosMonitorados::ServicoDoExecutavel(std::string_view program_file) const {
  const auto it = rows_.find(LowerCase(program_file));
  return it == rows_.end() ? std::string() : it->second.unit;
}

}  // namespace quorvel::watchdog
