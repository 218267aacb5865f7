/*
 * Decodes the binary messages of the keyboard terminals into contract objects. TerminalBytes gives
 * checked access by positions that start at 1, and the readers walk a message with a cursor that
 * the variable-length reads move past what they consumed. Reading beyond the end throws, and the
 * exception goes to the caller except from the status header, which keeps what it has read.
 * Impossible dates are replaced by one made from the server's clock, and GMT becomes local time
 * through the time-zone lookup in ReaderContext.
 */
#include "keyboard/terminal/terminal_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {

namespace Mobile = contracts::Mobile_Intf;
namespace Tarnwell = contracts::Tarnwell_Intf;

namespace {

// Field trees nest as deep as the sender says; a terminal has no use for more than this.
constexpr int kMaxFieldDepth = 32;

std::string Hex(std::string_view bytes) { return StringParaHexa(bytes); }

std::string FormatDateTime(platform::TDateTime value) {
  const platform::DateParts p = value.ToParts();
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

void Log(const ReaderContext& context, const std::string& line) {
  if (context.log) context.log(line);
}

// Without a lookup function the offset is 0 hours, and local time then equals GMT.
int Fuso(const ReaderContext& context, int64_t latitude, int64_t longitude,
         platform::TDateTime gmt, int origem) {
  return context.fuso ? context.fuso(context.serial, latitude, longitude, gmt, origem) : 0;
}

// GMT from the date bytes, or the server's time plus 3 hours with the fallback line.
platform::TDateTime GmtOrFallback(const ReaderContext& context, const std::string& label, int d,
                                  int mo, int y, int h, int mi, int s) {
  if (auto gmt = DataHoraTerminal(d, mo, y, h, mi, s)) return *gmt;
  Log(context, fmt::format("{}.Erro conversão DataHoraGMT - usada data do servidor - {}", label,
                           TextoConversao(d, mo, y, h, mi, s)));
  return AddHours(context.now, 3);
}

int32_t HorimetroMinutes(int64_t value) { return static_cast<int32_t>(value * 60); }

}  // namespace

// Position 0 and positions past the end both throw; Integer, Text and the counted reads rely on
// this one check.
uint8_t TerminalBytes::Byte(size_t pos) const {
  if (pos < 1 || pos > bytes_.size())
    throw TerminalReadError(fmt::format("byte {} além do fim da mensagem ({} bytes)", pos,
                                        bytes_.size()));
  return static_cast<uint8_t>(bytes_[pos - 1]);
}

// The first byte is the highest. Four bytes are taken as signed and shorter fields as unsigned: FF
// FF gives 65535, while FF FF FF FF gives -1.
int64_t TerminalBytes::Integer(size_t pos, int n) const {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | Byte(pos + static_cast<size_t>(i));
  if (n == 4) return static_cast<int32_t>(value);
  return value;
}

// For fields that may be cut off: a single missing byte makes the value 0, not a partial number
// and not an exception.
int64_t TerminalBytes::IntegerOr0(size_t pos, int n) const {
  if (pos < 1 || pos + static_cast<size_t>(n) - 1 > bytes_.size()) return 0;
  return Integer(pos, n);
}

int32_t TerminalBytes::Coordinate(size_t pos) const {
  return CoordenadaMicrograus(Integer(pos, 4));
}

std::string TerminalBytes::Text(size_t pos, size_t n) const {
  // Returns before the check because an empty field at the very end of a message has no last byte
  // to test.
  if (n == 0) return {};
  Byte(pos + n - 1);  // the whole field must be there
  return std::string(bytes_.substr(pos - 1, n));
}

// Past the end this gives an empty view where Text would throw. The view points into the message,
// which has to outlive it.
std::string_view TerminalBytes::From(size_t pos) const {
  if (pos < 1 || pos > bytes_.size()) return {};
  return bytes_.substr(pos - 1);
}

// A length byte and then that many bytes: 03 41 42 43 at position 28 gives ABC and leaves the
// cursor at 32. The cursor moves only after the text was read, so a throw leaves it on the length
// byte.
std::string TerminalBytes::CountedText(size_t& cursor) const {
  const size_t n = Byte(cursor);
  std::string text = Text(cursor + 1, n);
  cursor += 1 + n;
  return text;
}

// A count byte, then one number per byte, written with at least two digits: 02 01 0C gives "0112".
// Without the leading zero, 1 and 12 would run together as 112.
std::string TerminalBytes::IdentifierList(size_t& cursor) const {
  const size_t n = Byte(cursor);
  std::string id;
  for (size_t i = 1; i <= n; ++i) id += fmt::format("{:02}", Byte(cursor + i));
  cursor += 1 + n;
  return id;
}

// Turns ten-thousandths of a minute with reversed sign into millionths of a degree, in 64-bit
// integers so that no floating-point error enters: -600000 gives 1000000, which is one degree.
int32_t CoordenadaMicrograus(int64_t terminal) {
  // -t / 10000 / 60 * 1e6 = -t * 100 / 60 = -t * 5 / 3, halves to the even neighbour.
  const int64_t n = -terminal * 5;
  int64_t q = n / 3;
  int64_t r = n % 3;
  // C++ division cuts towards zero, so a negative remainder is brought into the range 0 to 2 and
  // the quotient lowered to match. For terminal 2, n is -10 and q and r are -3 and -1; they become
  // -4 and 2, and the rounding below gives -3.
  if (r < 0) {
    r += 3;
    --q;
  }
  // r / 3 is never exactly one half, so the nearest neighbour is unambiguous.
  if (r * 2 > 3) ++q;
  return static_cast<int32_t>(q);
}

std::optional<platform::TDateTime> DataHoraTerminal(int day, int month, int year, int hour,
                                                    int minute, int second) {
  platform::DateParts parts;
  parts.day = day;
  parts.month = month;
  parts.year = year < 100 ? 2000 + year : 1900 + year;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  platform::TDateTime value;
  // The time is checked here and the date by TryFromParts; a failure of either gives nullopt and
  // leaves the fallback to the caller.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (!platform::TDateTime::TryFromParts(parts, value)) return std::nullopt;
  // Year bytes from 100 up get 7168 days on top: with byte 105, 1 January is first read as 1
  // January 2005 and ends as 17 August 2024.
  if (year >= 100) value = platform::TDateTime(value.Value() + 7168);
  return value;
}

std::string TextoConversao(int day, int month, int year, int hour, int minute, int second) {
  return fmt::format(
      "EncodeDate(Ano[{}], Mes[{}], Dia[{}]) + EncodeTime(Hora[{}], Minuto[{}], Segundo[{}], 0)",
      year, month, day, hour, minute, second);
}

// The value counts days, so 3 hours add 0.125; negative hours go back in time.
platform::TDateTime AddHours(platform::TDateTime value, double hours) {
  return platform::TDateTime(value.Value() + hours / 24.0);
}

// Stars are exchanged on the raw bytes, before these are converted to text.
std::string TextOfBytes(std::string_view bytes, bool star_to_a) {
  std::string copy(bytes);
  if (star_to_a)
    for (char& c : copy)
      if (c == '*') c = 'A';
  return common::BytesToText(copy);
}

// False means the date lies outside the accepted window; cursor is then not set and the caller has
// to drop the record. On true, cursor stands on the first byte after the header, where the form
// begins.
bool LerCabecalhoMacros(const ReaderContext& context, const TerminalBytes& m, Mobile::TMobile& h,
                        size_t& cursor) {
  h.CabecalhoPacote = m.Byte(2);
  h.IDPacote = m.Byte(5);
  h.Latitude = m.Coordinate(6);
  h.Longitude = m.Coordinate(10);
  // Integer gives four bytes a sign, and the cast restores the unsigned count: FF FF FF FF is read
  // as -1 and becomes 4294967295.
  h.Hodometro = static_cast<uint32_t>(m.Integer(14, 4));
  h.Horimetro = HorimetroMinutes(m.Integer(18, 4));
  const int day_byte = m.Byte(22);
  // The top bit is not part of the day but tells that a 4-byte consumption value ends the header:
  // 0x8F is day 15 with consumption.
  const bool consumo = (day_byte & 0x80) != 0;
  const int d = day_byte & 0x7F, mo = m.Byte(23), y = m.Byte(24), hh = m.Byte(25),
            mi = m.Byte(26), s = m.Byte(27);
  const std::string label = fmt::format("TdmTunelMQ.ProcessarCabecalhoMacros[{}]", context.serial);
  // With year byte 0 the server's time is taken as local time directly, with no GMT value set and
  // no offset added.
  if (y == 0) {
    h.DataHora = context.now;
  } else {
    h.DataHoraGMT = GmtOrFallback(context, label, d, mo, y, hh, mi, s);
    h.DataHora = AddHours(h.DataHoraGMT,
                          Fuso(context, h.Latitude, h.Longitude, h.DataHoraGMT, 1));
  }
  // The local date must lie strictly between 365 days ago and 23 hours, 59 minutes and 59 seconds
  // from now.
  const platform::TDateTime upper(context.now.Value() + (86399.0 / 86400.0));
  const platform::TDateTime lower(context.now.Value() - 365);
  if (!(h.DataHora < upper && h.DataHora > lower)) {
    Log(context, fmt::format("Data inválida [{}] para a macro [Agora ({}) - Antes ({})]",
                             FormatDateTime(h.DataHora), FormatDateTime(upper),
                             FormatDateTime(lower)));
    return false;
  }
  // The fixed part ends at byte 27; from here on positions depend on the lengths read.
  cursor = 28;
  h.NumeroSerieMobile = TextOfBytes(m.CountedText(cursor));
  h.VersaoArvore = std::to_string(m.Integer(cursor, 4));
  cursor += 4;
  h.CRC = static_cast<int32_t>(m.Integer(cursor, 4));
  cursor += 4;
  h.CodigoCliente = TextOfBytes(m.CountedText(cursor));
  h.Sessao = Trim(TextOfBytes(m.CountedText(cursor), true));
  if (consumo) {
    h.Consumo_Absoluto = static_cast<int32_t>(m.Integer(cursor, 4));
    cursor += 4;
  }
  return true;
}

// Unlike the macro header, this one has no date window and reads the consumption without looking
// at the day byte's top bit. A message cut short leaves the fields before the cut filled in and
// the later ones untouched, with the reason in the log.
StatusHeader LerCabecalhoStatus(const ReaderContext& context, const TerminalBytes& m,
                                Mobile::TMobile& h) {
  StatusHeader result;
  const std::string label =
      fmt::format("TTunelDispositivo.ProcessarCabecalhoStatus[{}]", context.serial);
  Log(context, label);
  try {
    h.CabecalhoPacote = m.Byte(2);
    h.NumeroSerieAVL = context.serial;
    h.IDPacote = m.Byte(5);
    h.Latitude = m.Coordinate(6);
    h.Longitude = m.Coordinate(10);
    h.Hodometro = static_cast<uint32_t>(m.Integer(14, 4));
    h.Horimetro = HorimetroMinutes(m.Integer(18, 4));
    // Only the low seven bits of the day and the low four of the month count, so higher bits in
    // these bytes do not spoil the date.
    const int d = m.Byte(22) & 0x7F, mo = m.Byte(23) & 0x0F, y = m.Byte(24), hh = m.Byte(25),
              mi = m.Byte(26), s = m.Byte(27);
    if (y == 0) {
      h.DataHora = context.now;
    } else {
      h.DataHoraGMT = GmtOrFallback(context, label, d, mo, y, hh, mi, s);
      h.DataHora = AddHours(h.DataHoraGMT,
                            Fuso(context, h.Latitude, h.Longitude, h.DataHoraGMT, 15));
    }
    size_t cursor = 28;
    h.NumeroSerieMobile = TextOfBytes(m.CountedText(cursor));
    h.VersaoArvore = std::to_string(m.Integer(cursor, 4));
    cursor += 4;
    h.CRC = static_cast<int32_t>(m.Integer(cursor, 4));
    cursor += 4;
    h.CodigoCliente = TextOfBytes(m.CountedText(cursor));
    h.Sessao = Trim(TextOfBytes(m.CountedText(cursor), true));
    h.Consumo_Absoluto = static_cast<int32_t>(m.Integer(cursor, 4));
    cursor += 4;
    h.IDFuncao = m.IdentifierList(cursor);
    result.crc_tabelas = static_cast<int>(m.Integer(cursor, 2));
    cursor += 2;
    result.status = m.Byte(cursor++);
    h.SeqTabelaDinamica = m.Byte(cursor++);
  } catch (const std::exception& e) {
    Log(context, fmt::format("{}: {}", label, e.what()));
  }
  return result;
}

// Expects the cursor where the macro header left it. Each field is an identifier list, a counted
// value, a second identifier list and a status byte; a count larger than the data ends in the
// exception for reading past the end.
void LerFormulario(const TerminalBytes& m, size_t cursor, Mobile::TMobile& mobile) {
  mobile.IDFuncao = m.IdentifierList(cursor);
  const int64_t count = m.Integer(cursor, 2);
  cursor += 2;
  for (int64_t i = 0; i < count; ++i) {
    Mobile::TMobileCampos& campo = mobile.GetListaCampos().Add();
    campo.IdCampo = m.IdentifierList(cursor);
    campo.ValorCampo = TextOfBytes(m.CountedText(cursor), true);
    campo.IdValorValido = m.IdentifierList(cursor);
    campo.Status = m.Byte(cursor++);
  }
}

// Differs from LerFormulario in that a field identifier precedes the count, stars in the values
// stay as they are and the fields have no status byte.
void LerConsulta(const TerminalBytes& m, size_t cursor, Mobile::TMobile& mobile) {
  mobile.IDFuncao = m.IdentifierList(cursor);
  mobile.IDCampo = m.IdentifierList(cursor);
  const int64_t count = m.Integer(cursor, 2);
  cursor += 2;
  for (int64_t i = 0; i < count; ++i) {
    Mobile::TMobileCampos& campo = mobile.GetListaCampos().Add();
    campo.IdCampo = m.IdentifierList(cursor);
    campo.ValorCampo = TextOfBytes(m.CountedText(cursor));
    campo.IdValorValido = m.IdentifierList(cursor);
  }
}

namespace {

// The step lines of the function-block readers: "<prefix> - <step>", when the context logs them.
class Passos {
 public:
  Passos(const ReaderContext& context, std::string prefix)
      : debug_(context.debug), prefix_(std::move(prefix)) {}
  void operator()(std::string_view step) const {
    if (debug_) debug_(prefix_ + " - " + std::string(step));
  }

 private:
  // Held by reference, so a Passos must not outlive the context it was made from.
  const std::function<void(const std::string&)>& debug_;
  std::string prefix_;
};

// Reads a field and then, depth first, the fields nested in it. The whole recursion shares one
// cursor, so each field starts where the previous one ended. A null passo turns the step lines
// off.
void LerCampoArvore(const TerminalBytes& m, size_t& cursor, Tarnwell::TMacros_Campos& campo,
                    int depth, const Passos* passo) {
  // A field directly in a block has depth 0 and each nesting adds 1. The message decides the
  // nesting, so this limit is what bounds the recursion.
  if (depth > kMaxFieldDepth)
    throw TerminalReadError(fmt::format("árvore de campos com mais de {} níveis", kMaxFieldDepth));
  auto log = [&](std::string_view step) {
    if (passo) (*passo)(step);
  };
  // Only looks at the length byte; CountedText reads it again and moves past it. Testing passo
  // here also saves the formatting when no steps are logged.
  if (passo) log(fmt::format("TAMANHO_CAMPO={}", m.Byte(cursor)));
  campo.Valor = TextOfBytes(m.CountedText(cursor), true);
  if (passo) log("CAMPO.VALOR = " + campo.Valor);
  const int subgroups = m.Byte(cursor++);
  if (passo) log(fmt::format("NUMEROSUBGRUPOS = {}", subgroups));
  if (subgroups > 0) log("MSGSUBGRUPOS");
  for (int i = 0; i < subgroups; ++i) {
    log("CRIAR LISTA SUBGRUPO");
    log("ADICIONAR CAMPO");
    LerCampoArvore(m, cursor, campo.Lista_Campos.Get().Add(), depth + 1, passo);
    log("SUBGRUPOS MSGCAMPOS");
    log("DEC SUBGRUPOS");
  }
}

// One function block: its header from byte `at` (packet, date, odometer, position, hour meter,
// tree version, key, function) and then its fields; `origem` tells the time-zone lookup where the
// block came from.
void LerBlocoFuncao(const ReaderContext& context, const std::string& label, const Passos& passo,
                    const TerminalBytes& b, size_t at, int origem, Tarnwell::TMacros_Funcoes& f) {
  // Each step is logged before its read, so the last line in the debug log names the field at
  // which a short block failed.
  passo("PACOTE INF");
  f.Pacote_Inf = b.Byte(at);
  passo("DIA");
  const int d = b.Byte(at + 1);
  passo("MES");
  const int mo = b.Byte(at + 2);
  passo("ANO");
  const int y = b.Byte(at + 3);
  passo("HORA");
  const int hh = b.Byte(at + 4);
  passo("MINUTO");
  const int mi = b.Byte(at + 5);
  passo("SEGUNDO");
  const int s = b.Byte(at + 6);
  passo("HODOMETRO");
  f.Hodometro_Acumulado = static_cast<int32_t>(b.Integer(at + 7, 4));
  passo("LONGITUDE");
  // Longitude comes before latitude here, the reverse of the macro and status headers.
  f.Longitude = b.Coordinate(at + 11);
  passo("LATITUDE");
  f.Latitude = b.Coordinate(at + 15);
  if (y == 0) passo("HORA := NOW");
  const platform::TDateTime gmt =
      y == 0 ? context.now : GmtOrFallback(context, label, d, mo, y, hh, mi, s);
  f.Data_Hora = AddHours(gmt, Fuso(context, f.Latitude, f.Longitude, gmt, origem));
  passo("HORIMETRO");
  // Three bytes are read as unsigned, multiplied by 60 and kept as text: 00 00 0A becomes "600".
  f.Horimetro = std::to_string(b.Integer(at + 19, 3) * 60);
  passo("VERSAO ARVORE");
  f.Versao_Arvore = std::to_string(b.Integer(at + 22, 2));
  passo("PK");
  f.PK = TextOfBytes(b.Text(at + 24, 9), true);
  passo("ID FUNCAO");
  f.ID_Funcao = static_cast<int32_t>(b.Integer(at + 33, 2));
  passo("NUMERO_CAMPOS");
  const int fields = b.Byte(at + 35);
  passo("COPY MSGCAMPOS");
  // The header takes the 36 bytes from at to at + 35, and the fields follow directly.
  size_t cursor = at + 36;
  for (int i = 0; i < fields; ++i) {
    passo("TAMANHO TOTAL DO CAMPO");
    passo("CRIAR LISTA CAMPOS");
    passo("ADICIONARCAMPOS");
    LerCampoArvore(b, cursor, f.Lista_Campos.Get().Add(), 0, &passo);
    passo("PROXIMO CAMPO");
    passo("DEC NUMEROCAMPOS");
  }
}

}  // namespace

void LerCampo(const TerminalBytes& m, size_t& cursor, Tarnwell::TMacros_Campos& campo,
              int depth) {
  LerCampoArvore(m, cursor, campo, depth, nullptr);
}

// The blocks begin at byte 6. Each starts with a 2-byte size that counts these two bytes as well,
// so adding it to start leads to the next block.
void LerFuncoesMacro(const ReaderContext& context, const TerminalBytes& message,
                     Tarnwell::ListaFuncoes& funcoes) {
  const std::string label = fmt::format("TdmTunelMQ.ProcessarMacro[{}]", context.serial);
  const Passos passo(context, fmt::format("TTunelDispositivo.ProcessarMacro[{}]", context.serial));
  passo("ExisteComando");
  passo("INICIANDO FUNCÃO MACROS");
  passo("COPY MSG");
  const std::string_view rest_all = message.From(6);
  passo("TAMANHO TOTAL DO PACOTE");
  // Without room for the closing 2 bytes there are no blocks, and funcoes is left as it was.
  if (rest_all.size() < 2) return;
  // The blocks fill the rest but for its last 2 bytes.
  const TerminalBytes blocks(rest_all.substr(0, rest_all.size() - 2));
  passo("CRIAR LISTA MACROFUNCOES");
  size_t start = 1;
  while (start <= blocks.Size()) {
    passo("TAMANHO TOTAL FUNCAO");
    const size_t size = static_cast<size_t>(blocks.Integer(start, 2));
    // Two size bytes and the 36-byte header make 38. The check also guarantees progress, as a size
    // of 0 would keep the loop on the same block.
    if (size < 38)
      throw TerminalReadError(fmt::format("bloco de {} bytes, menor que o seu cabeçalho", size));
    const TerminalBytes b(blocks.All().substr(start - 1, size));
    // substr stops at the end of the data, so a piece shorter than its size means that the message
    // ended early.
    if (b.Size() < size)
      throw TerminalReadError(fmt::format("bloco de {} bytes além do fim da mensagem", size));
    LerBlocoFuncao(context, label, passo, b, 3, 1, funcoes.Add());
    passo("FINAL");
    start += size;
  }
  passo("FINAL1");
}

// Here a type byte stands before the 2-byte length, and the length leaves out these three bytes. A
// block is therefore length + 3 bytes long, its header starts at byte 4, and the smallest valid
// size is 3 + 36 = 39.
void LerBlocosBaixaMacros(const ReaderContext& context, std::string_view joined,
                          Tarnwell::ListaFuncoes& funcoes) {
  const std::string label =
      fmt::format("TThreadKEYB.ProcessarMacros[{}]", context.serial);
  const Passos passo(context, label);
  const TerminalBytes all(joined);
  size_t start = 1;
  while (start <= all.Size()) {
    passo("TAMANHO TOTAL FUNCAO");
    const size_t size = static_cast<size_t>(all.Integer(start + 1, 2)) + 3;
    if (size < 39)
      throw TerminalReadError(fmt::format("bloco de {} bytes, menor que o seu cabeçalho", size));
    if (start - 1 + size > all.Size())
      throw TerminalReadError(fmt::format("bloco de {} bytes além do fim dos dados", size));
    const TerminalBytes b(joined.substr(start - 1, size));
    LerBlocoFuncao(context, label, passo, b, 4, 0, funcoes.Add());
    passo("FINAL");
    start += size;
  }
}

// Each record has the same 3-byte prefix as the blocks above but holds a macro header followed by
// a form.
void LerRegistrosBaixaMacros(const ReaderContext& context, std::string_view joined,
                             Mobile::ListaMobile& lista) {
  const TerminalBytes all(joined);
  size_t start = 1;
  while (start <= all.Size()) {
    const size_t size = static_cast<size_t>(all.Integer(start + 1, 2)) + 3;
    if (start - 1 + size > all.Size())
      throw TerminalReadError(fmt::format("registro de {} bytes além do fim dos dados", size));
    // A blank in front puts the record's bytes where the macro header has them.
    const std::string record = " " + std::string(joined.substr(start - 1, size));
    // Moved on before decoding, so that continue can skip a record with a refused date and the
    // IDBaixa line below can see whether more data follows.
    start += size;
    auto step = [&](const std::string& text) {
      if (context.debug) context.debug(fmt::format("ProcessarMacros2[{}] - {}", context.serial, text));
    };
    step(fmt::format("Mensagem[{}]", Hex(std::string_view(record).substr(1))));
    const TerminalBytes m(record);
    auto mobile = std::make_unique<Mobile::TMobile>();
    size_t cursor = 0;
    step("Identificar Cabeçalho Mensagem");
    if (!LerCabecalhoMacros(context, m, *mobile, cursor)) continue;
    mobile->IDPacote = 0;
    // 800 while data follows after this record, 0 when it ends the data.
    mobile->IDBaixa = start <= all.Size() ? 800 : 0;
    mobile->NumeroSerieAVL = context.serial;
    LerFormulario(m, cursor, *mobile);
    step(fmt::format("Cabecalho - Qtde de Campos: {}", mobile->GetListaCampos().Count()));
    step("Adicionando Mensagem para Envio");
    lista.Add(std::move(mobile));
  }
}

void LerRegistrosCB(const ReaderContext& context, std::string_view joined,
                    Mobile::ListaMobile& lista) {
  const std::string label = fmt::format("TThreadKEYB.ProcessarCB[{}]", context.serial);
  const TerminalBytes all(joined);
  size_t start = 1;
  while (start <= all.Size()) {
    const int type = all.Byte(start);
    const size_t size = static_cast<size_t>(all.Integer(start + 1, 2));
    if (start - 1 + 3 + size > all.Size())
      throw TerminalReadError(fmt::format("registro de {} bytes além do fim dos dados", size));
    // start counts from 1 and substr from 0, so start + 2 is the first byte after the prefix,
    // index 3 for the first record. Positions in r therefore count from the record's own data.
    const TerminalBytes r(joined.substr(start + 2, size));
    start += 3 + size;
    // Only types 163 to 175 are decoded. Others are logged and passed over, which works because
    // start has already moved on.
    if (type < 163 || type > 175) {
      Log(context, fmt::format("{} - registro de tipo {} ignorado: {}", label, type, Hex(r.All())));
      continue;
    }
    auto mobile = std::make_unique<Mobile::TMobile>();
    mobile->CabecalhoPacote = type;
    // 999 while data follows after this record, 0 when it ends the data.
    mobile->IDPacote = start <= all.Size() ? 999 : 0;
    mobile->NumeroSerieAVL = context.serial;
    const int d = r.Byte(1), mo = r.Byte(2), y = r.Byte(3), hh = r.Byte(4), mi = r.Byte(5),
              s = r.Byte(6);
    mobile->VersaoArvore = std::to_string(r.Integer(7, 4));
    size_t cursor = 11;
    mobile->IDFuncao = r.IdentifierList(cursor);
    // Latitude, longitude and TempoSLA take 4 bytes each, which the step of 12 below covers. They
    // are read after the identifier list, so their position varies.
    mobile->Latitude = r.Coordinate(cursor);
    mobile->Longitude = r.Coordinate(cursor + 4);
    mobile->TempoSLA = static_cast<int32_t>(r.Integer(cursor + 8, 4));
    cursor += 12;
    if (y == 0) {
      mobile->DataHora = context.now;
    } else {
      mobile->DataHoraGMT = GmtOrFallback(context, label, d, mo, y, hh, mi, s);
      mobile->DataHora = AddHours(
          mobile->DataHoraGMT,
          Fuso(context, mobile->Latitude, mobile->Longitude, mobile->DataHoraGMT, 1));
    }
    mobile->Codigo_Setor = TextOfBytes(r.CountedText(cursor));
    mobile->Matricula = TextOfBytes(r.CountedText(cursor));
    const int pairs = r.Byte(cursor++);
    for (int i = 0; i < pairs; ++i) {
      Mobile::TMobileCampos& campo = mobile->GetListaCampos().Add();
      campo.IdCampo = r.IdentifierList(cursor);
      campo.ValorCampo = TextOfBytes(r.CountedText(cursor), true);
    }
    lista.Add(std::move(mobile));
  }
}

// campo is told each name before the field is read, so after an exception the last name received
// tells which field failed.
Tarnwell::TLoginTeclado LerLoginTeclado(const TerminalBytes& m,
                                        const std::function<void(const char*)>& campo) {
  auto field = [&](const char* name) {
    if (campo) campo(name);
  };
  Tarnwell::TLoginTeclado login;
  field("Versao_FW");
  login.Versao_FW = TextOfBytes(m.Text(3, 7));
  field("Serial_Equipamento");
  login.Serial_Equipamento = TextOfBytes(m.Text(10, 8));
  field("Fuso_Horario");
  const int fuso = m.Byte(18);
  // The offset is a signed number in one byte: 253 is above 12 and becomes -3.
  login.Fuso_Horario = fuso > 12 ? fuso - 256 : fuso;
  field("Versao_Arvore_Macro");
  login.Versao_Arvore_Macro = static_cast<int32_t>(m.Integer(19, 2));
  field("Macro");
  login.Macro = TextOfBytes(m.Text(21, 1));
  field("Chat");
  login.Chat = TextOfBytes(m.Text(22, 1));
  field("Numerico");
  login.Numerico = TextOfBytes(m.Text(23, 1));
  field("Asterisco");
  login.Asterisco = TextOfBytes(m.Text(24, 1));
  field("BT_Visivel");
  login.BT_Visivel = TextOfBytes(m.Text(25, 1));
  field("BT_MacAddress");
  login.BT_MacAddress = Hex(m.Text(26, 6));
  // The calibration of a login of 35 bytes or fewer is absent as a whole; past the end of a
  // longer one, each of its fields reads 0.
  if (m.Size() > 35) {
    field("KMCal");
    // In a login of 38 bytes KmCal is complete in bytes 32 to 35, while Pulsos lacks byte 39 and
    // reads 0.
    login.KmCal = static_cast<double>(m.IntegerOr0(32, 4));
    field("Pulsos");
    login.Pulsos = static_cast<int32_t>(m.IntegerOr0(36, 4));
    field("Fator");
    login.Fator = static_cast<int32_t>(m.IntegerOr0(40, 2));
  }
  field("Versao_FW - Enviar TWL ");
  return login;
}

NamedLocation LerLocalizacao(const ReaderContext& context, const TerminalBytes& m) {
  NamedLocation location;
  // The time comes before the date in this message and has no seconds, which are taken as 0 below.
  const int hh = m.Byte(3), mi = m.Byte(4), d = m.Byte(5), mo = m.Byte(6), y = m.Byte(7);
  const std::string label = fmt::format("TdmTunelMQ.CadastrarLocalizacao[{}]", context.serial);
  location.ponto.DataHora = GmtOrFallback(context, label, d, mo, y, hh, mi, 0);
  location.ponto.Longitude = m.Coordinate(8);
  location.ponto.Latitude = m.Coordinate(12);
  // With either coordinate at 0 the bytes from 16 on are not read, and both texts stay empty.
  if (location.ponto.Latitude != 0 && location.ponto.Longitude != 0) {
    size_t cursor = 16;
    location.descricao = TextOfBytes(m.CountedText(cursor));
    location.codigo_cliente = TextOfBytes(m.CountedText(cursor));
  }
  return location;
}

// The bytes from pos to pos + 10 must be there or the read throws; speed, direction and signal
// behind them read 0 when missing.
void LerPosicaoCompacta(const ReaderContext& context, const TerminalBytes& m, size_t pos,
                        Tarnwell::TLocalizacaoAVLS& ponto) {
  const int hh = m.Byte(pos), mi = m.Byte(pos + 1), s = m.Byte(pos + 2);
  ponto.Longitude = m.Coordinate(pos + 3);
  ponto.Latitude = m.Coordinate(pos + 7);
  ponto.Velocidade = static_cast<int32_t>(m.IntegerOr0(pos + 11, 1));
  // The byte holds half the direction, so 90 gives 180.
  ponto.Direcao = static_cast<int32_t>(m.IntegerOr0(pos + 12, 1) * 2);
  ponto.SinalGPS = static_cast<int32_t>(m.IntegerOr0(pos + 13, 1));
  ponto.Parado = false;
  // The limits are 180 and 90 degrees in millionths. One coordinate out of range clears both, so
  // no half-valid point is left, and the time-zone lookup below then gets 0 and 0.
  if (ponto.Longitude < -180000000 || ponto.Longitude > 180000000 ||
      ponto.Latitude < -90000000 || ponto.Latitude > 90000000) {
    ponto.Longitude = 0;
    ponto.Latitude = 0;
  }
  // The position carries only a time of day, so the date comes from context.now.
  const platform::DateParts today = context.now.ToParts();
  platform::DateParts parts = today;
  parts.hour = hh;
  parts.minute = mi;
  parts.second = s;
  parts.millisecond = 0;
  platform::TDateTime gmt;
  // An impossible time gives DataHora the server's time and leaves DataHoraGMT untouched.
  if (hh <= 23 && mi <= 59 && s <= 59 && platform::TDateTime::TryFromParts(parts, gmt)) {
    ponto.DataHoraGMT = gmt;
    ponto.DataHora = AddHours(gmt, Fuso(context, ponto.Latitude, ponto.Longitude, gmt, 12));
  } else {
    ponto.DataHora = context.now;
  }
}

// A message that begins with '[' and byte 08 loses its first 4 bytes, and one of 2 to 4 bytes
// gives an empty string. Other messages are returned whole.
std::string DadosAcumular(std::string_view message) {
  if (message.size() >= 2 && message[0] == '[' && message[1] == '\x08')
    return std::string(message.size() > 4 ? message.substr(4) : std::string_view());
  return std::string(message);
}

// "3 de 10" gives atual 3 and total 10; without "de" the result keeps its defaults.
PacketNumber LerInformacao(std::string_view informacao) {
  auto number = [](std::string_view text) {
    const std::string t = Trim(text);
    int value = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The number has to fill the trimmed text, so "3x", an empty part and a value too large for
    // int all count as 0.
    return ec == std::errc() && ptr == t.data() + t.size() && !t.empty() ? value : 0;
  };
  PacketNumber result;
  const size_t de = informacao.find("de");
  if (de == std::string_view::npos) return result;
  result.atual = number(informacao.substr(0, de));
  result.total = number(informacao.substr(de + 2));
  return result;
}

}  // namespace quorvel::keyboard
