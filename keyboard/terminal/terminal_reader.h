#pragma once
// Reading the driver terminal's messages. Positions count from 1 and take in the start mark '['
// and the type byte. A numeric field past the end of the message is an error, except where a
// message's layout says the field may be missing (those read as 0 or empty text).
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::keyboard {

class TerminalReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TerminalBytes {
 public:
  explicit TerminalBytes(std::string_view bytes) : bytes_(bytes) {}
  size_t Size() const { return bytes_.size(); }
  std::string_view All() const { return bytes_; }

  uint8_t Byte(size_t pos) const;
  // n bytes (1 to 4) big-endian; 4 bytes are a signed 32-bit value.
  int64_t Integer(size_t pos, int n) const;
  // The same, 0 when the field lies past the end.
  int64_t IntegerOr0(size_t pos, int n) const;
  // Micro-degrees of a coordinate field (always south and west).
  int32_t Coordinate(size_t pos) const;
  std::string Text(size_t pos, size_t n) const;
  // The rest from `pos` (empty past the end).
  std::string_view From(size_t pos) const;

  // Moving fields: each reads at `cursor` and moves it past the field.
  std::string CountedText(size_t& cursor) const;
  std::string IdentifierList(size_t& cursor) const;

 private:
  std::string_view bytes_;
};

// Micro-degrees from the terminal's unit (1/10000 of an arc minute), negated, halves to even.
int32_t CoordenadaMicrograus(int64_t terminal);

// The terminal's date bytes as GMT: a year below 100 is 2000 + year; 100 or more is 1900 + year
// and 1024 weeks later. nullopt for bytes that do not form a date and time.
std::optional<platform::TDateTime> DataHoraTerminal(int day, int month, int year, int hour,
                                                    int minute, int second);
// "EncodeDate(Ano[..], Mes[..], Dia[..]) + EncodeTime(Hora[..], ...)" for the fallback line.
std::string TextoConversao(int day, int month, int year, int hour, int minute, int second);
platform::TDateTime AddHours(platform::TDateTime value, double hours);

// Latin-1 bytes to the UTF-8 text of the records, with each '*' as 'A' when asked.
std::string TextOfBytes(std::string_view bytes, bool star_to_a = false);

// The time zone of a serial number at a point and GMT moment (hours).
using FusoFunction = std::function<int(const std::string& serial, int64_t latitude,
                                       int64_t longitude, platform::TDateTime gmt, int origem)>;

// What the readers need besides the bytes.
struct ReaderContext {
  std::string serial;
  platform::TDateTime now;  // the server's local time
  FusoFunction fuso;
  std::function<void(const std::string&)> log;  // fallback and step lines
  std::function<void(const std::string&)> debug;  // the readers' step lines; none: not logged
};

// The macro header of types 32, 33 and 34. Returns false when its date lies outside the window
// (the "Data inválida" line is logged); `cursor` is left after the header.
bool LerCabecalhoMacros(const ReaderContext& context, const TerminalBytes& message,
                        contracts::Mobile_Intf::TMobile& header, size_t& cursor);

struct StatusHeader {
  int crc_tabelas = 0;
  int status = 0;
};
// The status header of type 26.
StatusHeader LerCabecalhoStatus(const ReaderContext& context, const TerminalBytes& message,
                                contracts::Mobile_Intf::TMobile& header);

// The form (33) and query (34) bodies that follow the macro header.
void LerFormulario(const TerminalBytes& message, size_t cursor,
                   contracts::Mobile_Intf::TMobile& mobile);
void LerConsulta(const TerminalBytes& message, size_t cursor,
                 contracts::Mobile_Intf::TMobile& mobile);

// One field of the field tree at `cursor`, with every subfield at every depth; the cursor is
// left after the whole field. Depth is bounded.
void LerCampo(const TerminalBytes& message, size_t& cursor,
              contracts::Tarnwell_Intf::TMacros_Campos& campo, int depth = 0);

// The recorded macro functions of type 113.
void LerFuncoesMacro(const ReaderContext& context, const TerminalBytes& message,
                     contracts::Tarnwell_Intf::ListaFuncoes& funcoes);

// The "280" answer: function blocks of type byte, size S and S further bytes.
void LerBlocosBaixaMacros(const ReaderContext& context, std::string_view joined,
                          contracts::Tarnwell_Intf::ListaFuncoes& funcoes);
// The "359" answer: records of type byte, length L and L bytes, each a macro header and the
// form data of message type 33. A record refused for its date is skipped.
void LerRegistrosBaixaMacros(const ReaderContext& context, std::string_view joined,
                             contracts::Mobile_Intf::ListaMobile& lista);

// The "291" answer: records of type byte (163 to 175), length L and L bytes. A record holds
// day, month, year, hour, minute, second (GMT, year 0: the server's time), the tree version
// (4 bytes), the function (identifier list), latitude and longitude, TempoSLA (4 bytes),
// Codigo_Setor and Matricula (counted texts), a pair count byte and per pair the field
// (identifier list) and its value (counted text, '*' as 'A'). IDPacote is 999 but 0 for the
// last record. A record of another type is left out with a line on the context's log.
void LerRegistrosCB(const ReaderContext& context, std::string_view joined,
                    contracts::Mobile_Intf::ListaMobile& lista);

// Terminal login (154).
contracts::Tarnwell_Intf::TLoginTeclado LerLoginTeclado(
    const TerminalBytes& message, const std::function<void(const char*)>& campo = {});

// Named location (64, 94); nullopt with the refusal when latitude or longitude is 0.
struct NamedLocation {
  contracts::Tarnwell_Intf::TLocalizacaoAVLS ponto;
  std::string descricao;
  std::string codigo_cliente;
};
NamedLocation LerLocalizacao(const ReaderContext& context, const TerminalBytes& message);

// The compact position read from byte `pos`.
void LerPosicaoCompacta(const ReaderContext& context, const TerminalBytes& message, size_t pos,
                        contracts::Tarnwell_Intf::TLocalizacaoAVLS& ponto);

// "Acumular": the data of a packet (without "[", 0x08 and two more bytes) and "3 de 10".
std::string DadosAcumular(std::string_view message);
struct PacketNumber {
  int atual = 0;
  int total = 0;
};
PacketNumber LerInformacao(std::string_view informacao);

}  // namespace quorvel::keyboard
