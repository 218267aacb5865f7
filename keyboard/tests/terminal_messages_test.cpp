/*
 * Feeds raw terminal messages, built byte by byte, to TdmTunelMQ and compares the JSON it sends
 * through a recording broker. The fixture supplies the services a handler asks for, such as time
 * zone, command lookup and packet store, as small lambdas that tests replace or switch on before
 * sending a message. Refused messages are recognised by their log lines and by message counts that
 * stay the same. The reader functions beneath the handler are also tested directly. Recorded
 * messages are never cleared within a test, so expected counts are running totals.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/broker/latin1.h"
#include "common/log/quorvel_logger.h"
#include "keyboard/control/command_thread.h"
#include "keyboard/terminal/terminal_reader.h"
#include "keyboard/terminal/tunel_mq.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/log_files.h"
#include "testing/services.h"

namespace quorvel::keyboard {
namespace {

using Json = nlohmann::ordered_json;
const std::string kSerial = "00000003";

// Message bytes from a list of byte values.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  // Each value becomes one byte, with values above 127 wrapping into a possibly signed char; zero
  // bytes are kept because they are appended one at a time.
  for (int v : values) out += static_cast<char>(v);
  return out;
}
// Writes the lowest n bytes of the value, highest first, and drops whatever lies above them.
// Be(14130000, 4) gives 00 D7 9B 50 and Be(3, 2) gives 00 03.
std::string Be(int64_t value, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
// Puts one length byte before the text, so "C9" becomes 02 43 39. A text over 255 bytes would get
// a wrong length, as Be keeps just the low byte.
std::string Counted(const std::string& text) { return Be(static_cast<int64_t>(text.size()), 1) + text; }

// The fake clock starts at noon local time whatever the machine's zone is, so tests that derive
// GMT from local time get the same result everywhere.
platform::SystemTime Noon() {
  return platform::TDateTime::FromParts({2026, 12, 17, 12, 0, 0, 0}).ToSystemTimeFromLocal();
}

// The macro header of types 32-34 with a GMT date of day/month/year 10:00:00.
std::string MacroHeader(int type, int day, int month, int year) {
  // The tests rely on these values: packet 7, latitude before longitude, an hour meter of 2
  // (reported as 120 minutes), tree version 5 and CRC 99. The last text, "S*1 ", comes out as
  // "SA1", since '*' is replaced by 'A' and the blank is trimmed.
  return Bytes({'[', type, 0, 0, 7}) + Be(14130000, 4) + Be(28200000, 4) + Be(1000, 4) +
         Be(2, 4) + Bytes({day, month, year, 10, 0, 0}) + Counted("M1") + Be(5, 4) + Be(99, 4) +
         Counted("C1") + Counted("S*1 ");
}

// Holds the fake surroundings of a handler and keeps what it passes on: messages in broker_,
// packets in packets_ and log files under folder_.
class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() {
    // Places the program inside the temp folder, where Logs() later searches; the destructor sets
    // the path back to empty before the folder goes away.
    platform::SetProgramFileForTests(folder_.path() / "stavrik");
    log_.SetDiretorio("Logs");
    log_.SetPrefixo("terminal_");
    services_.fuso = [](const std::string&, int64_t, int64_t, platform::TDateTime, int) {
      return -3;
    };
    // Finds thread_ when the code matches and gives null otherwise. CodigoComando is read at the
    // time of the call, so a test can change it after the handler is built.
    services_.existe_comando = [this](int codigo, const std::string&) {
      return codigo == thread_->CodigoComando ? thread_ : nullptr;
    };
    services_.acumular = [this](int codigo, const std::shared_ptr<TThreadProcessador>&, int atual,
                                int total, const std::string& dados, const std::string&) {
      packets_.push_back({codigo, atual, total, dados});
    };
    services_.passenger.port = 1;
  }
  ~TerminalTest() override { platform::SetProgramFileForTests({}); }

  // Builds a new handler for each message, so a lambda or flag that a test has just changed in
  // services_ is in effect for the next message.
  void Processar(const std::string& message) {
    TdmTunelMQ(services_).Processar("12", kSerial, message, "T1");
  }
  // Returns the bodies in the order they were sent, counting from the start of the test.
  std::vector<Json> Bodies(const std::string& function) const {
    std::vector<Json> bodies;
    for (const auto& m : broker_.MessagesOf(function)) bodies.push_back(Json::parse(m.body));
    return bodies;
  }
  std::string Logs() {
    return quorvel::testing::ReadLogs(folder_.path(), "terminal_",
                                      quorvel::testing::LogDepth::kWholeSubtree);
  }

  struct Packet {
    int codigo, atual, total;
    std::string dados;
  };

  // The order matters: services_ and thread_ are built from the clock, broker and log above them,
  // and folder_ comes first so that it is removed after everything that may write into it.
  quorvel::testing::TempFolder folder_{"qv_terminal"};
  quorvel::testing::FakeClock clock_{Noon()};
  quorvel::testing::RecordingBroker broker_;
  common::TQuorvelLogger log_{clock_};
  TerminalServices services_{clock_, broker_, log_};
  std::shared_ptr<TThreadProcessador> thread_ = std::make_shared<TThreadProcessador>(
      CommandThreadServices{clock_, broker_, log_, {}, {}});
  std::vector<Packet> packets_;
};

// Separates three outcomes: types that are ignored without a trace, an unknown type that leaves a
// log line, and a type that sends once its switch is on.
TEST_F(TerminalTest, MessagesByTypeByte) {
  Processar(Bytes({'[', 1, 9, 9}));                   // nothing at all
  // Dropping the first two bytes and putting '[' and 32 back gives the very header sent again
  // below, so envio_automatico alone makes the difference.
  Processar(Bytes({'[', 32}) + MacroHeader(32, 17, 12, 26).substr(2));  // switched off: silent
  Processar("[");                                     // too short
  Processar(Bytes({'X', 10, 0, 0}));                  // no start mark
  EXPECT_TRUE(broker_.Messages().empty());
  EXPECT_EQ(Logs().find("Mensagem não processada"), std::string::npos);

  Processar(Bytes({'[', 200, 1}));
  EXPECT_TRUE(broker_.Messages().empty());
  EXPECT_NE(Logs().find("Mensagem não processada [00000003] [200]"), std::string::npos);

  services_.envio_automatico = true;
  Processar(MacroHeader(32, 17, 12, 26));
  const auto sync = Bodies("EnviarMacro");
  ASSERT_EQ(sync.size(), 1u);
  // Comparing the dumped text also fixes key order and types, because ordered_json keeps insertion
  // order: the version is the text "5" while the CRC is the number 99.
  EXPECT_EQ(sync[0].dump(),
            R"({"Origem":"stavrik.ProcessarSincronizacaoMacros","Dispositivo":"00000003","Versao":"5","CRC":99})");
  EXPECT_EQ(broker_.MessagesOf("EnviarMacro")[0].topic, "DBClient");
}

// Type 8 loses its four leading bytes, leaving "AB", while type 9 is passed on whole. An
// information text without numbers still stores the packet, as 0 of 0.
TEST_F(TerminalTest, AcumularStripsTheAnswerHeaderAndReadsThePacketNumber) {
  thread_->CodigoComando = 7;
  thread_->CodigoUsuario = 5;
  TdmTunelMQ handler(services_);
  handler.Acumular(kSerial, 10, 7, Bytes({'[', 8, 1, 2, 'A', 'B'}), "3 de 10", "T1");
  handler.Acumular(kSerial, 10, 7, Bytes({'[', 9, 1, 2, 'A'}), "x", "T1");
  ASSERT_EQ(packets_.size(), 2u);
  EXPECT_EQ(packets_[0].dados, "AB");
  EXPECT_EQ(packets_[0].atual, 3);
  EXPECT_EQ(packets_[0].total, 10);
  EXPECT_EQ(packets_[1].dados, Bytes({'[', 9, 1, 2, 'A'}));
  EXPECT_EQ(packets_[1].atual, 0);
  EXPECT_EQ(packets_[1].total, 0);
  const auto copies = Bodies("Acumular");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].dump(), R"({"CodigoComandosDispositivos":7,"Informacao":"3 de 10"})");
  EXPECT_EQ(broker_.MessagesOf("Acumular")[0].topic, "DBClient");

  // No copy for the users 0 and 100, nor for command code 0.
  for (int user : {0, 100}) {
    thread_->CodigoUsuario = user;
    handler.Acumular(kSerial, 10, 7, "[x", "1 de 1", "T1");
  }
  // The thread's code is set to 0 as well so that the lookup still finds it; the missing copy then
  // comes from the code being 0, not from an absent command.
  thread_->CodigoComando = 0;
  thread_->CodigoUsuario = 5;
  handler.Acumular(kSerial, 10, 0, "[x", "1 de 1", "T1");
  EXPECT_EQ(Bodies("Acumular").size(), 2u);
  // Two packets from the first part, two for the users 0 and 100 and one for code 0: leaving out
  // the copy never leaves out the packet itself.
  EXPECT_EQ(packets_.size(), 5u);
}

// The two numbers are read independently: "x de 5" gives 0 and 5. Blanks around them are optional,
// and a text without "de" gives 0 for both.
TEST(TerminalReader, PacketNumbers) {
  const struct {
    const char* text;
    int atual, total;
  } cases[] = {{"3 de 10", 3, 10}, {" 3de10 ", 3, 10}, {"abc", 0, 0}, {"x de 5", 0, 5}, {"", 0, 0}};
  for (const auto& c : cases) {
    const PacketNumber n = LerInformacao(c.text);
    EXPECT_EQ(n.atual, c.atual) << c.text;
    EXPECT_EQ(n.total, c.total) << c.text;
  }
  // Three bytes are fewer than the four-byte header of type 8, so the result is empty instead of
  // an out-of-range cut.
  EXPECT_EQ(DadosAcumular(Bytes({'[', 8, 1})), "");
}

// Builds a full login of 41 bytes and cuts it to the asked length. The fixed fields end at byte
// 31, followed by KmCal (4 bytes), Pulsos (4) and Fator (2).
std::string Login(int fuso, size_t length) {
  std::string m = Bytes({'[', 154}) + "FW12345" + "SERIAL01" + Bytes({fuso}) + Be(3, 2) + "MCNAB" +
                  Bytes({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) + Be(1500, 4) + Be(2000, 4) +
                  Be(7, 2);
  return m.substr(0, length);
}

TEST_F(TerminalTest, Logins) {
  Processar(Login(253, 41));
  // At 35 bytes the four bytes of KmCal are present, yet all three trailing values are expected as
  // 0: they are not taken from an incomplete tail.
  Processar(Login(3, 35));
  const auto logins = Bodies("LoginTeclado");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0]["NumeroSerie"], kSerial);
  EXPECT_EQ(logins[0]["Tecnologia"], "10");
  const Json& full = logins[0]["Info_Login"];
  EXPECT_EQ(full["Versao_FW"], "FW12345");
  EXPECT_EQ(full["Serial_Equipamento"], "SERIAL01");
  // Byte 253 is read as signed, 253 - 256 = -3, while the 3 of the second login stays 3.
  EXPECT_EQ(full["Fuso_Horario"], -3);
  EXPECT_EQ(full["Versao_Arvore_Macro"], 3);
  EXPECT_EQ(full["BT_Visivel"], "B");
  EXPECT_EQ(full["BT_MacAddress"], "001A2B3C4D5E");
  EXPECT_EQ(full["KmCal"], 1500.0);
  EXPECT_EQ(full["Pulsos"], 2000);
  EXPECT_EQ(full["Fator"], 7);
  const Json& short_login = logins[1]["Info_Login"];
  EXPECT_EQ(short_login["Fuso_Horario"], 3);
  EXPECT_EQ(short_login["KmCal"], 0.0);
  EXPECT_EQ(short_login["Pulsos"], 0);
  EXPECT_EQ(short_login["Fator"], 0);

  // Both texts are padded to eight characters, and the blanks are trimmed on either side: " RF0001
  // " becomes "RF0001".
  Processar(Bytes({'[', 136}) + "V1.2    " + " RF0001 ");
  const auto rfid = Bodies("RFIDAtualizarVersaoFirmware");
  ASSERT_EQ(rfid.size(), 1u);
  EXPECT_EQ(rfid[0].dump(),
            R"({"NumeroSerie":"00000003","Versao":"V1.2","Serial":"RF0001","OrigemRFID":false})");

  // A login cut before its fixed fields is refused with its log line, and nothing is sent.
  Processar(Login(3, 20));
  EXPECT_EQ(Bodies("LoginTeclado").size(), 2u);
}

TEST_F(TerminalTest, LocationsAndAlarms) {
  // Longitude comes before latitude here, the reverse of MacroHeader, so swapping the two reads
  // would show up in the values expected below.
  auto location = [](int64_t lon, int64_t lat) {
    return Bytes({'[', 64, 13, 45, 17, 12, 26}) + Be(lon, 4) + Be(lat, 4) + Counted("Posto") +
           Counted("C9");
  };
  // One zero coordinate is enough for the refusal; the longitude in this message is valid.
  Processar(location(28200000, 0));  // latitude 0: refused
  EXPECT_TRUE(broker_.Messages().empty());
  EXPECT_NE(Logs().find("Mensagem do AVL 00000003 não foi adicionada por possuir pontos zerados!"),
            std::string::npos);
  Processar(location(28200000, 14130000));
  const auto sent = Bodies("CadastrarLocalizacao");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["Descricao"], "Posto");
  EXPECT_EQ(sent[0]["CodigoCliente"], "C9");
  EXPECT_EQ(sent[0]["PontoAVL"]["Latitude"], -23550000);
  EXPECT_EQ(sent[0]["PontoAVL"]["Longitude"], -47000000);

  // An alarm of 20 bytes has no additional information; the compact layout from byte 1 puts
  // '[' and the type where the time is, so the server's time is taken.
  Processar(Bytes({'[', 97, 0}) + Be(28200000, 4) + Be(14130000, 4) + Bytes({60, 10, 9}) +
            Bytes({0, 0, 0, 0, 0}) + Bytes({42}));
  // The event identifier is the last of the 20 bytes, 42, and is sent as text.
  const auto alarm = Bodies("InserirEvento");
  ASSERT_EQ(alarm.size(), 1u);
  EXPECT_EQ(alarm[0]["IdentificadorEvento"], "42");
  EXPECT_EQ(alarm[0]["InformacaoAdicional"], "");
}

// Covers a form without fields, one with a field, and the two reasons for which a form is dropped:
// an old date and a running download.
TEST_F(TerminalTest, FormMessages) {
  // A form with 0 fields, and one with a field whose identifier bytes are 1, 12, 5.
  Processar(MacroHeader(33, 17, 12, 26) + Bytes({1, 4}) + Be(0, 2));
  // Identifiers are counted bytes written in decimal, at least two digits each: 1, 12, 5 become
  // "011205" and 123 becomes "123". The field's text has '*' turned into 'A', and the closing byte
  // 2 is its status.
  Processar(MacroHeader(33, 17, 12, 26) + Bytes({1, 4}) + Be(1, 2) + Bytes({3, 1, 12, 5}) +
            Counted("a*b") + Bytes({1, 123}) + Bytes({2}));
  const auto forms = Bodies("InformarDadosMacro");
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(broker_.MessagesOf("InformarDadosMacro")[0].topic, "Tarnwell");
  EXPECT_EQ(forms[0]["TipoBaixa"], false);
  EXPECT_EQ(forms[0]["TunelOrigem"], "T1");
  const Json& mobile = forms[0]["ListaDados"];
  EXPECT_EQ(mobile["NumeroSerieAVL"], kSerial);
  EXPECT_EQ(mobile["IDFuncao"], "04");
  EXPECT_EQ(mobile["IDPacote"], 7);
  EXPECT_EQ(mobile["VersaoArvore"], "5");
  EXPECT_EQ(mobile["Sessao"], "SA1");
  EXPECT_EQ(mobile["Latitude"], -23550000);
  EXPECT_EQ(mobile["Horimetro"], 120);
  EXPECT_TRUE(mobile["ListaCampos"].empty());
  const Json& field = forms[1]["ListaDados"]["ListaCampos"][0];
  EXPECT_EQ(field["IdCampo"], "011205");
  EXPECT_EQ(field["ValorCampo"], "aAb");
  EXPECT_EQ(field["IdValorValido"], "123");
  EXPECT_EQ(field["Status"], 2);

  // A header 400 days old is refused and its form is not passed on.
  Processar(MacroHeader(33, 12, 11, 25) + Bytes({1, 4}) + Be(0, 2));
  EXPECT_EQ(Bodies("InformarDadosMacro").size(), 2u);
  EXPECT_NE(Logs().find("Data inválida"), std::string::npos);

  // A form while a download runs for the terminal is dropped.
  services_.comando_baixa = [this](const std::string&) { return thread_; };
  // The header is valid and dated today, so the running download is the sole reason that the total
  // stays at 2.
  Processar(MacroHeader(33, 17, 12, 26) + Bytes({1, 4}) + Be(0, 2));
  EXPECT_EQ(Bodies("InformarDadosMacro").size(), 2u);
  EXPECT_NE(Logs().find("Existe um comando de baixa pendente!"), std::string::npos);
}

// Goes through the smaller message types one after another. The query differs from a form in that
// its field has no status byte, so Status is 0, and in that "a*b" keeps its '*'.
TEST_F(TerminalTest, QueryCalibrationsAndText) {
  // Type 34: the query's function, its field and the fields asked, with no '*' replacement.
  Processar(MacroHeader(34, 17, 12, 26) + Bytes({1, 4}) + Bytes({1, 9}) + Be(1, 2) +
            Bytes({2, 1, 12}) + Counted("a*b") + Bytes({1, 3}));
  const auto query = Bodies("ConsultaMacros");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0]["Dispositivo"], "10");
  EXPECT_EQ(query[0]["ListaDados"]["IDFuncao"], "04");
  EXPECT_EQ(query[0]["ListaDados"]["IDCampo"], "09");
  EXPECT_EQ(query[0]["ListaDados"]["ListaCampos"][0].dump(),
            R"({"IdCampo":"0112","ValorCampo":"a*b","IdValorValido":"03","Status":0})");

  // Type 66 (enabled): the distance in metres; a comma makes it fail with its line.
  services_.calibracao_manual = true;
  // The layout has longitude first and ends with the distance as counted text, which is how a
  // comma can reach the number conversion.
  auto calibration = [](const std::string& km) {
    return Bytes({'[', 66, 0, 17, 12, 26, 10, 0, 0}) + Be(28200000, 4) + Be(14130000, 4) +
           Be(123456, 4) + Counted(km);
  };
  Processar(calibration("1,5"));
  EXPECT_TRUE(Bodies("CalibrarHodometro").empty());
  EXPECT_NE(Logs().find("CalibrarHodometro[00000003]"), std::string::npos);
  Processar(calibration("150"));
  const auto km = Bodies("CalibrarHodometro");
  ASSERT_EQ(km.size(), 1u);
  EXPECT_EQ(km[0]["KM"], 150);
  EXPECT_EQ(km[0]["HodometroAcumulado"], 123456);
  EXPECT_EQ(km[0]["Latitude"], -23550000);
  EXPECT_EQ(km[0]["Longitude"], -47000000);
  // The message carries 10:00 GMT and the fixture's time zone is -3, so 07:00 is sent. The
  // tolerance of 1e-6 days is about 0.09 seconds.
  EXPECT_NEAR(km[0]["DataHora"].get<double>(),
              platform::TDateTime::FromParts({2026, 12, 17, 7, 0, 0, 0}).Value(), 1e-6);

  // Type 116: equipment 0 is "00", anything else "12"; the hour meter in minutes.
  Processar(Bytes({'[', 116, 0, 0}) + Be(5, 3) + Bytes({0}) + Be(7000, 4));
  Processar(Bytes({'[', 116, 0, 3}) + Be(5, 3) + Bytes({0}) + Be(7000, 4));
  const auto hours = Bodies("CalibracaoHodometro");
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].dump(),
            R"({"NumeroSerie":"00000003","Equipamento":"00","Horimetro":300,"Hodometro":7000})");
  EXPECT_EQ(hours[1]["Equipamento"], "12");

  // Type 92: a text only when byte 3 is not 0.
  Processar(Bytes({'[', 92, 0}) + "nada");
  // The earlier message also contains a text, "nada"; since a single history message is expected,
  // it is byte 3 that decides and not the presence of text.
  Processar(Bytes({'[', 92, 1}) + "Chegou");
  const auto text = Bodies("AdicionarMensagemHistorico");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].dump(),
            R"({"NumeroSerie":"00000003","Tecnologia":"10","CodigoUsuario":0,"Origem":"M","Mensagem":"Chegou","ResultadoComando":"S"})");
}

// The choice depends on the firmware key and on whether the terminal's packet equals the vehicle's
// 7. The lower-case "keyg02ka" must behave like upper case. An equal packet, a key that is too old
// or a missing vehicle leads to the CRC check.
TEST_F(TerminalTest, ShortStatusChoosesACrcCheckOrADownload) {
  struct Case {
    const char* key;  // Versao_FW_KEY; empty: no vehicle came
    int packet;       // byte 4; the vehicle's IDPacote is 7
    const char* sent;
  };
  const Case cases[] = {
      {"keyg02ka", 8, "InserirComandoMacros2"},  // chars 5-6 "02", "G02KA" >= "G02K"
      {"KEYG02KA", 7, "MacrosVerificarCRCCG"},   // the terminal holds the packet already
      {"KEYG01KA", 8, "MacrosVerificarCRCCG"},   // "G01KA" < "G02K"
      {"KEYG34XX", 8, ""},                       // 34: the first download kind, nothing sent
      {"KEYG34XX", 7, "MacrosVerificarCRCCG"},
      {"", 8, "MacrosVerificarCRCCG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + std::to_string(c.packet));
    // Counting from here checks that each case sends exactly one message, or none where the
    // expected name is empty.
    const size_t before = broker_.Messages().size();
    const std::string key = c.key;
    // The lambda refers to this pass's key and case, so it has to be set anew in each pass. An
    // empty key stands for a lookup that found no vehicle.
    services_.identificar_veiculo =
        [&](const std::string&) -> std::optional<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico> {
      if (key.empty()) return std::nullopt;
      contracts::Tarnwell_Intf::TVeiculoBaixaHistorico v;
      v.CodigoVeiculo = 1;
      v.CodigoDispositivo = 2;
      v.Versao_FW_KEY = key;
      v.IDPacote = 7;
      return v;
    };
    // Byte 3 set: the GMT date of bytes 11-16; the tables' CRC in bytes 9-10.
    Processar(Bytes({'[', 10, 1, c.packet, 0, 0, 0, 0, 0x12, 0x34, 17, 12, 26, 9, 30, 0}));
    const auto messages = broker_.Messages();
    ASSERT_EQ(messages.size(), before + (*c.sent ? 1u : 0u));
    if (*c.sent) {
      EXPECT_EQ(messages.back().function, c.sent);
    }
    if (std::string(c.sent) == "MacrosVerificarCRCCG") {
      const Json crc = Bodies(c.sent).back();
      // The two CRC bytes 0x12 and 0x34 are joined with the high byte first.
      EXPECT_EQ(crc["CodigoCRC"], 0x1234);
      EXPECT_NEAR(crc["DataHoraGMT"].get<double>(),
                  platform::TDateTime::FromParts({2026, 12, 17, 9, 30, 0, 0}).Value(), 1e-6);
    } else if (std::string(c.sent) == "InserirComandoMacros2") {
      EXPECT_EQ(Bodies(c.sent).back()["IDPacote"], c.packet);
    }
  }
  // Byte 3 = 0: the server's time less the fixed point's offset (-3) is the GMT time.
  services_.identificar_veiculo = [](const std::string&) { return std::nullopt; };
  // The lookup was replaced before this call because the loop's lambda refers to locals that no
  // longer exist. The time follows from noon: 12:00 - (-3) = 15:00.
  Processar(Bytes({'[', 10, 0, 8, 0, 0, 0, 0, 0, 5}));
  const Json crc = Bodies("MacrosVerificarCRCCG").back();
  EXPECT_EQ(crc["CodigoCRC"], 5);
  EXPECT_NEAR(crc["DataHoraGMT"].get<double>(),
              platform::TDateTime::FromParts({2026, 12, 17, 15, 0, 0, 0}).Value(), 1e-6);
}

// A field: counted value, subgroup count, subfields.
std::string Field(const std::string& value, std::vector<std::string> subfields = {}) {
  // Subfields follow their count with no total length before them, so a reader can find the next
  // field just by walking through the nested ones. Field("x", {Field("y")}) gives 01 78 01 01 79
  // 00.
  std::string out = Counted(value) + Bytes({static_cast<int>(subfields.size())});
  for (const auto& s : subfields) out += s;
  return out;
}

TEST(TerminalReader, FieldTreeMovesPastEverySubgroup) {
  // A(B(C, D), E), then F: the subfield B has subgroups of its own.
  const std::string bytes =
      Field("A", {Field("B", {Field("C"), Field("D*")}), Field("E")}) + Field("F");
  const TerminalBytes m(bytes);
  // Positions count from 1, so after the last of the n bytes the cursor stands at n + 1. LerCampo
  // moves it past the whole tree, and the second call depends on that: stopping early inside A
  // would make it read a subfield instead of F.
  size_t cursor = 1;
  contracts::Tarnwell_Intf::TMacros_Campos a, f;
  LerCampo(m, cursor, a);
  LerCampo(m, cursor, f);
  EXPECT_EQ(cursor, bytes.size() + 1);
  EXPECT_EQ(f.Valor, "F");
  ASSERT_EQ(a.Lista_Campos->Count(), 2);
  const auto& b = a.Lista_Campos.Get()[0];
  EXPECT_EQ(b.Valor, "B");
  ASSERT_EQ(b.Lista_Campos->Count(), 2);
  EXPECT_EQ(b.Lista_Campos->operator[](1).Valor, "DA");
  EXPECT_EQ(a.Lista_Campos.Get()[1].Valor, "E");

  // A count that runs past the end is an error, not a read of other bytes.
  size_t at = 1;
  contracts::Tarnwell_Intf::TMacros_Campos broken;
  // A announces three subfields but B is the only one there, so reading the second runs out of
  // bytes and throws.
  EXPECT_THROW(LerCampo(TerminalBytes(Counted("A") + Bytes({3}) + Field("B")), at, broken),
               TerminalReadError);
}

std::string Block(int size, int fields_bytes_count, const std::string& fields) {
  // The fixed part takes 38 bytes, and the size in front counts the whole block, its own two bytes
  // included. The hour meter is 3, which is expected as "180".
  std::string b = Be(size, 2) + Bytes({1, 17, 12, 26, 10, 0, 0}) + Be(500, 4) + Be(28200000, 4) +
                  Be(14130000, 4) + Be(3, 3) + Be(9, 2) + "PK*000001" + Be(77, 2) +
                  Bytes({fields_bytes_count}) + fields;
  // Zero bytes fill the block up to its stated size: x with its subfield y ends at 44 and is
  // padded to 45. A size smaller than the content would cut fields off.
  b.resize(static_cast<size_t>(size), '\0');
  return b;
}

// The second block must be found by the first one's stated size and not by where its fields end,
// as padding lies between them. Both blocks go out as two entries of one message.
TEST_F(TerminalTest, RecordedMacroFunctions) {
  services_.identificar_veiculo = [](const std::string&) {
    contracts::Tarnwell_Intf::TVeiculoBaixaHistorico v;
    v.NumeroSerie = kSerial;
    v.CodigoVeiculo = 4;
    v.Versao_FW_KEY = "KEYG02K";
    return std::optional(v);
  };
  // Two blocks of 45 and 50 bytes and 2 trailing bytes that are not read.
  Processar(Bytes({'[', 113, 0, 0, 0}) + Block(45, 1, Field("x", {Field("y")})) +
            Block(50, 2, Field("p") + Field("q")) + Bytes({0xEE, 0xEE}));
  const auto sent = Bodies("InserirBaixaMacros");
  ASSERT_EQ(sent.size(), 1u);
  const Json& macros = sent[0]["Macros"];
  ASSERT_EQ(macros.size(), 2u);
  EXPECT_EQ(macros[0]["PK"], "PKA000001");
  EXPECT_EQ(macros[0]["ID_Funcao"], 77);
  EXPECT_EQ(macros[0]["Horimetro"], "180");
  EXPECT_EQ(macros[0]["Lista_Campos"][0]["Lista_Campos"][0]["Valor"], "y");
  EXPECT_EQ(macros[1]["Lista_Campos"][1]["Valor"], "q");
  // Each step of the reading is logged, the field tree with its values, in reading order.
  const std::string logs = Logs();
  size_t at = 0;
  // Each step is searched from just after the previous match, so the list must appear in this
  // order although other lines may lie between. A repeated step such as "TAMANHO TOTAL FUNCAO"
  // needs a second line of its own.
  for (const char* step : {"ExisteComando", "INICIANDO FUNCÃO MACROS", "CRIAR LISTA MACROFUNCOES",
                           "TAMANHO TOTAL FUNCAO", "PACOTE INF", "LATITUDE", "NUMERO_CAMPOS",
                           "ADICIONARCAMPOS", "TAMANHO_CAMPO=1", "CAMPO.VALOR = x",
                           "NUMEROSUBGRUPOS = 1", "MSGSUBGRUPOS", "ADICIONAR CAMPO",
                           "CAMPO.VALOR = y", "NUMEROSUBGRUPOS = 0", "DEC SUBGRUPOS",
                           "DEC NUMEROCAMPOS", "FINAL", "TAMANHO TOTAL FUNCAO", "CAMPO.VALOR = q",
                           "FINAL", "FINAL1"}) {
    at = logs.find(std::string("TTunelDispositivo.ProcessarMacro[00000003] - ") + step, at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << logs;
    ++at;
  }

  // Without a vehicle nothing is sent.
  services_.identificar_veiculo = [](const std::string&) {
    return std::optional<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico>();
  };
  Processar(Bytes({'[', 113, 0, 0, 0}) + Block(45, 0, "") + Bytes({0, 0}));
  EXPECT_EQ(Bodies("InserirBaixaMacros").size(), 1u);
}

// The next-to-last byte selects the actions: 1 sends a download and a CRC check, 3 a CRC check and
// a table rebuild. As counts are running totals, the download staying at 1 after the second
// message shows that code 3 sends none.
TEST_F(TerminalTest, StatusWithFullHeader) {
  auto status = [](int code) {
    return MacroHeader(26, 17, 12, 26) + Be(0, 4) + Bytes({1, 4}) + Be(0x1234, 2) +
           Bytes({code, 9});
  };
  Processar(status(1));  // download, CRC check, no table rebuild
  EXPECT_EQ(Bodies("InserirComandoMacros2").size(), 1u);
  EXPECT_EQ(Bodies("MacrosVerificarCRCCG").size(), 1u);
  EXPECT_EQ(Bodies("InformarDadosMacro").size(), 0u);
  EXPECT_EQ(Bodies("MacrosVerificarCRCCG")[0]["CodigoCRC"], 0x1234);
  Processar(status(3));  // CRC check and table rebuild
  EXPECT_EQ(Bodies("InserirComandoMacros2").size(), 1u);
  EXPECT_EQ(Bodies("MacrosVerificarCRCCG").size(), 2u);
  ASSERT_EQ(Bodies("InformarDadosMacro").size(), 1u);
  // The rebuild uses the same function as a macro form but with TipoBaixa true, where a form sends
  // false.
  EXPECT_EQ(Bodies("InformarDadosMacro")[0]["TipoBaixa"], true);
}

// A raw coordinate is multiplied by -5/3 and rounded to the nearest whole number: 14130000 gives
// -23550000, and 1 gives -1.67, rounded to -2.
TEST(TerminalReader, Conversions) {
  EXPECT_EQ(CoordenadaMicrograus(14130000), -23550000);
  EXPECT_EQ(CoordenadaMicrograus(-1), 2);  // 1.67
  EXPECT_EQ(CoordenadaMicrograus(1), -2);
  EXPECT_EQ(CoordenadaMicrograus(0), 0);
  const auto y2005 = DataHoraTerminal(1, 2, 5, 3, 4, 5);
  ASSERT_TRUE(y2005);
  EXPECT_EQ(y2005->ToParts().year, 2005);
  // The year byte is not simply added to 2000 over its whole range: 5 gives 2005, but 106 gives a
  // date 7168 days after 1 February 2006.
  const auto y106 = DataHoraTerminal(1, 2, 106, 3, 4, 5);
  ASSERT_TRUE(y106);
  EXPECT_EQ(y106->Value() - platform::TDateTime::FromParts({2006, 2, 1, 3, 4, 5, 0}).Value(),
            7168);
  // A date or time that doesn't exist gives an empty result instead of rolling over: 31 February
  // doesn't become March, and hour 24 doesn't become the next day.
  EXPECT_FALSE(DataHoraTerminal(31, 2, 24, 0, 0, 0));
  EXPECT_FALSE(DataHoraTerminal(1, 1, 24, 24, 0, 0));
}

}  // namespace
}  // namespace quorvel::keyboard
