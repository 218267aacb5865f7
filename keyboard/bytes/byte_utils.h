#pragma once
// Device byte strings and the small conversions the keyboard commands are built from. A byte
// string is a std::string whose chars are the bytes 0..255; hexadecimal texts use upper case.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/log/log_level.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::keyboard {

// A value that does not fit the bytes it must be written in, or a text that does not read as
// what it must be. The builders turn it into their marker or into a refused command.
class ByteConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each byte as two hexadecimal digits ("AB" gives "4142").
std::string StringParaHexa(std::string_view bytes);
// Two digits per byte from the left; an odd last digit is dropped; a pair that is not
// hexadecimal throws ByteConversionError.
std::string HexaParaString(std::string_view hexa);

// Exactly n bytes, big-endian. A negative value or one of 256^n and above throws: a field
// always keeps its width.
std::string InteiroParaBytes(int64_t valor, int n);
inline std::string InteiroParaByte(int64_t valor) { return InteiroParaBytes(valor, 1); }
inline std::string InteiroParaWord(int64_t valor) { return InteiroParaBytes(valor, 2); }
inline std::string InteiroParaLongWord(int64_t valor) { return InteiroParaBytes(valor, 4); }
// Whether `valor` fits n bytes.
bool CabeEmBytes(int64_t valor, int n);

// One byte from a decimal text; the empty text gives 0xFF; anything else that is not a decimal
// integer from 0 to 255 throws.
std::string TextoParaByte(std::string_view texto);
// Two bytes from a decimal text; a text that is not an integer gives the empty text; an integer
// outside 0..65535 throws.
std::string TextoParaWord(std::string_view texto);

// Big-endian; empty or longer than the type throws.
int32_t BytesParaInteiro(std::string_view bytes);
int64_t BytesParaInt64(std::string_view bytes);

// Packed decimal of exactly `tamanho` bytes: "(" and ")" are removed, two digits per byte, an
// odd last digit paired with 0xF, and every byte after the digits 0xFF. A non-digit, or more
// digits than the bytes hold, throws.
std::string StringParaBCD(std::string_view digitos, int tamanho);

std::string NivelLogParaTexto(common::TLogLevel nivel);

// Minutes to a date-time span (days) and back.
double MinutosParaData(double minutos);
double DataParaMinutos(double span);

// Devices with the week-number rollover defect report dates 1024 weeks early: a date after the
// origin moves 7168 days back and 100 years on; 0 and earlier stay.
platform::TDateTime CorrigirWeekNumberRollover(platform::TDateTime data_hora);

// Name of a message kind for the log lines; empty for an unknown code.
std::string NomeTipoMensagem(int codigo);

// Logs `erro` as a critical error under the name of the procedure the calling thread is in (the
// one that called it with `do_chamador`, when there is one); "desconhecido" when it is in none.
void AdicionarErroCriticoProcedimento(common::TQuorvelLogger& logger, const std::exception* erro,
                                      bool do_chamador = false);

// The text without leading and trailing blanks and control characters.
std::string Trim(std::string_view text);
// A whole decimal number, blanks around it and a leading '+' allowed.
bool ParseInteger(std::string_view text, int64_t& value);

}  // namespace quorvel::keyboard
