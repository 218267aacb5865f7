#pragma once
// Which systemd unit runs each program file the watchdog may restart. The programs of this
// system run as units named after them; the services outside it are named in the settings
// file, section [OutsideServices]: "<service>Program" is the program file and "<service>Unit"
// its unit (the program file's name when not given).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini/ini_file.h"

namespace quorvel::watchdog {

struct TNomeService {
  std::string unit;  // the systemd unit
};

struct ServiceRow {
  std::string program_file;
  std::string unit;
};

// The programs of this system and their units.
std::vector<ServiceRow> OwnServiceRows();
// The outside services' rows named in the settings file; a service with no program file is
// left out.
std::vector<ServiceRow> ReadOutsideServices(const platform::IniFile& ini);
// The outside services the settings may name, by the name the rows' keys start with.
const std::vector<std::string>& OutsideServiceNames();

class TabelaServicosMonitorados {
 public:
  explicit TabelaServicosMonitorados(const std::vector<ServiceRow>& rows);

  // The unit of a program file (letter case aside); empty when the file is not in the table.
  std::string ServicoDoExecutavel(std::string_view program_file) const;

 private:
  std::map<std::string, TNomeService> rows_;  // by the lower-case program file
};

std::string LowerCase(std::string_view text);

}  // namespace quorvel::watchdog
