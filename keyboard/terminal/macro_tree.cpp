/*
 * Builds the command that answers a terminal's request for its macro tree. ComandoArvoreMacros
 * drives the steps: MontarComandos fills the record from the vehicle and the first parameter row
 * and adds the lines of all rows as text, then ProximoBloco supplies and counts the data block.
 * Only after that are the binary parts joined and turned into text for the record.
 */
#include "keyboard/terminal/macro_tree.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {

namespace {

// "hh:nn[:ss]" as a time of day; 0 when it does not read.
platform::TDateTime TimeOfDay(const std::string& text) {
  // Seconds are optional: "01:30" converts two numbers, leaves s at 0 and gives 5400 / 86400 =
  // 0.0625 of a day.
  int h = 0, m = 0, s = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &s) < 2) return {};
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return {};
  return platform::TDateTime((h * 3600 + m * 60 + s) / 86400.0);
}

}  // namespace

// A missing row set and a missing value both read as an empty string, so callers need no null test
// of their own.
std::string TProcessarMacrosDataSet::Field(size_t row, const char* name) const {
  if (!comando_) return {};
  return comando_->Value(row, name).value_or(std::string());
}

std::unique_ptr<TProcessarMacrosDataSet::Command> TProcessarMacrosDataSet::MontarComandos() const {
  Log(fmt::format("Montar Comandos - qryMacroComando.RecordCount = {}",
                  comando_ ? comando_->RecordCount() : 0));
  auto command = std::make_unique<Command>();
  command->CodigoDispositivo = vehicle_.CodigoDispositivo;
  command->CodigoAVL = vehicle_.CodigoDispositivo;
  command->Descricao = Field(0, "DESCRICAO");
  command->Parametros = ParametrosEnvioComandoMacro();
  command->IdentificadorDispositivo = "10";
  command->IdentificadorTecnologia = "10";
  command->IdentificadorComando = Field(0, "IDENTIFICADOR");
  // The byte 0, then the extra byte (0 for the tree request).
  command->InformacaoAdicional = std::string(2, '\0');
  command->DataHoraTimeOut = TimeOfDay(Field(0, "TIMEOUT_RECONEXAO"));
  command->NumeroSerie = vehicle_.NumeroSerie;
  command->Status = "P";
  command->RespostaComando = "EMC";
  command->TunelOrigem = command->IdentificadorDispositivo;
  return command;
}

std::string TProcessarMacrosDataSet::ParametrosEnvioComandoMacro() const {
  const size_t rows = comando_ ? comando_->RecordCount() : 0;
  Log("ParametrosEnvioComandoMacro - Total Enviado = 0");
  Log(fmt::format("ParametrosEnvioComandoMacro - qryMacroComando.RecordCount = {}", rows));
  // The number of rows is announced first, followed by five lines for each row in row order.
  std::string text = "TempoTimeout=00:00\r" + fmt::format("TotalParametros={}\r", rows);
  for (size_t row = 0; row < rows; ++row) {
    // Stays 0 when TAMANHOBYTES is empty or does not begin with a number.
    int64_t tamanho = 0;
    const std::string bytes = Field(row, "TAMANHOBYTES");
    std::sscanf(bytes.c_str(), "%ld", &tamanho);
    Log(fmt::format("while - TipoCampo = {} - ValorFixo = {}", Field(row, "TIPO_CAMPO"),
                    Field(row, "VALORFIXO")));
    text += fmt::format("ESCALA={}\rARREDONDAMENTO={}\rTAMANHOBYTES={}\rTIPO_CAMPO={}\rVALOR={}\r",
                        Field(row, "ESCALA"), Field(row, "ARREDONDAMENTO"), tamanho,
                        Field(row, "TIPO_CAMPO"), Field(row, "VALORFIXO"));
  }
  return text;
}

// Besides returning the block, this raises the count that Blocos reports.
std::string TProcessarMacrosDataSet::ProximoBloco() {
  ++blocos_;
  return std::string(1, '\x12');
}

std::unique_ptr<TProcessarMacrosDataSet::Command> ComandoArvoreMacros(
    const ClientDataSet* comando, const MacroVehicle& vehicle, const std::string& tunel_origem,
    TProcessarMacrosDataSet::LogFunction log) {
  TProcessarMacrosDataSet data(comando, vehicle, std::move(log));
  auto command = data.MontarComandos();
  // Has to come before data.Blocos() is read below, or the count sent would be 0 instead of 1.
  const std::string blocks = data.ProximoBloco();
  // Joined as raw bytes: the two zero bytes from MontarComandos, the count 1 as a word, the block
  // 0x12 and two closing zero bytes. The conversion to text comes afterwards, over the whole
  // sequence.
  const std::string bytes =
      command->InformacaoAdicional + InteiroParaWord(data.Blocos()) + blocks + std::string(2, '\0');
  // The record carries the bytes one character per byte.
  command->InformacaoAdicional = common::BytesToText(bytes);
  command->Resultado = tunel_origem;
  return command;
}

}  // namespace quorvel::keyboard
