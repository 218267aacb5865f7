/*
 * Turns one relayed broker message into at most one request for the device database server, plus a
 * report of what became of it. Take reads the JSON body into a RelayedMessage; Translate picks the
 * packet reader by the text's first two characters and builds the request body. Text sent in
 * pieces goes through AddPiece first, which holds it in pieces_ until the last piece comes. That
 * map is the state carried between calls, so pieces must reach Take in the order of their
 * counters.
 */
#include "testing/peers/device_server/device_server.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/json/json_text.h"
#include "contracts/json/translator.h"

namespace quorvel::testing::device_server {

namespace {

using Json = nlohmann::ordered_json;
namespace tw = contracts::Tarnwell_Intf;

bool TextMember(const Json& body, const char* key, std::string& value, std::string& error) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    error = fmt::format("no text \"{}\"", key);
    return false;
  }
  value = it->get<std::string>();
  return true;
}

bool IntegerMember(const Json& body, const char* key, int32_t& value, std::string& error) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) {
    error = fmt::format("no integer \"{}\"", key);
    return false;
  }
  // An unsigned number is compared as uint64_t first: 18446744073709551615 read as int64_t would
  // become -1 and pass for a valid value. A negative number takes the other branch, where both
  // ends are checked.
  if (it->is_number_unsigned() ? it->get<uint64_t>() > uint64_t{std::numeric_limits<int32_t>::max()}
                               : (it->get<int64_t>() < std::numeric_limits<int32_t>::min() ||
                                  it->get<int64_t>() > std::numeric_limits<int32_t>::max())) {
    error = fmt::format("\"{}\" outside 32 bits", key);
    return false;
  }
  value = static_cast<int32_t>(it->get<int64_t>());
  return true;
}

// "<i> de <n>" with 1 <= i <= n.
bool ReadPieceCounter(std::string_view text, int& index, int& total) {
  const auto sep = text.find(" de ");
  if (sep == std::string_view::npos) return false;
  // from_chars stops at the first character it can't use, so end has to reach the end of the text:
  // "3x" and " 3" are refused, as is a number too large for an int. A minus sign passes here and
  // is caught by the range test below.
  auto number = [](std::string_view t, int& v) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  return number(text.substr(0, sep), index) && number(text.substr(sep + 4), total) && index >= 1 &&
         index <= total;
}

platform::TDateTime Gmt(const platform::DateParts& parts) {
  return platform::TDateTime::FromParts(parts);
}

// Shifts the GMT time as a count of milliseconds, so day, month and year roll over by themselves:
// with -3 hours, 2026-01-01 02:00 becomes 2025-12-31 23:00.
platform::TDateTime Local(const Settings& settings, const platform::DateParts& parts) {
  return platform::TDateTime::FromTotalMilliseconds(Gmt(parts).TotalMilliseconds() +
                                                    int64_t{settings.gmt_offset_hours} * 3600000);
}

// Shows at most the first two bytes: "[c" gives 5B63, an empty text gives nothing. The cast to
// unsigned char keeps a byte from 0x80 up from being formatted as a negative number where char is
// signed.
std::string Hex2(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 2; ++i)
    out += fmt::format("{:02X}", static_cast<unsigned char>(text[i]));
  return out;
}

}  // namespace

std::optional<RelayedMessage> ReadRelayedMessage(std::string_view function, std::string_view body,
                                                 std::string& error) {
  RelayedMessage m;
  m.function = function;
  const bool pieces = function == "Acumular";
  if (!pieces && function != "Processar") {
    error = fmt::format("function \"{}\" is not a relayed device message", function);
    return std::nullopt;
  }
  const Json json = contracts::ParseJsonText(body);
  if (json.is_discarded() || !json.is_object()) {
    error = "body is not a JSON object";
    return std::nullopt;
  }
  // The || chain stops at the first member that fails, so the order here decides which one error
  // names. The serial's key differs between the two functions, and a piece must also carry its
  // counter.
  if (!TextMember(json, "IDThread", m.connection, error) ||
      !TextMember(json, pieces ? "NumeroSerie" : "NumeroSerieAVL", m.serial, error) ||
      !IntegerMember(json, "Periferico", m.origin, error) ||
      !TextMember(json, "Mensagem", m.message, error) ||
      !IntegerMember(json, "CodigoComando", m.command, error) ||
      (pieces && !TextMember(json, "Informacao", m.piece, error)))
    return std::nullopt;
  if (m.serial.empty()) {
    error = "no device serial";
    return std::nullopt;
  }
  return m;
}

std::string AlarmRequestBody(const Settings& settings, const std::string& serial,
                             const AlarmPacket& packet) {
  tw::Lista_AlarmesV2 list;
  for (const AlarmEvent& e : packet.events) {
    auto& a = list.Add();
    a.DataHora = Local(settings, e.time_gmt);
    a.DataHoraGMT = Gmt(e.time_gmt);
    a.Evento = e.code;
    a.Hodometro = e.odometer;
    a.Horimetro = e.hourmeter;
    for (const auto& text : e.texts) a.GetInformacoes_Dinamicas().Add(text);
    a.Latitude = e.latitude;
    a.Longitude = e.longitude;
    a.Motorista = e.driver;
    a.Precisao_GPS = e.gps;
    // The packet's serial goes to Serial_Sincronizacao and its sync field to Sincronizador_Evento;
    // the two are easy to swap.
    a.Serial_Sincronizacao = e.serial;
    a.Sincronizador_Evento = e.sync;
    a.Velocidade = e.speed;
  }
  std::string out;
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  w.Key("NumeroSerie");
  w.String(serial);
  w.Key("Tecnologia");
  w.String(settings.technology);
  w.Key("IdentificadorDispositivo");
  w.String(packet.identifier);
  w.Key("ListaAlarmes");
  contracts::WriteObjectJson(w, list, false);
  w.Key("InformacaoAdicional");
  w.String("");
  w.Key("TipoBaixa");
  w.Boolean(packet.download);
  w.EndObject();
  return out;
}

std::string PositionRequestBody(const Settings& settings, const std::string& serial,
                                const PositionPacket& p) {
  tw::TLocalizacaoAVLS position;
  position.DataHora = Local(settings, p.time_gmt);
  position.DataHoraGMT = Gmt(p.time_gmt);
  position.Latitude = p.latitude;
  position.Longitude = p.longitude;
  position.Velocidade = p.speed;
  position.Direcao = p.direction;
  position.SinalGPS = p.gps;
  position.SinalCelular = p.cell;
  // -1 stands for an unknown odometer, which keeps it apart from a true reading of 0.
  position.Hodometro = p.odometer_m.value_or(-1);
  position.Horimetro = p.hourmeter;
  position.Parado = p.stopped;
  position.CRC_Veiculo = p.checksum;
  position.Tipo = p.type;
  std::string out;
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  w.Key("NumeroSerie");
  w.String(serial);
  w.Key("Tecnologia");
  w.String(settings.technology);
  w.Key("Parado");
  w.Boolean(p.stopped);
  w.Key("Status");
  w.Boolean(p.status);
  w.Key("PossuiHistorico");
  w.Boolean(false);
  w.Key("Posicao");
  contracts::WriteObjectJson(w, position, false);
  w.EndObject();
  return out;
}

DeviceServerStandIn::Outcome DeviceServerStandIn::Take(std::string_view function,
                                                       std::string_view body) {
  std::string error;
  const auto message = ReadRelayedMessage(function, body, error);
  if (!message) return {std::nullopt, fmt::format("dropped {}: {}", function, error)};
  return Translate(*message);
}

// A piece must be the next one awaited for its connection and origin, with the same total. A gap,
// a repeat or a changed total drops the whole message, and later pieces are refused until a new
// piece 1 arrives. Before the last piece, an empty result with a "kept" report is the normal
// outcome.
std::optional<std::string> DeviceServerStandIn::AddPiece(const RelayedMessage& m,
                                                         std::string& report) {
  const auto key = std::make_pair(m.connection, m.origin);
  int index = 0, total = 0;
  if (!ReadPieceCounter(m.piece, index, total) || total > static_cast<int>(kMaxPieces)) {
    pieces_.erase(key);
    report = fmt::format("dropped piece \"{}\" of {}: not a piece counter of at most {} pieces",
                         m.piece, m.serial, kMaxPieces);
    return std::nullopt;
  }
  auto it = pieces_.find(key);
  // Piece 1 starts afresh, whatever was pending. next is the number awaited, so next - 1 pieces
  // were held: after pieces 1 and 2 of 3, next is 3 and the report says 2 of 3.
  if (index == 1) {
    if (it != pieces_.end())
      report = fmt::format("dropped the unfinished long message of {} ({} of {} pieces); ",
                           m.serial, it->second.next - 1, it->second.total);
    it = pieces_.insert_or_assign(key, Pieces{1, total, {}}).first;
  } else if (it == pieces_.end() || it->second.next != index || it->second.total != total) {
    if (it != pieces_.end()) pieces_.erase(it);
    report += fmt::format("dropped piece {} of {} of {}: its earlier pieces are missing", index,
                          total, m.serial);
    return std::nullopt;
  }
  Pieces& p = it->second;
  // Tested before appending, so the kept text stays within kMaxMessageBytes; a message of exactly
  // that size is accepted.
  if (p.text.size() + m.message.size() > kMaxMessageBytes) {
    pieces_.erase(it);
    report += fmt::format("dropped the long message of {}: more than {} bytes", m.serial,
                          kMaxMessageBytes);
    return std::nullopt;
  }
  p.text += m.message;
  p.next = index + 1;
  if (index < total) {
    report += fmt::format("kept piece {} of {} of {}", index, total, m.serial);
    return std::nullopt;
  }
  // p refers into the map, so its text is moved out before the entry is erased.
  std::string whole = std::move(p.text);
  pieces_.erase(it);
  return whole;
}

DeviceServerStandIn::Outcome DeviceServerStandIn::Translate(const RelayedMessage& m) {
  Outcome outcome;
  std::string text = m.message;
  if (m.function == "Acumular") {
    // AddPiece may leave a note about an older message it dropped even when it returns a whole
    // text ("1 de 1" over an unfinished one). The code below appends to the report so that the
    // note is kept.
    auto whole = AddPiece(m, outcome.report);
    if (!whole) return outcome;
    text = std::move(*whole);
  }
  std::string error;
  if (text.starts_with(kAlarmCode)) {
    if (const auto packet = ReadAlarmPacket(text, error)) {
      outcome.request =
          Request{"InserirBaixaAlarmes", AlarmRequestBody(settings_, m.serial, *packet)};
      outcome.report += fmt::format("alarm packet of {} ({} events) -> InserirBaixaAlarmes",
                                    m.serial, packet->events.size());
      return outcome;
    }
  } else if (text.starts_with(kPositionCode)) {
    if (const auto packet = ReadPositionPacket(text, error)) {
      outcome.request =
          Request{"InformarDadosPeriodico", PositionRequestBody(settings_, m.serial, *packet)};
      outcome.report += fmt::format("position of {} -> InformarDadosPeriodico", m.serial);
      return outcome;
    }
  } else {
    outcome.report +=
        fmt::format("not a packet for the database [{}] from {}", Hex2(text), m.serial);
    return outcome;
  }
  outcome.report += fmt::format("dropped a bad packet from {}: {}: {}", m.serial, error, text);
  return outcome;
}

}  // namespace quorvel::testing::device_server
