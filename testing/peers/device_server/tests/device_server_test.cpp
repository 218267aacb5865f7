// The device-server stand-in: relayed device messages in, the requests of a device server out,
// read back the way the device database server reads them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/json/json_text.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/registration.h"
#include "testing/peers/device_server/device_server.h"

namespace quorvel::testing::device_server {
namespace {

using Json = nlohmann::ordered_json;
namespace tw = contracts::Tarnwell_Intf;

// Body of a whole message, on the fixed connection "17". ReadRelayedMessage does not look at
// NumeroSerieMobile and TunelOrigem; they are extra members it has to tolerate.
std::string Processar(const std::string& serial, const std::string& message, int origin = 0) {
  std::string out;
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  w.Key("IDThread");
  w.String("17");
  w.Key("NumeroSerieAVL");
  w.String(serial);
  w.Key("NumeroSerieMobile");
  w.String("");
  w.Key("Periferico");
  w.Integer(origin);
  w.Key("Mensagem");
  w.String(message);
  w.Key("CodigoComando");
  w.Integer(0);
  w.Key("TunelOrigem");
  w.String("00");
  w.EndObject();
  return out;
}

// Body of one piece. The serial's key is NumeroSerie here, not NumeroSerieAVL, and Informacao
// carries the counter. The serial is fixed, so a test that passes different connections shows that
// pieces are kept apart by connection and not by serial.
std::string Acumular(const std::string& connection, const std::string& message,
                     const std::string& piece) {
  Json body = {{"IDThread", connection}, {"NumeroSerie", "A0012345"}, {"NumeroSerieMobile", ""},
               {"Periferico", 0},        {"Mensagem", message},       {"CodigoComando", 0},
               {"Informacao", piece},    {"TunelOrigem", "00"}};
  return contracts::JsonText(body);
}

// Speed, gps, sync and code differ from one another, so that two of them swapped in the request
// would show up. The hourmeter stays empty, and 15:04:05 GMT becomes 12:04:05 with the default
// offset of -3.
AlarmEvent Event(int serial, std::string odometer = "123456", std::vector<std::string> texts = {}) {
  AlarmEvent e;
  e.serial = serial;
  e.code = 5;
  e.time_gmt = {2026, 12, 17, 15, 4, 5, 0};
  e.latitude = -23550520;
  e.longitude = -46633309;
  e.speed = 42;
  e.gps = 9;
  e.sync = 3;
  e.odometer = std::move(odometer);
  e.driver = "MOT01";
  e.texts = std::move(texts);
  return e;
}

class DeviceServerTest : public ::testing::Test {
 protected:
  // Registers the contracts before the suite's first test, for the tests that read records back
  // from JSON. The once_flag keeps this to one registration per process even if the suite is set
  // up again, as in repeated runs.
  static void SetUpTestSuite() {
    static std::once_flag registered;
    std::call_once(registered, [] { contracts::RegisterProgramContracts("devicedb"); });
  }
  // googletest makes a new fixture for each test, so no pieces carry over from one to the next.
  DeviceServerStandIn stand_in_;
};

TEST_F(DeviceServerTest, AnAlarmPacketBecomesTheRequestTheAlarmWriterReads) {
  AlarmPacket packet;
  packet.identifier = "00";
  packet.download = true;
  // 65535 is the highest serial a packet may carry. The empty text between two others must keep
  // its place in the list, and the second event has neither odometer nor texts.
  packet.events = {Event(65535, "123456", {"45", "", "porta aberta"}), Event(1, "", {})};
  const auto outcome = stand_in_.Take("Processar", Processar("A0012345", WriteAlarmPacket(packet)));
  ASSERT_TRUE(outcome.request) << outcome.report;
  EXPECT_EQ(outcome.request->function, "InserirBaixaAlarmes");
  EXPECT_EQ(outcome.report, "alarm packet of A0012345 (2 events) -> InserirBaixaAlarmes");

  const std::string& body = outcome.request->body;
  const Json json = contracts::ParseJsonText(body);
  EXPECT_EQ(json.at("NumeroSerie"), "A0012345");
  EXPECT_EQ(json.at("Tecnologia"), "10");
  EXPECT_EQ(json.at("IdentificadorDispositivo"), "00");
  EXPECT_EQ(json.at("InformacaoAdicional"), "");
  EXPECT_EQ(json.at("TipoBaixa"), true);
  // Reads the list back through the contract's type information, so the test shows that the
  // records can be loaded and not just that the JSON has the right keys.
  const auto list =
      contracts::JsonTextMemberToObjetoRO(body, "ListaAlarmes", tw::Lista_AlarmesV2::Info());
  ASSERT_TRUE(list);
  const auto& alarms = static_cast<const tw::Lista_AlarmesV2&>(*list);
  ASSERT_EQ(alarms.Count(), 2);
  const tw::TAlarmesV2& first = alarms[0];
  EXPECT_EQ(first.Serial_Sincronizacao, 65535);
  EXPECT_EQ(first.Evento, 5);
  EXPECT_EQ(first.DataHoraGMT.ToParts(), (platform::DateParts{2026, 12, 17, 15, 4, 5, 0}));
  // Three hours behind the GMT time above.
  EXPECT_EQ(first.DataHora.ToParts(), (platform::DateParts{2026, 12, 17, 12, 4, 5, 0}));
  EXPECT_EQ(first.Latitude, -23550520);
  EXPECT_EQ(first.Longitude, -46633309);
  EXPECT_EQ(first.Velocidade, 42);
  EXPECT_EQ(first.Precisao_GPS, 9);
  EXPECT_EQ(first.Sincronizador_Evento, 3);
  EXPECT_EQ(first.Hodometro, "123456");
  EXPECT_EQ(first.Horimetro, "");
  EXPECT_EQ(first.Motorista, "MOT01");
  const auto& texts = first.Informacoes_Dinamicas.Get();
  ASSERT_EQ(texts.Count(), 3);
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], "porta aberta");
  EXPECT_EQ(alarms[1].Serial_Sincronizacao, 1);
  EXPECT_EQ(alarms[1].Hodometro, "");
}

TEST_F(DeviceServerTest, APositionBecomesThePeriodicRequestWithItsOdometerInMetres) {
  PositionPacket p;
  p.time_gmt = {2026, 1, 1, 2, 0, 0, 0};  // the local time falls on the day before
  p.latitude = 0;
  p.longitude = 0;
  p.speed = 61;
  p.direction = 270;
  p.gps = 8;
  p.cell = 3;
  p.hourmeter = 7200;
  p.stopped = true;
  p.status = true;
  p.checksum = 777;
  p.type = "P";
  // One pass with a known odometer and one without; the second must arrive as -1, so that unknown
  // differs from 0.
  for (const std::optional<int32_t> odometer :
       {std::optional<int32_t>(123456789), std::optional<int32_t>()}) {
    p.odometer_m = odometer;
    const auto outcome = stand_in_.Take("Processar", Processar("A0012345", WritePositionPacket(p)));
    ASSERT_TRUE(outcome.request) << outcome.report;
    EXPECT_EQ(outcome.request->function, "InformarDadosPeriodico");
    const Json json = contracts::ParseJsonText(outcome.request->body);
    EXPECT_EQ(json.at("NumeroSerie"), "A0012345");
    EXPECT_EQ(json.at("Tecnologia"), "10");
    EXPECT_EQ(json.at("Parado"), true);
    EXPECT_EQ(json.at("Status"), true);
    EXPECT_EQ(json.at("PossuiHistorico"), false);
    const auto record = contracts::JsonTextMemberToObjetoRO(outcome.request->body, "Posicao",
                                                            tw::TLocalizacaoAVLS::Info());
    ASSERT_TRUE(record);
    const auto& position = static_cast<const tw::TLocalizacaoAVLS&>(*record);
    EXPECT_EQ(position.Hodometro, odometer.value_or(-1));
    EXPECT_EQ(position.DataHoraGMT.ToParts(), (platform::DateParts{2026, 1, 1, 2, 0, 0, 0}));
    EXPECT_EQ(position.DataHora.ToParts(), (platform::DateParts{2025, 12, 31, 23, 0, 0, 0}));
    EXPECT_EQ(position.Velocidade, 61);
    EXPECT_EQ(position.Direcao, 270);
    EXPECT_EQ(position.SinalGPS, 8);
    EXPECT_EQ(position.SinalCelular, 3);
    EXPECT_EQ(position.Horimetro, 7200);
    EXPECT_EQ(position.CRC_Veiculo, 777);
    EXPECT_EQ(position.Tipo, "P");
    EXPECT_TRUE(position.Parado);
  }
}

// The expected report need be just a part of the real one. Bodies with missing members rely on the
// order of the checks in ReadRelayedMessage: the one with 4294967296, which is 2 to the 32nd, has
// no Mensagem either, but Periferico is checked first. The packet "[a00;1" is well formed, so with
// it the empty serial alone is what stops the message.
TEST_F(DeviceServerTest, WhatIsNoPacketOrBreaksTheRulesSendsNothingAndSaysWhy) {
  // An event whose last 0 is followed by ",,,," has its 12 fields, the last four empty; with ",,"
  // it has 10. The bad values sit just past a limit where there is one: month 13, serial 65536.
  const struct {
    const char* function;
    std::string body;
    const char* report;
  } cases[] = {
      {"Processar", Processar("A0012345", "[["),
       "not a packet for the database [5B5B] from A0012345"},
      {"Processar", Processar("A0012345", "[c"), "not a packet for the database [5B63]"},
      {"Processar", Processar("A0012345", "[bposicao 1 de A0012345"), "[5B62]"},
      {"Processar", Processar("A0012345", "[a00"), "alarm packet without its header"},
      {"Processar", Processar("A0012345", "[a0;0"), "bad device identifier"},
      {"Processar", Processar("A0012345", "[a00;2"), "bad download flag"},
      {"Processar", Processar("A0012345", "[a00;0;1,5,20261317000000,0,0,0,0,0,,,,"),
       "event 1: bad GMT time"},
      {"Processar", Processar("A0012345", "[a00;0;65536,5,20261217000000,0,0,0,0,0,,,,"),
       "serial outside 0..65535"},
      {"Processar", Processar("A0012345", "[a00;0;1,5,20261217000000,0,0,0,0,0,12a,,,"),
       "bad odometer"},
      {"Processar", Processar("A0012345", "[a00;0;1,5,20261217000000,0,0,0,0,0,,"),
       "an event has 10 fields, not 12"},
      {"Processar", Processar("A0012345", "[a00;0;1,x,20261217000000,0,0,0,0,0,,,,"),
       "bad event code"},
      {"Processar", Processar("A0012345", "[p20261217000000;0;0"),
       "a position has 3 fields, not 13"},
      {"Processar", Processar("A0012345", "[p20261217000000;0;0;0;0;0;0;-5;0;0;0;0;P"),
       "bad position field"},
      {"Processar", Processar("", "[a00;1"), "dropped Processar: no device serial"},
      {"Processar", "{\"IDThread\":\"1\"}", "dropped Processar: no text \"NumeroSerieAVL\""},
      {"Processar", "[1,2]", "body is not a JSON object"},
      {"Processar", "{\"IDThread\":\"1\",\"NumeroSerieAVL\":\"S\",\"Periferico\":4294967296}",
       "\"Periferico\" outside 32 bits"},
      {"Processar", "{\"IDThread\":1}", "no text \"IDThread\""},
      {"InformarPacotesEnviados", "{}", "is not a relayed device message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto outcome = stand_in_.Take(c.function, c.body);
    EXPECT_FALSE(outcome.request);
    EXPECT_NE(outcome.report.find(c.report), std::string::npos) << outcome.report;
  }
}

TEST_F(DeviceServerTest, ThePiecesOfALongMessageMakeOneRequestPerConnection) {
  AlarmPacket packet;
  for (int s = 1; s <= 40; ++s) packet.events.push_back(Event(s));
  const std::string whole = WriteAlarmPacket(packet);
  // The text is cut by length, not at event borders, so a piece may end inside a field and can't
  // be read before the pieces are joined. The division rounds down and the last part takes the
  // rest: 100 characters would give 33, 33 and 34.
  const std::size_t third = whole.size() / 3;
  const std::string parts[] = {whole.substr(0, third), whole.substr(third, third),
                               whole.substr(2 * third)};

  // Two connections interleaved; each one's last piece gives its request.
  for (int i = 0; i < 3; ++i) {
    for (const char* connection : {"1", "2"}) {
      const auto outcome = stand_in_.Take(
          "Acumular", Acumular(connection, parts[i], std::to_string(i + 1) + " de 3"));
      EXPECT_EQ(outcome.request.has_value(), i == 2) << outcome.report;
      if (outcome.request) {
        // All 40 events show that no piece was lost, doubled or joined to the other connection's
        // text.
        EXPECT_EQ(contracts::ParseJsonText(outcome.request->body).at("ListaAlarmes").size(), 40u);
      }
    }
  }
  EXPECT_EQ(stand_in_.PendingLongMessages(), 0u);

  // A missing piece drops what came before it, and is said.
  EXPECT_FALSE(stand_in_.Take("Acumular", Acumular("1", parts[0], "1 de 3")).request);
  auto outcome = stand_in_.Take("Acumular", Acumular("1", parts[2], "3 de 3"));
  EXPECT_FALSE(outcome.request);
  EXPECT_EQ(outcome.report, "dropped piece 3 of 3 of A0012345: its earlier pieces are missing");
  EXPECT_EQ(stand_in_.PendingLongMessages(), 0u);
  // A new first piece replaces an unfinished message; a bad counter drops it.
  EXPECT_FALSE(stand_in_.Take("Acumular", Acumular("1", parts[0], "1 de 3")).request);
  outcome = stand_in_.Take("Acumular", Acumular("1", parts[0], "1 de 3"));
  // rfind from position 0 tests that the report starts with this text; the note that the new piece
  // 1 was kept follows it.
  EXPECT_EQ(
      outcome.report.rfind("dropped the unfinished long message of A0012345 (1 of 3 pieces)", 0),
      0u);
  // The first counter, "2 de 1", already drops the pending message, so the others meet an empty
  // map. "1 de 100000" is well formed but exceeds kMaxPieces, 256.
  for (const char* counter : {"2 de 1", "0 de 3", "um de 3", "1 de 100000"}) {
    outcome = stand_in_.Take("Acumular", Acumular("1", parts[1], counter));
    EXPECT_FALSE(outcome.request);
    EXPECT_NE(outcome.report.find("not a piece counter"), std::string::npos) << counter;
  }
  EXPECT_EQ(stand_in_.PendingLongMessages(), 0u);
}

// Needs no fixture, since packets are read and written as plain text without the contracts. The
// times have 0 milliseconds because the packet text stops at seconds.
TEST(DevicePackets, WhatIsWrittenReadsBackEqual) {
  AlarmPacket empty_answer;
  empty_answer.download = true;
  AlarmPacket accessory;
  accessory.identifier = "12";
  // Two empty texts must read back as two, not as none, and serials 0 and 65535 are the ends of
  // the range. An alarm's odometer is kept as text and may be "-5", which a position's odometer
  // may not.
  accessory.events = {Event(65535, "-5", {"", ""}), Event(1, "", {"a b"}), Event(0, "0")};
  PositionPacket position;
  position.time_gmt = {2026, 2, 28, 23, 59, 59, 0};
  position.latitude = -90000000;
  position.longitude = 180000000;
  position.odometer_m = 0;
  position.type = "";
  std::string error;
  for (const AlarmPacket& packet : {empty_answer, accessory}) {
    const auto read = ReadAlarmPacket(WriteAlarmPacket(packet), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, packet);
  }
  // With no events the text ends after the download flag, without a closing ';'.
  EXPECT_EQ(WriteAlarmPacket(empty_answer), "[a00;1");
  // 0 is a real reading and must not come back as unknown, nor unknown as 0.
  for (const auto odometer : {std::optional<int32_t>(0), std::optional<int32_t>()}) {
    position.odometer_m = odometer;
    const auto read = ReadPositionPacket(WritePositionPacket(position), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, position);
  }
}

}  // namespace
}  // namespace quorvel::testing::device_server
