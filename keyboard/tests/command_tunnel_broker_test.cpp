// A terminal command carried by the real stavrik through the real tunnel gastrow to a simulated
// device, on a broker of the test's own (so no other tunnel answers): written and answered,
// refused by the device, and for a device that is not connected. "DBClient" is a stand-in that
// records the reports. The other way, a driver terminal's login and form go from the device
// through gastrow and stavrik to a "Tarnwell" stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "contracts/runtime/number_text.h"
#include "platform/clock/date_time.h"
#include "testing/devices/device_simulator.h"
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

// Body of a ReceberComandos message with one command. Its parameters hold two fields: the text
// "p5", which becomes the letter p and byte 05, and the word 258, which becomes 01 02. The short
// keys work because the values are read by position.
std::string Commands(const std::string& serial, int code) {
  Json command = {
      {"Codigo", code},
      {"CodigoUsuario", 3},
      {"IdentificadorComando", "01"},
      {"IdentificadorDispositivo", "1"},
      {"NumeroSerie", serial},
      {"Parametros",
       "TimeOut=00:04:00\rTotal=2\rE=\rA=\rT=1\rC=S\rV=p5\rE=1:1\rA=T\rT=2\rC=W\rV=258\r"},
      {"TunelOrigem", ""}};
  return Json{{"Comandos", Json::array({command})}}.dump();
}

class CommandThroughTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new testing::PrivateBroker();
    broker_->Start();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  // Collects, in order of arrival, the status reports that DBClient received for one command code.
  // It reads the full record again on each call, so earlier commands stay visible and the code
  // filter is what separates them.
  std::vector<Json> Status(int code) const {
    std::vector<Json> status;
    for (const auto& frame : db_client_->Received()) {
      if (frame.Header("Funcao") != "AtualizarStatusPendencia") continue;
      // Exceptions are turned off here: a body that does not parse becomes a discarded value,
      // which the is_object test then skips.
      const Json body = Json::parse(frame.body, nullptr, false);
      if (body.is_object() && body.value("CodigoPendencia", 0) == code) status.push_back(body);
    }
    return status;
  }
  // The final report of a command ("X"), once it came.
  std::optional<Json> Final(int code) {
    // Stays empty when the 20 seconds pass without an "X", so callers test the optional rather
    // than the result of the wait.
    std::optional<Json> last;
    testing::WaitUntil(
        [&] {
          const auto s = Status(code);
          // Only the newest report is looked at, so an "E" still on top keeps the wait going.
          if (!s.empty() && s.back()["StatusPendencia"] == "X") last = s.back();
          return last.has_value();
        },
        20s);
    return last;
  }
  // Addresses the message to identity_, the same name that SetUp writes as Identificador in
  // stavrik's settings.
  void Send(const std::string& serial, int code) {
    db_client_->Send({"TecladoVelmira", "ReceberComandos", identity_, Commands(serial, code)});
  }

  void SetUp() override {
    // The same port goes into gastrow's settings and into the simulator's connection, which is how
    // the two meet.
    const uint16_t device_port = static_cast<uint16_t>(testing::FreeTcpPort());
    identity_ = testing::UniqueName("stavrik_tunnel");
    std::filesystem::create_directories(folder_.path() / "tunnel");
    std::filesystem::create_directories(folder_.path() / "keyboard");
    tunnel_ = std::make_unique<testing::ProgramProcess>(
        folder_.path() / "tunnel", QV_GASTROW_BINARY, testing::UniqueName("gastrow_kb"));
    tunnel_->WriteFile(tunnel_->name() + ".dat",
                       "[Interface]\nPortaConsole=0\n[Configuracoes]\nPort=" +
                           std::to_string(device_port) + "\n[ActiveMQ]\nIP=" + broker_->host() +
                           "\nPorta=" + std::to_string(broker_->port()) + "\n");
    stavrik_ = std::make_unique<testing::ProgramProcess>(folder_.path() / "keyboard",
                                                         QV_STAVRIK_BINARY, identity_);
    stavrik_->WriteFile(
        identity_ + ".dat",
        "[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n[ActiveMQ]\nIP=" + broker_->host() +
            "\nPorta=" + std::to_string(broker_->port()) + "\nIdentificador=" + identity_ + "\n");
    db_client_ = std::make_unique<testing::ScriptedPeer>(broker_->host(), broker_->port(),
                                                         "DBClient", "DBClient");
    tarnwell_ = std::make_unique<testing::ScriptedPeer>(broker_->host(), broker_->port(),
                                                        "Tarnwell", "Tarnwell");
    ASSERT_TRUE(tunnel_->Run());
    ASSERT_TRUE(stavrik_->Run());
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          // Each attempt starts with a new simulator, because gastrow may not be listening yet and
          // a half-made connection should not carry over to the next try.
          device_ = std::make_unique<testing::DeviceSimulator>();
          return device_->Connect("127.0.0.1", device_port) && device_->LogIn(serial_);
        },
        60s, 200ms))
        << tunnel_->Tail();
    // The log line is the sign that stavrik has its broker connection; a command sent earlier
    // could find nobody subscribed. The same holds for gastrow below.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return stavrik_->Count("Gerenciamento de ActiveMQ OK") > 0; }, 60s))
        << stavrik_->Tail();
    ASSERT_TRUE(
        testing::WaitUntil([&] { return tunnel_->Count("Gerenciamento ActiveMQ Ok") > 0; }, 60s))
        << tunnel_->Tail();
  }

  static testing::PrivateBroker* broker_;
  // Members are destroyed in reverse order, so the folder declared here goes after the processes
  // that work in it.
  testing::TempFolder folder_{"qv_stavrik_tunnel"};
  // The number stays between 100000 and 999999: process 1234567 gives 100000 + 334567 = 434567. It
  // therefore keeps six digits and cannot equal "KB000000", the device that is not connected.
  const std::string serial_ = "KB" + std::to_string(100000 + ::getpid() % 900000);
  std::string identity_;
  std::unique_ptr<testing::ProgramProcess> tunnel_;
  std::unique_ptr<testing::ProgramProcess> stavrik_;
  std::unique_ptr<testing::ScriptedPeer> db_client_;
  std::unique_ptr<testing::ScriptedPeer> tarnwell_;
  std::unique_ptr<testing::DeviceSimulator> device_;
};

testing::PrivateBroker* CommandThroughTunnel::broker_ = nullptr;

TEST_F(CommandThroughTunnel, AnswersOfTheDeviceAndTheTunnelGiveTheirReports) {
  // Written and answered: the device gets the command's bytes, the command ends "X".
  Send(serial_, 601);
  const auto written = device_->AnswerCommand("[[", 20000ms);
  ASSERT_TRUE(written) << stavrik_->Tail() << tunnel_->Tail();
  // Letter and command byte first, then 258 as two bytes with the high one in front.
  EXPECT_EQ(written->body, std::string("p\x05\x01\x02", 4));
  auto final = Final(601);
  ASSERT_TRUE(final) << stavrik_->Tail();
  EXPECT_EQ((*final)["TempoTimeout"], 0);
  // The first report is "E", so the command was announced as executing before its final "X".
  EXPECT_EQ(Status(601).front()["StatusPendencia"], "E");

  // Refused by the device: "X" with the reconnection deadline of its first line.
  Send(serial_, 602);
  ASSERT_TRUE(device_->AnswerCommand("[Z", 20000ms)) << stavrik_->Tail();
  final = Final(602);
  ASSERT_TRUE(final) << stavrik_->Tail();
  EXPECT_NE((*final)["TempoTimeout"], 0);

  // A device the tunnel does not hold: refused at "Solicitar", nothing written.
  Send("KB000000", 603);
  final = Final(603);
  ASSERT_TRUE(final) << stavrik_->Tail();
  EXPECT_NE((*final)["TempoTimeout"], 0);
  // Looks at the connected device: a command for an unknown serial must not reach it instead.
  EXPECT_TRUE(device_->StaysSilent(300ms));

  EXPECT_EQ(stavrik_->Stop(), 0);
  EXPECT_EQ(tunnel_->Stop(), 0);
}

// Covers the opposite direction, where the device speaks first. Bodies are compared as whole
// texts, so the order of the keys and the form of the numbers are part of the contract with
// Tarnwell.
TEST_F(CommandThroughTunnel, TerminalLoginAndFormReachTarnwell) {
  testing::TerminalLogin login;
  ASSERT_TRUE(device_->SendFrame(testing::kTerminalOrigin, 1, testing::TerminalLoginMessage(login)));
  const auto info = tarnwell_->WaitForFunction("LoginTeclado", 20000);
  ASSERT_TRUE(info) << stavrik_->Tail() << tunnel_->Tail();
  // Two identities travel together: NumeroSerie is the serial the device logged in with at the
  // tunnel, and Serial_Equipamento is the terminal's own.
  EXPECT_EQ(info->body,
            R"({"NumeroSerie":")" + serial_ +
                R"(","Tecnologia":"10","Info_Login":{"Versao_FW":"KEYG02K","Serial_Equipamento":"TM000001",)"
                R"("Fuso_Horario":-3,"Versao_Arvore_Macro":1,"Macro":"T","Chat":"T","Numerico":"F",)"
                R"("Asterisco":"F","BT_Visivel":"T","BT_MacAddress":"001A7DDA7113","KmCal":1000,)"
                R"("Pulsos":2500,"Fator":3}})");

  // A form dated now (GMT); with no time-zone table stavrik takes its default offset, -3 h.
  testing::TerminalForm form;
  form.packet = 4;
  form.date = testing::TerminalDateNow();
  form.odometer = 1234;
  // Sent as 2 and expected as 120, so the hour meter is reported in sixtieths of its unit.
  form.hour_meter = 2;
  form.tree_version = 5;
  form.crc = 99;
  form.client = "C1";
  // The asterisk is expected as "A" and the trailing blank is dropped, giving "SA1"; the field
  // text "ok*" becomes "okA" in the same way.
  form.session = "S*1 ";
  // Path numbers are joined as two digits each: {1, 4} becomes "0104", and the field {1, 12, 5}
  // becomes "011205".
  form.function = {1, 4};
  form.fields = {{{1, 12, 5}, "ok*", {123}, 2}, {{2}, "", {}, 0}};
  ASSERT_TRUE(device_->SendFrame(testing::kTerminalOrigin, 1, testing::TerminalFormMessage(form)));
  const auto dados = tarnwell_->WaitForFunction("InformarDadosMacro", 20000);
  ASSERT_TRUE(dados) << stavrik_->Tail() << tunnel_->Tail();
  // The date as a count of days, so the local time expected below is this value minus 3/24.
  const double gmt = platform::TDateTime::FromParts({form.date.year, form.date.month,
                                                     form.date.day, form.date.hour,
                                                     form.date.minute, form.date.second, 0})
                         .Value();
  EXPECT_EQ(
      dados->body,
      R"({"Dispositivo":"10","Tecnologia":"10","TipoBaixa":false,"TunelOrigem":"00",)"
      R"("ListaDados":{"CabecalhoPacote":33,"CodigoCliente":"C1","CodigoDispositivo_Mobile":0,)"
      R"("Codigo_Repositorio":0,"Codigo_Setor":"","Consumo_Absoluto":0,"CRC":99,"DataHora":)" +
          contracts::GeneralNumberText(gmt + -3 / 24.0) +
          R"(,"DataHoraGMT":)" + contracts::GeneralNumberText(gmt) +
          R"(,"Hodometro":1234,"Horimetro":120,"IDBaixa":0,"IDCampo":"","IDFuncao":"0104",)"
          R"("IDPacote":4,"Latitude":-23550000,"ListaCampos":[)"
          R"({"IdCampo":"011205","ValorCampo":"okA","IdValorValido":"123","Status":2},)"
          R"({"IdCampo":"02","ValorCampo":"","IdValorValido":"","Status":0}],)"
          R"("Longitude":-46630000,"Matricula":"","NumeroSerieAVL":")" +
          serial_ +
          R"(","NumeroSerieMobile":"TM000001","Senha":"","SeqTabelaDinamica":0,"Sessao":"SA1",)"
          R"("TempoSLA":0,"VersaoArvore":"5"}})");
}

}  // namespace
}  // namespace quorvel::keyboard
