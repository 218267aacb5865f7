#pragma once
// The texts a device command carries to "DBClient" in Parametros and InformacaoAdicional: key=value
// lines separated by a single carriage return, either joined (no carriage return at the end) or
// terminated (one after every line), and the date-time forms the builder writes and reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/date_time.h"

namespace quorvel::devicedb {

// One parameter row of a command definition.
struct DefinitionParameter {
  std::string ESCALA;
  std::string ARREDONDAMENTO;
  std::optional<int32_t> TAMANHOBYTES;  // empty for NULL
  std::string TIPO_CAMPO;
  std::string VALORFIXO;
};

// One item of a field list.
struct FieldItem {
  std::string IDENTIFICACAO;
  std::string TIPO_CAMPO;
  std::string ESCALA;
  std::string ARREDONDAMENTO;
  int32_t TAMANHOBYTES = 0;
  std::string VALORFIXO;
};

class LineText {
 public:
  enum class Joining { kJoined, kTerminated };
  explicit LineText(Joining joining) : joining_(joining) {}
  void Add(const std::string& key, const std::string& value);
  void Add(const std::string& key, int64_t value) { Add(key, std::to_string(value)); }
  const std::string& Text() const { return text_; }

 private:
  Joining joining_;
  std::string text_;
};

// The template kinds' definition text: "TimeOut=" with the time-out text ("23:59" for none), the
// count and five lines per parameter (sizes as the column's text). Joined.
std::string DefinitionTextA(const std::optional<std::string>& timeout,
                            const std::vector<DefinitionParameter>& parameters);
// "TempoTimeout=00:00", the count and five lines per parameter (sizes as integers); joined for
// the macro-query answer, terminated for the calibration and the special commands.
std::string DefinitionTextB(const std::vector<DefinitionParameter>& parameters);
std::string DefinitionTextC(const std::vector<DefinitionParameter>& parameters);
// "Tamanho=" and six lines per item. Terminated.
std::string FieldListText(const std::vector<FieldItem>& items);
// The alarm pattern: event alarms first, then the further ones; empty when both are empty.
std::string AlarmPatternText(const std::vector<std::string>& event_alarms,
                             const std::vector<std::string>& further_alarms);

// "dd/MM/yyyy hh:nn:ss".
std::string FormatDateTimeSeconds(platform::TDateTime value);
// "dd/MM/yyyy", then a blank and "hh:nn:ss" unless the time is exactly midnight.
std::string FormatDefaultDateTime(platform::TDateTime value);
// A time-out text "hh:nn" or "hh:nn:ss" as a fraction of a day; std::invalid_argument otherwise.
platform::TDateTime ParseTimeOfDay(const std::string& text);
// The characters (code points) of a UTF-8 text, at most `limit` of them.
std::vector<uint32_t> CodePoints(const std::string& text, std::size_t limit = SIZE_MAX);
// Each character (a device byte, one code point up to 255) as two upper-case hexadecimal digits;
// at most `characters` of them.
std::string StringParaHexa(const std::string& text, std::size_t characters = SIZE_MAX);

}  // namespace quorvel::devicedb
