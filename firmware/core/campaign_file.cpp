/*
 * Turns a campaign's INI text into the CampaignParams a run needs, and holds the table that ties a
 * device kind code to its file name prefix. ReadCampaignFile works in one pass: kind, image name,
 * image bytes, limits, dates and lastly the device lines, each of which becomes a job. The kind is
 * read first because the name check, the telemetry flag and the shape of a device line depend on
 * it. The first value that cannot be used ends the reading with a std::runtime_error, so a caller
 * gets complete parameters or none.
 */
#include "firmware/core/campaign_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log/build_version.h"
#include "platform/clock/date_time.h"
#include "platform/ini/ini_file.h"

namespace quorvel::firmware {

namespace {

// A trailing separator adds no empty piece, and an empty text gives no pieces: "AVL1;" yields one
// field, which ReadCampaignFile refuses as too few.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, separator)) out.push_back(piece);
  return out;
}

int ToInt(const std::string& text, const std::string& what) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    // stoi stops quietly at the first character that does not belong to the number, so the whole
    // text must have been used: "12x" uses 2 of 3 characters and goes on to the throw below. A
    // text without a number, or with one too large for int, ends there too.
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw std::runtime_error(fmt::format("{}: \"{}\" não é um número", what, text));
}

platform::SystemTime ReadTime(const platform::IniFile& ini, const char* key,
                              platform::SystemTime fallback) {
  const std::string text = ini.ReadString("Campaign", key, "");
  if (text.empty()) return fallback;
  platform::DateParts p;
  // All five numbers are needed: 2026-12-17 without a time fills only three and is refused.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &p.year, &p.month, &p.day, &p.hour, &p.minute) != 5)
    throw std::runtime_error(fmt::format("{}: \"{}\" não é uma data (aaaa-mm-dd hh:mm)", key, text));
  platform::TDateTime t;
  if (!platform::TDateTime::TryFromParts(p, t))
    throw std::runtime_error(fmt::format("{}: \"{}\" não é uma data válida", key, text));
  return t.ToSystemTimeFromLocal();
}

}  // namespace

// The empty result doubles as the test for an unknown kind, so an entry added here needs a
// non-empty prefix.
std::string FilePrefix(const std::string& kind_code) {
  static const std::pair<const char*, const char*> kinds[] = {
      {"00", "AVL"}, {"10", "KBD"}, {"12", "CAN"}, {"03", "JIGA"}, {"13", "RFID"},
      {"14", "SER"}, {"31", "MFR"}, {"44", "TRN"},
  };
  for (const auto& [kind, prefix] : kinds)
    if (kind_code == kind) return prefix;
  return {};
}

std::string KindFolder(const std::string& kind_code) {
  if (kind_code == "10") return "TR";
  if (kind_code == "03") return "Jiga";
  return FilePrefix(kind_code);
}

std::string GetBuildInfo() {
  const common::BuildVersion v = common::ProgramBuildVersion();
  std::string text = fmt::format("[ActiveMQ*] {}.{}.{}", v.major, v.minor, v.release);
  if (v.build != 0) text += fmt::format(".{}", v.build);
  return text;
}

bool FileNameFitsKind(const std::filesystem::path& file, const std::string& kind_code) {
  const std::string prefix = FilePrefix(kind_code);
  std::string name = file.filename().string();
  // The length is checked first because resize would pad a shorter name with zero characters
  // instead of cutting it. With kind 10, "kbd_v2.bin" is cut to "kbd" and raised to "KBD"; the
  // prefixes are upper case already, so only the name is converted.
  if (prefix.empty() || name.size() < prefix.size()) return false;
  name.resize(prefix.size());
  // toupper is defined only for unsigned char values and EOF, so a byte above 127 must not reach
  // it as a negative char.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name == prefix;
}

CampaignParams ReadCampaignFile(const std::filesystem::path& file, const platform::Clock& clock) {
  if (!std::filesystem::exists(file))
    throw std::runtime_error(fmt::format("Arquivo de campanha não existe: {}", file.string()));
  platform::IniFile ini(file);
  CampaignParams p;
  p.kind_code = ini.ReadString("Campaign", "Kind", "00");
  if (FilePrefix(p.kind_code).empty())
    throw std::runtime_error(fmt::format("Kind: tipo de dispositivo desconhecido \"{}\"", p.kind_code));
  const std::filesystem::path image_name = ini.ReadString("Campaign", "Image", "");
  if (image_name.empty()) throw std::runtime_error("Image: informe um arquivo válido");
  const auto image = image_name.is_absolute() ? image_name : file.parent_path() / image_name;
  if (!FileNameFitsKind(image, p.kind_code))
    throw std::runtime_error(
        "O nome do arquivo não inicia com a nomenclatura esperada para o tipo selecionado");
  std::ifstream in(image, std::ios::binary);
  if (!in) throw std::runtime_error("O arquivo informado não existe");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  p.image = bytes.str();
  p.long_length = ini.ReadBool("Campaign", "LongLength", true);
  p.region = ini.ReadString("Campaign", "Region", "6");
  // Numbers outside the limits are pulled to the nearest one rather than refused: MaxAttempts=0
  // becomes 1 and 50 becomes 10, while MaxSimultaneous may stay 0.
  p.max_attempts = std::clamp(ini.ReadInteger("Campaign", "MaxAttempts", 2), 1, 10);
  p.max_simultaneous = std::clamp(ini.ReadInteger("Campaign", "MaxSimultaneous", 5), 0, 99);
  p.start = ReadTime(ini, "Start", clock.Now());
  // Start has to be settled first, since the default end is counted from it: 18:00 with no End
  // gives 19:00. An end equal to the start is refused below.
  p.end = ReadTime(ini, "End", p.start + std::chrono::hours(1));
  if (p.end <= p.start) throw std::runtime_error("Data Final deve ser maior que a Data Inicial");
  p.check_ignition = ini.ReadBool("Campaign", "CheckIgnition", true);
  p.telemetry = p.kind_code == "00" && ini.ReadBool("Campaign", "DownloadTelemetry", false);
  for (const std::string& key : ini.ReadSection("Devices")) {
    const auto fields = Split(ini.ReadString("Devices", key, ""), ';');
    if (fields.size() < 2 || fields[0].empty())
      throw std::runtime_error(fmt::format("Devices {}: esperado serial;unidade[;dispositivo]", key));
    const int unit = ToInt(fields[1], "Devices " + key);
    if (p.kind_code == "00") {
      // A tracking unit is its own target, so two fields are enough and a third would be ignored.
      p.jobs.push_back(std::make_shared<TAVL>(unit, fields[0], "00", fields[0]));
    } else {
      if (fields.size() < 3)
        throw std::runtime_error(fmt::format("Devices {}: falta o código do dispositivo", key));
      const int device = ToInt(fields[2], "Devices " + key);
      // The device code goes first and the unit code last, unlike in the line: AVL00002;102;502
      // gives device 502, unit 102 and the text "AVL00002 (502)".
      p.jobs.push_back(std::make_shared<TDispositivo>(
          device, fields[0], p.kind_code, fmt::format("{} ({})", fields[0], device), unit));
    }
  }
  if (p.jobs.empty()) throw std::runtime_error("Informe ao menos um dispositivo");
  return p;
}

}  // namespace quorvel::firmware
