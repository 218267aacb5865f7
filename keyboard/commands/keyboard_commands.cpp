/*
 * Chooses a layout by command identifier and packs the command's values into length-prefixed
 * binary blocks. MontarComandoTeclado is the entry: it calls one builder per layout, and most
 * builders read their values through Values, strictly in order. Blocks are built from the inside
 * out, since a length can be written once its content is complete. Errors are thrown from any
 * depth and caught in the entry, which then returns no bytes. Reading order is the main thing to
 * preserve: a value skipped or added moves every later value to the wrong field.
 */
#include "keyboard/commands/keyboard_commands.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "keyboard/bytes/byte_utils.h"
#include "keyboard/commands/command_builder.h"
#include "platform/clock/date_time.h"

namespace quorvel::keyboard {

namespace {

// Derives from std::runtime_error so that the one std::exception handler in MontarComandoTeclado
// also catches it.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The values of InformacaoAdicional, one after the other.
class Values {
 public:
  explicit Values(std::string_view text) : lines_(std::string(text)) {}
  std::string Text() { return lines_.LerParametro(); }
  int64_t Number(const char* what) {
    const std::string value = Text();
    int64_t n = 0;
    if (!ParseInteger(value, n))
      throw CommandError(fmt::format("{}: '{}' não é um número", what, value));
    return n;
  }
  // Counts bound the loops that read them: more entries than values left cannot be read.
  int64_t Count(const char* what) {
    const int64_t n = Number(what);
    if (n < 0 || n > 0xFFFF) throw CommandError(fmt::format("{}: quantidade {} inválida", what, n));
    return n;
  }
  // Exactly "T" is true. Other text, a lower-case "t" or a missing line included, counts as false
  // and raises no error.
  bool Flag() { return Text() == "T"; }
  bool Empty() const { return lines_.Empty(); }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Text();
  }

 private:
  ParameterLines lines_;
};

std::string Byte(int64_t v) { return InteiroParaByte(v); }
std::string Word(int64_t v) { return InteiroParaWord(v); }
std::string Long(int64_t v) { return InteiroParaLongWord(v); }

std::string Counted(std::string_view text) {
  if (text.size() > 255)
    throw CommandError(fmt::format("texto de {} caracteres para um campo de 255", text.size()));
  return Byte(static_cast<int64_t>(text.size())) + std::string(text);
}

std::string WordLength(std::string_view data) {
  return Word(static_cast<int64_t>(data.size())) + std::string(data);
}

// Same layout as Counted but without a size test of its own: the length goes straight to
// InteiroParaByte.
std::string ByteLength(std::string_view data) {
  return Byte(static_cast<int64_t>(data.size())) + std::string(data);
}

// "011205" is 03 01 0C 05: a count byte, then one byte per pair of decimal digits.
std::string IdentifierText(std::string_view value) {
  const std::string v = Trim(value);
  if (v.size() % 2 != 0)
    throw CommandError(fmt::format("identificador '{}' com número ímpar de dígitos", v));
  std::string out = Byte(static_cast<int64_t>(v.size() / 2));
  // The even size checked above keeps v[i + 1] inside the text. An empty identifier skips the loop
  // and gives the single count byte 0.
  for (size_t i = 0; i < v.size(); i += 2) {
    if (v[i] < '0' || v[i] > '9' || v[i + 1] < '0' || v[i + 1] > '9')
      throw CommandError(fmt::format("identificador '{}' não é decimal", v));
    out += static_cast<char>((v[i] - '0') * 10 + (v[i + 1] - '0'));
  }
  return out;
}

std::string CoordinateOut(Values& values, const char* what) {
  const int64_t v = values.Number(what);
  const int64_t c = CoordenadaTerminal(v);
  if (c < INT32_MIN || c > INT32_MAX)
    throw CommandError(fmt::format("{}: coordenada {} fora da faixa", what, v));
  // The casts turn a negative coordinate into its 32-bit two's complement as a non-negative
  // number. A value of 10 becomes -6 in terminal units and reaches Long as 4294967290.
  return Long(static_cast<int64_t>(static_cast<uint32_t>(static_cast<int32_t>(c))));
}

// "280", "359", "291": the first two generic bytes and the date of the first value.
std::string FromDate(const KeyboardCommandInput& in) {
  Values values(in.informacao_adicional);
  const std::string text = Trim(values.Text());
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  char extra = 0;
  // All six numbers are required: fewer means a part is missing, seven means text after the
  // seconds. The year is used as written, with no two-digit form as in the generic builder.
  if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d%c", &d, &mo, &y, &h, &mi, &s, &extra) != 6)
    throw CommandError(fmt::format("data '{}' inválida", text));
  platform::DateParts parts;
  parts.year = y;
  parts.month = mo;
  parts.day = d;
  parts.hour = h;
  parts.minute = mi;
  parts.second = s;
  platform::TDateTime moment;
  if (!platform::TDateTime::TryFromParts(parts, moment))
    throw CommandError(fmt::format("data '{}' inválida", text));
  if (in.week_number_rollover) moment = CorrigirWeekNumberRollover(moment);
  const platform::DateParts p = moment.ToParts();
  if (p.year < 2000 || p.year > 2255)
    throw CommandError(fmt::format("data '{}' fora da faixa do dispositivo", text));
  std::string out(in.generic.substr(0, 2));
  // 05/03/2024 14:30:00 gives 5, 3, 24, 14, 30, 0. The day comes first here, while the generic
  // "DH" field starts with the hour.
  for (int v : {p.day, p.month, p.year - 2000, p.hour, p.minute, p.second}) out += Byte(v);
  return out;
}

// One item of the "290" parameter block: tag, length, value. Empty for a tag that has no layout.
std::string Item290(Values& values) {
  const int64_t tag = values.Number("290 tag");
  std::string value;
  switch (tag) {
    // Returns directly because this tag has a one-byte length, not the word that the end of the
    // function adds. "AB" gives the tag, 3, 2, 'A', 'B'.
    case 90: {
      values.Skip(1);
      return Byte(tag) + ByteLength(Counted(values.Text()));
    }
    case 128: {
      const int64_t n = values.Count("290 tag 128");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        const std::string t1 = values.Text();
        const std::string t2 = values.Text();
        values.Skip(1);
        const int64_t k = values.Number("290 tag 128 k");
        if (k < 0 || k > 0x7F) throw CommandError(fmt::format("290 tag 128: k {} inválido", k));
        // n - i numbers the entries downwards: three entries carry 3, 2, 1. The top bit of k is
        // always set, so 5 is written as 0x85, which is why k is limited to 0x7F.
        value += ByteLength(Counted(t1) + Counted(t2) + Word(n - i) + Byte(k | 0x80));
      }
      break;
    }
    case 129: {
      const int64_t n = values.Count("290 tag 129");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        std::string entry;
        for (int t = 0; t < 4; ++t) entry += Counted(values.Text());
        entry += Word(values.Number("290 tag 129 w"));
        entry += Byte(values.Number("290 tag 129 b"));
        entry += CoordinateOut(values, "290 tag 129");
        entry += CoordinateOut(values, "290 tag 129");
        entry += Byte(values.Number("290 tag 129 c"));
        value += WordLength(entry);
      }
      break;
    }
    case 130: {
      const int64_t n = values.Count("290 tag 130");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        value += Counted(values.Text());
        value += Byte(values.Number("290 tag 130"));
      }
      break;
    }
    case 144: {
      const int64_t n = values.Count("290 tag 144");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        const std::string t1 = values.Text();
        const std::string t2 = values.Text();
        const int64_t w = values.Number("290 tag 144 w");
        const int64_t f = values.Number("290 tag 144 f");
        value += ByteLength(Counted(t1) + Counted(t2) + Word(w) + Byte(f == 1 ? 128 : 0));
      }
      break;
    }
    case 145: {
      const int64_t n = values.Count("290 tag 145");
      std::string first = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        first += Word(values.Number("290 tag 145 i"));
        first += Counted(values.Text());
      }
      // The second table has its own count, read after the last entry of the first. Each of its
      // entries ends with a list of words that carries a count too.
      const int64_t m = values.Count("290 tag 145");
      std::string second = Byte(m);
      for (int64_t i = 0; i < m; ++i) {
        second += Word(values.Number("290 tag 145 i"));
        second += Counted(values.Text());
        second += Word(values.Number("290 tag 145 w"));
        const int64_t k = values.Count("290 tag 145 k");
        second += Byte(k);
        for (int64_t j = 0; j < k; ++j) second += Word(values.Number("290 tag 145"));
      }
      value = WordLength(first) + WordLength(second);
      break;
    }
    case 146: {
      const int64_t n = values.Count("290 tag 146");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        std::string entry;
        // One entry takes 31 values: 21 texts, 7 words, 2 coordinates and a byte.
        for (int t = 0; t < 21; ++t) entry += Counted(values.Text());
        for (int w = 0; w < 7; ++w) entry += Word(values.Number("290 tag 146"));
        entry += CoordinateOut(values, "290 tag 146");
        entry += CoordinateOut(values, "290 tag 146");
        entry += Byte(values.Number("290 tag 146 f"));
        value += WordLength(entry);
      }
      break;
    }
    case 147: {
      const std::string t = values.Text();
      // An empty text still has its two companion values, which must be consumed for the next tag
      // to be read from the right line. The item then goes out with length 0.
      if (t.empty()) {
        values.Skip(2);
        break;
      }
      const int64_t b = values.Number("290 tag 147 b");
      const std::string d = values.Text();
      value = Counted(t) + Byte(b);
      std::string digits;
      for (char c : d) {
        if (c < '0' || c > '9') throw CommandError(fmt::format("290 tag 147: '{}' não é decimal", d));
        digits += static_cast<char>(c - '0');
      }
      value += ByteLength(digits);
      break;
    }
    case 148:
    case 149: {
      const int64_t n = values.Count("290 tag 148");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        value += Byte(values.Number("290 tag 148 i"));
        value += Counted(values.Text());
      }
      break;
    }
    case 151:
    case 152:
    case 154:
    case 155:
    case 156:
    case 157: {
      const int64_t n = values.Count("290 tag 151");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        value += Word(values.Number("290 tag 151 i"));
        value += Counted(values.Text());
      }
      break;
    }
    case 177: {
      const int64_t n = values.Count("290 tag 177");
      value = Byte(n);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t a = values.Number("290 tag 177 a");
        const int64_t b = values.Number("290 tag 177 b");
        // The input gives a before b, the output has them the other way round.
        value += Byte(b) + Word(a);
      }
      break;
    }
    case 178: {
      // a and b are read in statements of their own because C++ does not fix the order in which
      // the operands of + are evaluated, and each read moves the reader.
      const int64_t a = values.Number("290 tag 178 a");
      const int64_t b = values.Number("290 tag 178 b");
      value = Byte(a) + Word(b) + Counted(values.Text());
      break;
    }
    default:
      return {};
  }
  return Byte(tag) + WordLength(value);
}

std::string Block290(const KeyboardCommandInput& in) {
  Values values(in.informacao_adicional);
  const int64_t n = values.Count("290 N");
  const int64_t a = values.Number("290 A");
  const int64_t b = values.Number("290 B");
  std::string items;
  for (int64_t i = 0; i < n; ++i) items += Item290(values);
  // With no items the block is 2 + 2 + 1 + 2 = 7 bytes, and 7 is the length written in front of
  // it.
  const std::string block = Word(0) + Word(a) + Byte(b) + WordLength(items);
  return std::string(in.generic) + WordLength(block);
}

// "298": a text "0" counts as empty in the second table.
std::string TextOrEmpty(Values& values) {
  std::string t = values.Text();
  return t == "0" ? std::string() : t;
}

std::string Tables298(const KeyboardCommandInput& in) {
  const std::string_view all = in.informacao_adicional;
  // The marker is a key name, so the second part starts at that key and its first value is the one
  // after the "=". Without the marker all the text belongs to the first table and the second has
  // no records.
  const size_t split = all.find("IDENTIFICADORCAMPODINAMICO");
  const std::string_view first = all.substr(0, split);
  const std::string_view second =
      split == std::string_view::npos ? std::string_view() : all.substr(split);

  Values v1(first);
  std::string records1;
  int64_t count1 = 0;
  // No count is given, so records of seven values are read until the text runs out. A record cut
  // short fails at its next number, since a missing line reads as empty.
  while (!v1.Empty()) {
    std::string record = IdentifierText(v1.Text());
    record += Byte(v1.Number("298 tabela 1"));
    record += Byte(v1.Number("298 tabela 1"));
    int64_t flags = 0;
    // "T", "F", "T" gives 1 + 4 = 5.
    for (int bit = 0; bit < 3; ++bit)
      if (v1.Flag()) flags |= int64_t{1} << bit;
    record += Long(flags);
    record += Byte(v1.Number("298 tabela 1"));
    records1 += WordLength(record);
    ++count1;
  }

  Values v2(second);
  std::string records2;
  int64_t count2 = 0;
  while (!v2.Empty()) {
    std::string record = IdentifierText(v2.Text());
    record += Counted(TextOrEmpty(v2));
    record += Counted(TextOrEmpty(v2));
    record += CoordinateOut(v2, "298 latitude");
    record += CoordinateOut(v2, "298 longitude");
    // The two words are left out when their text is not a number.
    for (int w = 0; w < 2; ++w) {
      int64_t number = 0;
      // The line is consumed whether or not it is a number, so the values after it stay in place
      // even when the word is left out.
      if (ParseInteger(v2.Text(), number)) record += Word(number);
    }
    record += TextoParaByte(TextOrEmpty(v2));
    record += Counted(TextOrEmpty(v2));
    record += Counted(TextOrEmpty(v2));
    records2 += WordLength(record);
    ++count2;
  }

  auto table = [](int tag, int64_t count, const std::string& records) {
    return Byte(tag) + WordLength(Word(count) + records + Byte(0));
  };
  std::string tables;
  // Table 164 and the two words before it appear when there are records for it. Table 165 is
  // written even when empty: its length is then 3, for a zero count word and the closing zero
  // byte.
  if (count1 > 0) tables += Word(0) + Word(2) + table(164, count1, records1);
  tables += table(165, count2, records2);
  return std::string(in.generic) + Word(0) + WordLength(tables);
}

// "272": the form tree. Nesting is bounded: each level is a value the sender controls.
constexpr int kMaxTreeDepth = 16;

std::string Marks(Values& values, const char* what) {
  const int64_t k = values.Count(what);
  std::string out;
  // A count of 0 writes nothing, not even the leading bytes. Otherwise each number goes out with
  // its top bit set, 5 as 0x8005, so it has 15 bits to itself.
  if (k > 0) {
    out = Byte(2) + Byte(3) + Byte(k);
    for (int64_t i = 0; i < k; ++i) {
      const int64_t n = values.Number(what);
      if (n < 0 || n > 0x7FFF) throw CommandError(fmt::format("{}: {} inválido", what, n));
      out += Word(n | 0x8000);
    }
  }
  return out;
}

// Declared ahead because items and sub-items contain each other.
std::string Item272(Values& values, int depth);

std::string SubItem272(Values& values, int64_t width, int depth) {
  std::string code = values.Text();
  // The parent item's W is the width of its sub-items' codes: with width 3, "7" becomes "007". A
  // longer code is kept as it is.
  if (static_cast<int64_t>(code.size()) < width)
    code.insert(0, static_cast<size_t>(width) - code.size(), '0');
  const std::string name = values.Text();
  const bool flag1 = values.Flag();
  const bool flag2 = values.Flag();
  if (name.size() > 0x7F) throw CommandError(fmt::format("272: nome de {} bytes", name.size()));
  // The name's length and flag2 share a byte: a three-letter name gives 3, or 0x83 with the flag.
  // The limit of 0x7F above keeps the length out of the flag's bit.
  std::string body = code + Byte(static_cast<int64_t>(name.size()) | (flag2 ? 0x80 : 0)) + name;
  body += Marks(values, "272 sub-item");
  const int64_t c = values.Count("272 sub-item c");
  body += Byte(0) + Byte(c);
  for (int64_t i = 0; i < c; ++i) body += Item272(values, depth + 1);
  // The top bit of the length word carries flag1, which leaves 15 bits for the length.
  if (body.size() > 0x7FFF) throw CommandError("272: sub-item longo demais");
  return Word(static_cast<int64_t>(body.size()) | (flag1 ? 0x8000 : 0)) + body;
}

std::string Item272(Values& values, int depth) {
  // Depth starts at 0 and grows by one from an item to the items inside its sub-items, so 17
  // levels pass. The limit keeps input from driving the recursion until the stack runs out.
  if (depth > kMaxTreeDepth) throw CommandError("272: árvore profunda demais");
  const std::string code = values.Text();
  const std::string name = values.Text();
  int64_t flags = 0;
  for (int bit = 0; bit < 5; ++bit)
    if (values.Flag()) flags |= int64_t{1} << bit;
  const int64_t w = values.Number("272 W");
  const int64_t x = values.Number("272 X");
  const std::string text = values.Text();
  const bool flag = values.Flag();
  const int64_t c = values.Count("272 c");
  // The count shares its byte with the last flag, so it has seven bits: 3 sub-items with the flag
  // set give 0x83.
  if (c > 0x7F) throw CommandError(fmt::format("272: {} sub-itens", c));
  std::string body = code + Byte(flags) + Counted(name) + Byte(w) + Byte(x) + Counted(text) +
                     Byte(c | (flag ? 0x80 : 0));
  for (int64_t i = 0; i < c; ++i) body += SubItem272(values, w, depth);
  return WordLength(body);
}

std::string Tree272(const KeyboardCommandInput& in) {
  Values values(in.informacao_adicional);
  // After the first number come the bytes that Marks would give for a single 0, followed by a zero
  // byte.
  std::string after = Word(values.Number("272")) + Byte(2) + Byte(3) + Byte(1) + Word(0x8000) +
                      Byte(0);
  const int64_t forms = values.Count("272 formulários");
  for (int64_t f = 0; f < forms; ++f) {
    const std::string t = values.Text();
    // t is read beforehand because Marks reads from the same values, and the operands have no
    // fixed order.
    std::string form = "F" + Counted(t) + Marks(values, "272 formulário");
    const int64_t m = values.Count("272 itens");
    form += Byte(0) + Byte(m);
    for (int64_t i = 0; i < m; ++i) form += Item272(values, 0);
    after += WordLength(form);
  }
  const std::string data = Byte(0) + WordLength(after);
  return std::string(in.generic) + WordLength(data);
}

}  // namespace

// Asked in two places that must agree: TThreadKEYB::MontarComando, to decide whether the generic
// builder runs, and MontarComandoTeclado, to choose which bytes to use.
bool ComandoSemGenerico(std::string_view identificador) {
  return identificador.empty() || identificador == "PRG";
}

int64_t CoordenadaTerminal(int64_t micrograus) {
  // -v * 10000 * 60 / 1e6 = -v * 6 / 10, halves to the even neighbour.
  const int64_t n = -micrograus * 6;
  int64_t q = n / 10;
  int64_t r = n % 10;
  // The remainder of a negative number is negative in C++, so it is moved to 0..9 and the quotient
  // lowered to match. For 2 micro-degrees, n = -12 gives q = -1 and r = -2, then q = -2 and r = 8,
  // which rounds up to -1.
  if (r < 0) {
    r += 10;
    --q;
  }
  if (r > 5 || (r == 5 && (q % 2 != 0))) ++q;
  return q;
}

KeyboardCommandBytes MontarComandoTeclado(const KeyboardCommandInput& in) {
  KeyboardCommandBytes result;
  const std::string_view id = in.identificador;
  try {
    std::string bytes;
    if (ComandoSemGenerico(id)) {
      bytes = std::string(in.parametros);
    } else if (id == "10") {
      const std::string_view text =
          in.informacao_adicional.empty() ? in.texto_mensagem : in.informacao_adicional;
      bytes = std::string(in.generic) + Counted(RemoverAcentos(text));
    } else if (id == "280" || id == "359" || id == "291") {
      bytes = FromDate(in);
    } else if (id == "290") {
      bytes = Block290(in);
    } else if (id == "298") {
      bytes = Tables298(in);
    } else if (id == "272") {
      bytes = Tree272(in);
    } else if (id == "296" || id == "297") {
      // The additional data is copied whole, keys and carriage returns included, behind its
      // length. "285" below does the same without a length.
      bytes = std::string(in.generic) + WordLength(in.informacao_adicional);
    } else if (id == "285") {
      bytes = std::string(in.generic) + std::string(in.informacao_adicional);
    } else if (id == "256") {
      // Returned as it comes, so the warnings of EnviarCG reach the caller and its error text gets
      // no "Comando" prefix.
      KeyboardCommandBytes cg = EnviarCG(in.informacao_adicional, "");
      if (!cg.ok) return cg;
      cg.bytes.insert(0, in.generic);
      return cg;
    } else {
      bytes = std::string(in.generic);
    }
    result.ok = true;
    result.bytes = std::move(bytes);
  } catch (const std::exception& e) {
    result.ok = false;
    result.bytes.clear();
    result.erro = fmt::format("Comando {}: {}", id, e.what());
  }
  return result;
}

}  // namespace quorvel::keyboard
