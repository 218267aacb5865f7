/*
 * Converts device byte strings to and from integers, hexadecimal, decimal text and packed decimal,
 * with a few helpers for dates, log names and trimming. The integer writers, including those that
 * take text, end in InteiroParaBytes, which asks CabeEmBytes before it writes, so a field is
 * either exactly its width or refused. Both integer readers share BytesBigEndian. Conversions
 * report bad input by throwing ByteConversionError, while the two text parsers return false and
 * leave the decision to their caller. No state is kept between calls.
 */
#include "keyboard/bytes/byte_utils.h"

#include <vector>

#include "common/log/quorvel_logger.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

namespace quorvel::keyboard {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Accepts both cases although the output side writes upper case only; -1 marks a character that is
// no hexadecimal digit, which HexaParaString tests for.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A whole decimal integer (optional sign), or nothing.
bool ReadInteger(std::string_view text, int64_t& value) {
  // Blanks are not removed here, unlike in ParseInteger, so " 5" is refused.
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Reaching the end rejects trailing characters such as "12a"; the error code covers overflow and
  // a lone "+".
  return ec == std::errc() && ptr == end;
}

template <class T>
T BytesBigEndian(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > sizeof(T))
    throw ByteConversionError(
        fmt::format("'${}' não é um valor inteiro válido", StringParaHexa(bytes)));
  // Collecting in 64 unsigned bits keeps the shifts well defined. Bytes 01 02 give 1, then 1 * 256
  // + 2 = 258. As int32_t, a single FF gives 255 but four FF give -1.
  uint64_t value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  // With every byte of the type given, the top bit is the sign (two's complement).
  return static_cast<T>(value);
}

}  // namespace

std::string StringParaHexa(std::string_view bytes) {
  std::string hexa;
  hexa.reserve(bytes.size() * 2);
  // The loop variable must be unsigned: where char is signed, a byte from 0x80 up would give a
  // negative index into kHexDigits.
  for (unsigned char b : bytes) {
    hexa += kHexDigits[b >> 4];
    hexa += kHexDigits[b & 0x0F];
  }
  return hexa;
}

std::string HexaParaString(std::string_view hexa) {
  std::string bytes;
  bytes.reserve(hexa.size() / 2);
  for (size_t i = 0; i + 1 < hexa.size(); i += 2) {
    const int high = HexValue(hexa[i]);
    const int low = HexValue(hexa[i + 1]);
    if (high < 0 || low < 0)
      throw ByteConversionError(
          fmt::format("'{}' não é um valor hexadecimal válido", hexa.substr(i, 2)));
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

bool CabeEmBytes(int64_t valor, int n) {
  if (valor < 0 || n <= 0) return false;
  // Every non-negative int64_t fits eight bytes, and returning here also avoids a shift by 64
  // bits, which is undefined. Below that, n = 1 gives the limit 256: 255 fits, 256 does not.
  if (n >= 8) return true;
  return static_cast<uint64_t>(valor) < (uint64_t{1} << (8 * n));
}

std::string InteiroParaBytes(int64_t valor, int n) {
  // This also refuses n of 0 or less, so the cast to size_t below cannot turn a negative n into a
  // huge length.
  if (!CabeEmBytes(valor, n))
    throw ByteConversionError(fmt::format("{} não cabe em {} byte(s)", valor, n));
  std::string bytes(static_cast<size_t>(n), '\0');
  auto v = static_cast<uint64_t>(valor);
  // Filled from the last byte back, lowest eight bits first: 258 in two bytes puts 02 at index 1,
  // then 01 at index 0.
  for (int i = n - 1; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return bytes;
}

std::string TextoParaByte(std::string_view texto) {
  if (texto.empty()) return std::string(1, '\xFF');
  int64_t value = 0;
  if (!ReadInteger(texto, value))
    throw ByteConversionError(fmt::format("'{}' não é um valor inteiro válido", texto));
  return InteiroParaByte(value);
}

std::string TextoParaWord(std::string_view texto) {
  int64_t value = 0;
  if (!ReadInteger(texto, value)) return {};
  return InteiroParaWord(value);
}

int32_t BytesParaInteiro(std::string_view bytes) { return BytesBigEndian<int32_t>(bytes); }

int64_t BytesParaInt64(std::string_view bytes) { return BytesBigEndian<int64_t>(bytes); }

std::string StringParaBCD(std::string_view digitos, int tamanho) {
  std::string digits;
  for (char c : digitos) {
    if (c == '(' || c == ')') continue;
    if (c < '0' || c > '9')
      throw ByteConversionError(fmt::format("'{}' não é um dígito decimal", c));
    digits += c;
  }
  // Rounded up so that an odd last digit gets its own byte: "123" needs two bytes, and with
  // tamanho 3 the result is 12 3F FF.
  const size_t made = (digits.size() + 1) / 2;
  // The negative test comes first because the cast would make a negative tamanho look large
  // enough.
  if (tamanho < 0 || made > static_cast<size_t>(tamanho))
    throw ByteConversionError(
        fmt::format("{} dígitos não cabem em {} byte(s)", digits.size(), tamanho));
  std::string bytes(static_cast<size_t>(tamanho), '\xFF');
  for (size_t i = 0; i < made; ++i) {
    const int high = digits[2 * i] - '0';
    const int low = 2 * i + 1 < digits.size() ? digits[2 * i + 1] - '0' : 0x0F;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string NivelLogParaTexto(common::TLogLevel nivel) {
  switch (nivel) {
    case common::TLogLevel::stWarning:
      return "stWarning";
    case common::TLogLevel::stError:
      return "stError";
    default:
      return "stDebug";
  }
}

double MinutosParaData(double minutos) { return minutos / 1440.0; }

double DataParaMinutos(double span) { return span * 1440.0; }

platform::TDateTime CorrigirWeekNumberRollover(platform::TDateTime data_hora) {
  if (data_hora.Value() <= 0) return data_hora;
  const platform::TDateTime moved(data_hora.Value() - 7168.0);
  platform::DateParts parts = moved.ToParts();
  // The year is changed on the calendar parts, not by adding days, so month, day and time of day
  // stay as they were after the move back. Only 29 February can then fail: 29 February 2000 would
  // become a day that 2100 lacks, and ends as 28 February 2100.
  parts.year += 100;
  platform::TDateTime result;
  if (!platform::TDateTime::TryFromParts(parts, result)) {
    parts.day = 28;  // 29 February of a year that is no longer a leap year
    result = platform::TDateTime::FromParts(parts);
  }
  return result;
}

void AdicionarErroCriticoProcedimento(common::TQuorvelLogger& logger, const std::exception* erro,
                                      bool do_chamador) {
  const std::vector<std::string> procs = common::TQuorvelLogger::ListaProcs();
  std::string onde = "desconhecido";
  // The caller is the entry before the last; with a single entry on the list, that one is used
  // even when do_chamador is set.
  if (!procs.empty()) onde = do_chamador && procs.size() >= 2 ? procs[procs.size() - 2] : procs.back();
  logger.AdicionarErroCritico(erro, onde, false);
}

std::string NomeTipoMensagem(int codigo) {
  static const char* const kNames[] = {"Desconhecido",
                                       "Macro",
                                       "Histórico",
                                       "Telemetria",
                                       "RFID",
                                       "Alarme",
                                       "Mifare",
                                       "APC",
                                       "ReceberAlarme",
                                       "Periodico",
                                       "LocalizacaoStatus",
                                       "ProcessarPonto",
                                       "ProcessarPontoAtual",
                                       "ProcessarPontoTeclado",
                                       "ProcessarPontoSeat",
                                       "StatusKBD"};
  // The code is the index into kNames, so the order of the names matters and a new one belongs at
  // the end.
  if (codigo < 0 || codigo >= static_cast<int>(std::size(kNames))) return {};
  return kNames[codigo];
}

// Characters are compared as unsigned, so bytes from 0x80 up, such as those of accented letters,
// are not taken for blanks.
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

// Go by the result, not by value: "12x" returns false but has already put 12 there, while a text
// with no number leaves value untouched.
bool ParseInteger(std::string_view text, int64_t& value) {
  const std::string trimmed = Trim(text);
  // The view points into trimmed, which must therefore live until parsing ends.
  std::string_view t = trimmed;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  const char* end = t.data() + t.size();
  const auto [ptr, ec] = std::from_chars(t.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace quorvel::keyboard
