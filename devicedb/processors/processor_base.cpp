/*
 * Turns plain values (a packet number, a CRC, firmware reports, a raw odometer reading) into
 * decisions that the caller carries out, with no database access and no state kept between calls.
 * A Download verdict from CheckPacket is the case DownloadCommand builds a request for, while
 * CrcCommand both decides and builds. Such requests leave through SendCommand, which reports
 * whether the builder took them. For the odometer, CalibrationOf feeds ConvertOdometerMetres, and
 * its result goes to OdometerColumnsOf together with the same raw reading.
 */
#include "devicedb/processors/processor_base.h"
#include "devicedb/processors/processor_text.h"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include <cctype>

namespace quorvel::devicedb {

namespace {

// The bounds are tested before the cast and are inclusive: 2147483647 passes, 2147483648 gives no
// value instead of wrapping to a negative one.
std::optional<int32_t> Fit32(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

bool NextPacketNumber(int32_t stored, int32_t received) {
  // After 65535 only 1 is accepted, so 65536 is refused here although it is stored + 1. A repeated
  // number is not a successor either: 41 after 41 gives false.
  if (stored == 65535) return received == 1;
  return received == stored + 1;
}

PacketVerdict CheckPacket(int32_t stored, int32_t first_received, bool tipo_baixa,
                          bool replicated) {
  // With 10 stored, a packet starting at 11 is stored and one starting at 13 asks for a download.
  // The same 13 is stored when tipo_baixa or replicated is set, because either flag bypasses the
  // sequence test.
  if (tipo_baixa || replicated || NextPacketNumber(stored, first_received))
    return PacketVerdict::Store;
  return PacketVerdict::Download;
}

TEnvioComandos DownloadCommand(const TVeiculoBaixaHistorico& vehicle, const std::string& tecnologia,
                               const std::string& identificador_dispositivo,
                               const std::string& tipo_comando, const std::string& descricao) {
  TEnvioComandos command;
  command.CodigoDispositivo = vehicle.CodigoDispositivo;
  command.CodigoVeiculo = vehicle.CodigoVeiculo;
  command.TunelOrigem = "00";
  command.CodigoTipoDispositivo = vehicle.CodigoTipoDispositivo;
  command.CodigoGrupoCRC = vehicle.CodigoGrupoCgVeiculo;
  command.CRC = vehicle.CgVeiculoCrc;
  command.TipoComando = tipo_comando;
  command.Descricao = descricao;
  command.IdentificadorTecnologia = tecnologia;
  command.IdentificadorDispositivo = identificador_dispositivo;
  command.NumeroSerie = vehicle.NumeroSerie;
  // The time and packet number last stored for the vehicle mark the point the download continues
  // from, so the vehicle record must not have been advanced to the new packet yet.
  command.Ultima_DataHora = vehicle.DataHoraBaixaHistorico;
  command.UltimoSerial = vehicle.IDPacote;
  return command;
}

std::optional<TEnvioComandos> CrcCommand(const TVeiculoBaixaHistorico& vehicle,
                                         int32_t reported_crc) {
  if (reported_crc == vehicle.CgVeiculoCrc) return std::nullopt;
  TEnvioComandos command;
  command.CodigoDispositivo = vehicle.CodigoDispositivo;
  command.CodigoVeiculo = vehicle.CodigoVeiculo;
  command.TunelOrigem = "00";
  command.CodigoTipoDispositivo = vehicle.CodigoTipoDispositivo;
  command.CodigoGrupoCRC = vehicle.CodigoGrupoCgVeiculo;
  command.CRC = vehicle.CgVeiculoCrc;
  command.TipoComando = "ECG";
  command.Descricao = "AEV";
  command.IdentificadorDispositivo = vehicle.IdentificadorTipoDispositivo;
  // For this command the firmware version field carries the configuration group's code as text,
  // not a version.
  command.VersaoFW = std::to_string(vehicle.CodigoGrupoCgVeiculo);
  command.NumeroSerie = vehicle.NumeroSerie;
  command.UltimoSerial = vehicle.IDPacote;
  return command;
}

std::vector<int64_t> KeysOfBlock(int64_t last, int32_t count) {
  std::vector<int64_t> keys;
  // Must come before the reserve: a negative count cast to size_t would become a huge size.
  if (count <= 0) return keys;
  keys.reserve(static_cast<std::size_t>(count));
  // The generator returns the highest key of the block, so the keys are counted back from it: last
  // 120 with count 3 gives 118, 119, 120, in ascending order.
  for (int64_t key = last - count + 1; key <= last; ++key) keys.push_back(key);
  return keys;
}

std::vector<FirmwareWrite> PlanFirmwareWrites(const std::vector<FirmwareRow>& table,
                                              const std::vector<FirmwareReport>& reports) {
  // The first row of each serial, by the upper-case text.
  std::map<std::string, int64_t> rows;
  // emplace leaves an existing key alone, so when two rows differ only in case the earlier one in
  // the table keeps the serial.
  for (const FirmwareRow& row : table) rows.emplace(Upper(row.numero_serie), row.codigo);
  std::map<std::string, std::string> inserted;  // upper-case -> the text inserted
  std::vector<FirmwareWrite> writes;
  writes.reserve(reports.size());
  for (const FirmwareReport& report : reports) {
    const std::string key = Upper(report.numero_serie);
    FirmwareWrite write;
    write.report = report;
    if (auto row = rows.find(key); row != rows.end()) {
      write.kind = FirmwareWrite::Kind::UpdateByCode;
      write.codigo = row->second;
    } else if (auto done = inserted.find(key); done != inserted.end()) {
      write.kind = FirmwareWrite::Kind::UpdateBySerial;
      // The update looks the row up by its serial text, so it must use the spelling that was
      // inserted: after an insert of "ab1", a report for "AB1" is rewritten to "ab1". This also
      // means the writes have to be executed in list order, the insert first.
      write.report.numero_serie = done->second;
    } else {
      write.kind = FirmwareWrite::Kind::Insert;
      inserted.emplace(key, report.numero_serie);
    }
    writes.push_back(std::move(write));
  }
  return writes;
}

OdometerCalibration CalibrationOf(const TVeiculoBaixaHistorico& vehicle) {
  return {vehicle.Calibracao_HodometroCalibrado, vehicle.Calibracao_FatorCalibragem,
          vehicle.Calibracao_Hodometro, vehicle.Calibracao_PulsosAcumulados};
}

OdometerValue ConvertOdometerMetres(int64_t raw, const OdometerCalibration& calibration) {
  OdometerValue value;
  if (calibration.hodometro_calibrado == "T") {
    value.metres = raw;
    return value;
  }
  value.keep_raw = true;
  // Pulses since the calibration point are divided by the factor to give km, then the km at that
  // point are added. Raw 5000, accumulated 1000, factor 2000 and odometer 10 give (4000 / 2000 +
  // 10) * 1000 = 12000 metres. A zero or negative factor takes the other branch, which leaves
  // metres at 0.
  if (calibration.fator > 0) {
    const double metres =
        (static_cast<double>(raw - calibration.pulsos_acumulados) / calibration.fator +
         calibration.hodometro) *
        1000.0;
    // Beyond what 64 bits hold the value is useless anyway; it is then out of every column.
    if (std::isfinite(metres) && std::fabs(metres) < 9.0e18)
      value.metres = static_cast<int64_t>(std::trunc(metres));
    else
      value.metres = std::numeric_limits<int64_t>::max();
    value.converted = true;
  } else {
    value.factor_missing = true;
  }
  return value;
}

OdometerColumns32 OdometerColumnsOf(const OdometerValue& value, int64_t raw) {
  OdometerColumns32 columns;
  // Whole kilometres and the remaining metres are kept apart: 12345 becomes 12 and 345. Division
  // truncates towards zero, so -1500 gives -1 and -500.
  columns.hodometro = Fit32(value.metres / 1000);
  columns.sobra = Fit32(value.metres % 1000);
  if (value.keep_raw) {
    columns.bk = Fit32(raw);
    if (!columns.bk) columns.out_of_range = true;
  }
  // A remainder without its kilometres means nothing, so both are dropped together. The int64
  // maximum set for an unusable conversion ends up here as well.
  if (!columns.hodometro) {
    columns.sobra.reset();
    columns.out_of_range = true;
  }
  return columns;
}

DeviceDataProcessor::DeviceDataProcessor(WorkerEnvironment environment, std::string class_name,
                                         ProcessorServices services)
    : TProcessar(std::move(environment), std::move(class_name)), services_(std::move(services)) {}

bool DeviceDataProcessor::SendCommand(const TEnvioComandos& command) {
  // An empty function and a refusal by the builder end the same way: one log line and false.
  // Nothing is queued for another try.
  if (services_.command && services_.command(command)) return true;
  Log().AdicionarFmt(false, common::TLogLevel::stError,
                     "[{}] Comando {} ({}) não solicitado: construtor de comandos parado",
                     command.NumeroSerie, command.TipoComando, command.Descricao);
  return false;
}

void DeviceDataProcessor::LogFailure(const std::exception& e, std::string_view step) {
  const std::string where = fmt::format("{}.{}", ClassName(), step);
  Log().AdicionarErroCritico(e, where, false);
  // The main log is optional; the worker's own log has the entry in either case.
  if (Environment().main_log != nullptr)
    Environment().main_log->AdicionarErroCritico(e, where, false);
}

}  // namespace quorvel::devicedb
