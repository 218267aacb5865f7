#include "tunnel/device_log_files.h"

#include <fmt/format.h>

#include <fstream>

#include "platform/clock/date_time.h"
#include "tunnel/protocol/login.h"

namespace quorvel::tunnel {
namespace {

bool IsTime(const std::string& hora) {
  if (hora.size() != 6) return false;
  for (char c : hora)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool DeviceLogFiles::LogDispositivo(const std::string& texto, const std::string& serial,
                                    const std::string& hora, const std::string& tipo) {
  if (!IsValidSerial(serial) || !IsTime(hora) || (tipo != "AVL" && tipo != "GPS")) {
    logs_.Main(LineLevel::Error, fmt::format("LogDispositivo: nome recusado [{}] [{}] [{}]",
                                             HexUpper(serial), HexUpper(hora), HexUpper(tipo)));
    return false;
  }
  try {
    const auto today = platform::LocalParts(clock_.Now());
    const auto folder =
        logs_folder_ / tipo / fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day);
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / (serial + "_" + hora + ".log"), std::ios::app | std::ios::binary);
    out << texto << "\n";
    out.flush();
    if (!out) throw std::runtime_error("escrita falhou");
    return true;
  } catch (const std::exception& e) {
    logs_.Main(LineLevel::Error, fmt::format("ERRO CRÍTICO! Erro em (LogDispositivo) = ({}) : {}",
                                             "Exception", e.what()));
    return false;
  }
}

}  // namespace quorvel::tunnel
