// A driver terminal's downloads with the real programs: stavrik writes a "359", a "280" and an
// empty "359" through the real gastrow to a simulated terminal, which answers in download packets
// of 200 bytes (types 35, 144 and 208) and then ends the command; the joined records reach
// "Tarnwell". A text command "10" whose text is kept in the database takes it from the real
// corvane ("getDadosMensagem") and the terminal receives it. A recorder on the topic "Tarnwell"
// sees what corvane receives.
#ifdef QV_CORVANE_BINARY
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "keyboard/tests/terminal_road.h"
#include "testing/db/test_database.h"
#include "testing/devices/terminal_downloads.h"
#include "testing/devices/terminal_messages.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/wait.h"

namespace quorvel::keyboard {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// This number is both the code of the command sent and the CODIGOCOMANDODISPOSITIVO of the stored
// row, which ties the two together.
constexpr int kTextCommand = 710;
// The text goes unescaped between single quotes in the INSERT, so it must not hold a quote itself.
// Its length also has to fit the one length byte of the terminal's command; these 24 characters
// give 0x18.
constexpr const char* kStoredText = "Carga liberada na doca 3";

// The broker and the stored text are set up once for the suite, while each test gets its own road,
// with its programs and terminal, so nothing still running for one test reaches the next. Tests
// send a command with Send, play the terminal with Answer or the device itself, and then look at
// what reached Tarnwell with Received and at the command's end with Ended.
class MacroDownloadE2e : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // Without a database there is no connection to insert through, so the row is skipped and only
    // the broker is started.
    if (HasDatabase())
      Db().Execute(
          fmt::format("INSERT INTO COMANDOS_PLANOVIAGEM (CODIGO, CODIGOCOMANDODISPOSITIVO, "
                      "PARAMETROS) VALUES (1, {}, '{}')",
                      kTextCommand, kStoredText));
    broker_ = new testing::PrivateBroker();
    broker_->Start();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
    DatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // road would still be started, with the connection text of a database that may not be there.
    if (HasFatalFailure()) return;
    road_.Start(*broker_, Db().ConnectionText());
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so Stop can be reached without
  // Start having run.
  void TearDown() override { road_.Stop(); }

  void Send(int code, const std::string& id, const std::string& informacao) {
    road_.Send(code, id, informacao);
  }
  // The terminal takes the command, sends the download packets and ends the command.
  std::optional<testing::DeviceFrame> Answer(const std::vector<std::string>& packets) {
    // The result is empty both when no command comes within 20 seconds and when a reply cannot be
    // sent, so one ASSERT_TRUE in the caller covers the whole exchange. Replies go to the dest the
    // command itself carried.
    auto command = road_.device->ReadFrame(20000ms);
    if (!command) return command;
    for (const std::string& packet : packets)
      if (!road_.device->SendFrame(command->dest, 1, packet)) return std::nullopt;
    // This closes the exchange, so it has to follow the last packet.
    if (!road_.device->SendFrame(command->dest, 1, "[[")) return std::nullopt;
    return command;
  }
  std::optional<Json> Received(const std::string& function) { return road_.Received(function); }
  bool Ended(int code) { return road_.Ended(code); }

  static testing::PrivateBroker* broker_;
  test::TerminalRoad road_;
  // These references are bound when the fixture is built, before Start runs, so road_ must stay
  // declared above them. The two below refer to the unique_ptr itself and not to the program, and
  // so see the processes that exist once the road has started.
  const std::string& serial_ = road_.serial;
  std::unique_ptr<testing::ProgramProcess>& stavrik_ = road_.stavrik;
  std::unique_ptr<testing::ProgramProcess>& tunnel_ = road_.tunnel;
};

testing::PrivateBroker* MacroDownloadE2e::broker_ = nullptr;

TEST_F(MacroDownloadE2e, DownloadsInPacketsReachTarnwellWithTheRecordsSent) {
  // "359": eight form records, about 560 bytes, in three packets of type 35.
  std::string records;
  // The odometer and the field text both carry the index, so a lost, repeated or reordered record
  // shows up in the checks on dados.
  for (int i = 0; i < 8; ++i) {
    testing::TerminalForm form;
    form.date = testing::TerminalDateNow();
    form.odometer = 1000 + static_cast<uint32_t>(i);
    form.client = "C1";
    form.session = "S";
    form.function = {1, 4};
    form.fields = {{{1, 2}, "valor " + std::to_string(i), {}, 1}};
    records += testing::TerminalDownloadRecord(form);
  }
  const auto packets = testing::TerminalDownloadPackets(35, records);
  // With a single packet the test would no longer show that records cut at a packet border are
  // joined again.
  ASSERT_EQ(packets.size(), 3u);
  Send(701, "359", "Inicio=05/03/2026 14:07:09\r");
  const auto command = Answer(packets);
  ASSERT_TRUE(command) << stavrik_->Tail() << tunnel_->Tail();
  // After the first two bytes comes the Inicio date, one binary byte per part: 05/03/2026 14:07:09
  // gives 05 03 1A 0E 07 09, with the year as 26 (0x1A) and the hour as 14 (0x0E).
  EXPECT_EQ(command->body, std::string("p\x05\x05\x03\x1A\x0E\x07\x09", 8));
  const auto lista = Received("InformarListaDadosMacro");
  ASSERT_TRUE(lista) << stavrik_->Tail();
  EXPECT_EQ((*lista)["TipoBaixa"], true);
  const Json& dados = (*lista)["ListaDados"];
  ASSERT_EQ(dados.size(), 8u) << lista->dump();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dados[i]["Hodometro"], 1000 + i);
    // Only the last of the eight records has 0 here; the seven before it have 800.
    EXPECT_EQ(dados[i]["IDBaixa"], i < 7 ? 800 : 0);
    EXPECT_EQ(dados[i]["NumeroSerieAVL"], serial_);
    // The field id sent as the two bytes 1 and 2 comes back as four hex digits.
    EXPECT_EQ(dados[i]["ListaCampos"][0]["IdCampo"], "0102");
    EXPECT_EQ(dados[i]["ListaCampos"][0]["ValorCampo"], "valor " + std::to_string(i));
  }
  EXPECT_TRUE(Ended(701));

  // "280": six recorded functions, 360 bytes, in two packets of type 144.
  std::string blocks;
  for (int i = 0; i < 6; ++i) {
    testing::TerminalFunction function;
    function.date = testing::TerminalDateNow();
    function.odometer = 2000 + static_cast<uint32_t>(i);
    function.key = "PK*00000" + std::to_string(i);
    function.function = 77;
    // Each block repeats a letter of its own, 'a' to 'f', so values swapped between blocks are
    // noticed.
    function.values = {std::string(12, static_cast<char>('a' + i))};
    blocks += testing::TerminalFunctionBlock(function);
  }
  ASSERT_EQ(testing::TerminalDownloadPackets(144, blocks).size(), 2u);
  Send(702, "280", "Inicio=05/03/2026 14:07:09\r");
  ASSERT_TRUE(Answer(testing::TerminalDownloadPackets(144, blocks))) << stavrik_->Tail();
  const auto macros = Received("InserirBaixaMacros");
  ASSERT_TRUE(macros) << stavrik_->Tail();
  EXPECT_EQ((*macros)["NumeroSerie"], serial_);
  EXPECT_EQ((*macros)["TipoBaixa"], true);
  const Json& funcoes = (*macros)["Macros"];
  ASSERT_EQ(funcoes.size(), 6u) << macros->dump();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(funcoes[i]["Hodometro_Acumulado"], 2000 + i);
    // The '*' in the third place of the key sent arrives as 'A': "PK*000003" is reported as
    // "PKA000003".
    EXPECT_EQ(funcoes[i]["PK"], "PKA00000" + std::to_string(i));
    EXPECT_EQ(funcoes[i]["ID_Funcao"], 77);
    EXPECT_EQ(funcoes[i]["Lista_Campos"][0]["Valor"], std::string(12, static_cast<char>('a' + i)));
  }
  EXPECT_TRUE(Ended(702));

  // An empty "359": one packet of type 208 without data.
  Send(703, "359", "Inicio=05/03/2026 14:07:09\r");
  ASSERT_TRUE(Answer(testing::TerminalDownloadPackets(208, ""))) << stavrik_->Tail();
  const auto zerada = Received("InformarBaixaZerada");
  ASSERT_TRUE(zerada) << stavrik_->Tail();
  // The whole body is compared, so any key besides the serial number fails the test.
  EXPECT_EQ(*zerada, (Json{{"NumeroSerie", serial_}}));
  EXPECT_TRUE(Ended(703));
}

TEST_F(MacroDownloadE2e, TextCommandTakesItsTextFromCorvane) {
  // The additional information is empty, so the text the terminal gets below cannot have come from
  // the command itself.
  Send(kTextCommand, "10", "");
  const auto command = road_.device->AnswerCommand("[[", 30000ms);
  ASSERT_TRUE(command) << stavrik_->Tail();
  // The body is the two leading bytes, the text's length in one byte (24, or 0x18) and then the
  // text.
  EXPECT_EQ(command->body, std::string("p\x05") +
                               static_cast<char>(std::string(kStoredText).size()) + kStoredText);
  const auto history = Received("AdicionarMensagemHistorico");
  ASSERT_TRUE(history) << stavrik_->Tail();
  EXPECT_EQ((*history)["Mensagem"], kStoredText);
  EXPECT_EQ((*history)["ResultadoComando"], "S");
  EXPECT_TRUE(Ended(kTextCommand));
}

}  // namespace
}  // namespace quorvel::keyboard
#endif  // QV_CORVANE_BINARY
