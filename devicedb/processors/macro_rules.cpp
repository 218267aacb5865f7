/*
 * Decides which driver-terminal macros are stored, reads their field values, and fills the command
 * and sector records handed on to other code. The functions keep no state: the caller passes in
 * the cached packet number, times and vehicle record, and must update its own cache afterwards. A
 * live macro is meant to pass the packet-number verdict before the time comparison. The command
 * builders share one base that copies the vehicle's data, and each then sets the fields its
 * command type needs.
 */
#include "devicedb/processors/macro_rules.h"
#include "devicedb/processors/processor_text.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvel::devicedb {

namespace {

// Rounds down for negative times too: -1 ms gives -((1 + 999) / 1000) = -1, while plain division
// would give 0 and merge the seconds on both sides of zero.
int64_t WholeSeconds(platform::TDateTime time) {
  const int64_t ms = time.TotalMilliseconds();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace

// A repeat of the cached number is out of order: with 7 cached, 8 passes and 7 does not.
bool MacroPacketInSequence(int32_t cached, int32_t received) {
  return received == cached + 1 || received == 0 || received == 999 ||
         (received == 1 && cached == 255);
}

// The order of the tests matters. A download macro passes before the cache is looked at, and a
// cached 999 or an owed download refuses even a number that would be in sequence. With 12 cached
// and nothing owed, 13 is Accepted and 15 is OutOfSequence.
MacroVerdict AcceptMacro(bool tipo_baixa, int32_t cached, bool download_pending, int32_t received) {
  if (tipo_baixa) return MacroVerdict::Accepted;
  if (cached == 999 || download_pending) return MacroVerdict::Refused;
  return MacroPacketInSequence(cached, received) ? MacroVerdict::Accepted
                                                 : MacroVerdict::OutOfSequence;
}

bool MacroInTimeOrder(platform::TDateTime packet_gmt, platform::TDateTime stored_gmt,
                      int32_t received, int32_t cached, int32_t seq_tabela_dinamica,
                      bool replicated) {
  const int64_t packet = WholeSeconds(packet_gmt);
  const int64_t stored = WholeSeconds(stored_gmt);
  // Within the same second only a different packet number counts as newer, so a resend 800 ms
  // later in that second is rejected. A dynamic-table sequence of 1 or more, or a replicated
  // macro, passes whatever its time.
  return packet > stored || (packet == stored && received != cached) || seq_tabela_dinamica >= 1 ||
         replicated;
}

int32_t NextMacroSequence(int32_t current, std::string_view stored_session,
                          std::string_view session) {
  if (Trim(stored_session) == Trim(session)) return current;
  const int32_t next = current + 1;
  // The lower bound repairs a negative stored counter: -5 would become -4, so it restarts at 1.
  return next > 90 || next < 1 ? 1 : next;
}

bool ValidKeyboardSerial(std::string_view serial) {
  // The length is tested first, so serial[0] is read only when eight characters exist. Lower-case
  // letters fail.
  if (serial.size() != 8 || (serial[0] != 'C' && serial[0] != 'K')) return false;
  for (std::size_t i = 1; i < serial.size(); ++i)
    if (serial[i] < '0' || serial[i] > '9') return false;
  return true;
}

std::string IdentifierLetter(std::string_view flag) {
  const std::string upper = Upper(Trim(flag));
  if (upper == "INI") return "I";
  if (upper == "FIM") return "F";
  return "N";
}

int32_t StatusNumber(std::string_view text) {
  const std::string trimmed = Trim(text);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The whole text must be consumed, so "12a", an empty text and an overflowing number all give 0,
  // which callers cannot tell from a real "0".
  if (error != std::errc() || end != trimmed.data() + trimmed.size()) return 0;
  return value;
}

// Sets at most one member. The type name is not trimmed, so one with a trailing space matches no
// branch and leaves all three empty.
TypedFieldValue TypedValueOf(std::string_view tipo_dado, std::string_view valor) {
  TypedFieldValue typed;
  const std::string type = Upper(tipo_dado);
  if (type == "STRING") {
    typed.text = std::string(valor);
  } else if (type == "INTEGER") {
    const std::string trimmed = Trim(valor);
    int32_t value = 0;
    const auto [end, error] =
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size())
      throw std::invalid_argument(fmt::format("'{}' não é um inteiro válido", valor));
    typed.integer = value;
  } else if (type == "DECIMAL") {
    // Terminals send either separator.
    std::string trimmed = Trim(valor);
    // Grouped numbers do not survive this: "1.234,5" becomes "1.234.5", where strtod stops at the
    // second point and the value is rejected.
    for (char& c : trimmed)
      if (c == ',') c = '.';
    char* end = nullptr;
    // strtod sets errno only on failure, so an old ERANGE left here would reject a good number.
    errno = 0;
    const double value = trimmed.empty() ? 0 : std::strtod(trimmed.c_str(), &end);
    // The empty test must come first because end is still null then. strtod also reads "inf" and
    // "nan", which the finite test turns away.
    if (trimmed.empty() || end != trimmed.c_str() + trimmed.size() || errno == ERANGE ||
        !std::isfinite(value))
      throw std::invalid_argument(
          fmt::format("'{}' não é um valor de ponto flutuante válido", valor));
    typed.decimal = value;
  }
  return typed;
}

TEnvioComandos VehicleCommand(const TVeiculoBaixaHistorico& vehicle, const std::string& tunel_origem,
                              const std::string& tipo_comando, const std::string& descricao) {
  TEnvioComandos command;
  command.CodigoDispositivo = vehicle.CodigoDispositivo;
  command.CodigoVeiculo = vehicle.CodigoVeiculo;
  command.TunelOrigem = tunel_origem;
  command.CodigoTipoDispositivo = vehicle.CodigoTipoDispositivo;
  command.CodigoGrupoCRC = vehicle.CodigoGrupoCgVeiculo;
  command.CRC = vehicle.CgVeiculoCrc;
  command.TipoComando = tipo_comando;
  command.Descricao = descricao;
  return command;
}

TEnvioComandos MacroDownloadCommand(const TVeiculoBaixaHistorico& vehicle,
                                    const std::string& numero_serie_avl,
                                    const MacroOrigin& origin) {
  TEnvioComandos command =
      VehicleCommand(vehicle, origin.tunel_origem, "MC2", "Inserir Comando Macro");
  command.IdentificadorTecnologia = origin.tecnologia;
  command.IdentificadorDispositivo = origin.dispositivo;
  // VersaoFW carries the terminal's serial in this command, not a firmware version as in
  // PendingDownloadCommand.
  command.VersaoFW = origin.numero_serie_mobile;
  command.NumeroSerie = numero_serie_avl;
  command.Ultima_DataHora = vehicle.DataHoraBaixaHistorico;
  command.UltimoSerial = 0;
  return command;
}

TEnvioComandos PendingDownloadCommand(const TVeiculoBaixaHistorico& vehicle,
                                      const std::string& descricao, const std::string& tunel_origem,
                                      const std::string& tecnologia,
                                      const std::string& dispositivo) {
  TEnvioComandos command = VehicleCommand(vehicle, tunel_origem, "MC2", descricao);
  command.IdentificadorTecnologia = tecnologia;
  command.IdentificadorDispositivo = dispositivo;
  command.VersaoFW = vehicle.VersaoFW;
  command.VersaoHW = vehicle.VersaoHW;
  command.VersaoFW_Key = vehicle.Versao_FW_KEY;
  // The serial and versions come from the vehicle record here, whereas MacroDownloadCommand takes
  // its serial from the caller.
  command.NumeroSerie = vehicle.NumeroSerie;
  command.Ultima_DataHora = vehicle.DataHoraBaixaHistorico;
  command.UltimoSerial = 0;
  return command;
}

std::optional<TEnvioComandos> TerminalCgCommand(const TVeiculoBaixaHistorico& vehicle,
                                                const std::string& identificador_dispositivo,
                                                int32_t reported_crc) {
  const int32_t expected =
      identificador_dispositivo == "10" ? vehicle.CgVeiculoCrc : vehicle.CgVeiculoCrc_Mobile;
  if (reported_crc == expected) return std::nullopt;
  TEnvioComandos command = VehicleCommand(vehicle, "00", "ECG", "Macros 2 - EnvioCG");
  // Replaces the keyboard CRC set by VehicleCommand, which would be the wrong one for a device
  // other than "10".
  command.CRC = expected;
  command.IdentificadorTecnologia = "10";
  command.IdentificadorDispositivo = identificador_dispositivo;
  // Here VersaoFW carries the configuration group's code as text.
  command.VersaoFW = std::to_string(vehicle.CodigoGrupoCgVeiculo);
  command.NumeroSerie = vehicle.NumeroSerie;
  command.UltimoSerial = vehicle.IDPacote;
  return command;
}

TSetor SectorOf(const SectorReport& report) {
  TSetor sector;
  sector.Veiculo.Get().Codigo = report.codigo_veiculo;
  sector.Veiculo.Get().Identificador = report.identificador_veiculo;
  // Only the type changes, not the scale: -23550000 stays -23550000.0, still in micro-degrees.
  sector.Veiculo.Get().Latitude = static_cast<double>(report.latitude);
  sector.Veiculo.Get().Longitude = static_cast<double>(report.longitude);
  sector.Veiculo.Get().DataHora = report.data_hora;
  sector.Veiculo.Get().NumeroSerie = report.numero_serie;
  sector.Controle = report.controle;
  sector.Status.Get().Codigo = report.status;
  if (!report.descricao.empty()) sector.Descricao = report.descricao;
  if (!report.tipo.empty()) sector.Tipo = report.tipo;
  return sector;
}

const char* TunnelLabel(std::string_view tunel_origem) {
  // The match is exact, and the returned literal lives for the whole program, so callers must not
  // free it.
  return tunel_origem == "11" ? "MOBI" : "AVL";
}

}  // namespace quorvel::devicedb
