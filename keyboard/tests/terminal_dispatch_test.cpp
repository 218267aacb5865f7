#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "common/broker/latin1.h"
#include "contracts/runtime/registration.h"
#include "keyboard/requests/dispatcher.h"
#include "keyboard/settings.h"
#include "keyboard/terminal/terminal_keyboard.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::keyboard {
namespace {

using Json = nlohmann::ordered_json;

class TerminalDispatchTest : public ::testing::Test {
 protected:
  TerminalDispatchTest()
      : log_(std::make_shared<common::TQuorvelLogger>(clock_)),
        dm_(clock_, broker_, *log_, DeviceControlSettings{}, [](std::function<void()>) {}),
        terminal_(clock_, broker_, *log_, dm_, StavrikSettings{}) {
    log_->SetDiretorio("Logs/keyboard-tests");
    static std::once_flag registered;
    std::call_once(registered, [] { contracts::RegisterProgramContracts("keyboard"); });
  }
  ~TerminalDispatchTest() override { dm_.Finalizar(); }

  void Deliver(const std::string& function, const Json& body) {
    common::TDadosSolicitacao request;
    request.Sender = "TunelA";
    request.Identificador = "1";
    request.TopicoOrigem = "TunelVelmira";
    request.Funcao = function;
    request.Mensagem = body.dump();
    request.Log = log_;
    request.Clock = &clock_;
    TProcessarSolicitacoesTeclado::Classe(dm_, &terminal_)(std::move(request))->Rodar();
  }

  quorvel::testing::FakeClock clock_;
  quorvel::testing::RecordingBroker broker_;
  std::shared_ptr<common::TQuorvelLogger> log_;
  TDMControleDispositivo dm_;
  TerminalKeyboard terminal_;
};

TEST_F(TerminalDispatchTest, ProcessarReachesItsHandler) {
  std::string login = "[\x9A" "FW12345" "SERIAL01" "\xFD";
  login += std::string("\x00\x03", 2) + "MCNAB";
  login += std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6);
  Deliver("Processar", Json{{"IDThread", "77"},
                            {"NumeroSerieAVL", "KB1"},
                            {"NumeroSerieMobile", ""},
                            {"Mensagem", common::BytesToText(login)},
                            {"TunelOrigem", "T1"}});
  const auto sent = broker_.MessagesOf("LoginTeclado");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "Tarnwell");
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["NumeroSerie"], "KB1");
  EXPECT_EQ(body["Info_Login"]["Fuso_Horario"], -3);
  // "InformarPacotesEnviados" has no effect.
  Deliver("InformarPacotesEnviados", Json{{"CodigoComando", 1}, {"Pacotes", "1,2"}});
  EXPECT_EQ(broker_.Messages().size(), 1u);
}

TEST_F(TerminalDispatchTest, VehicleAnswerReachesTheWaitingHandler) {
  std::optional<VehicleRegistry::Vehicle> vehicle;
  std::atomic<bool> done{false};
  std::thread handler([&] {
    vehicle = terminal_.Services().identificar_veiculo("KB1");
    done = true;
  });
  ASSERT_TRUE(quorvel::testing::WaitUntil(
      [&] { return !broker_.MessagesOf("IdentificarDispositivoMacro").empty(); }));
  const Json request = Json::parse(broker_.MessagesOf("IdentificarDispositivoMacro")[0].body);
  EXPECT_EQ(request["NumeroSerie"], "KB1");
  EXPECT_EQ(request["IdentificadorDispositivo"], "00");
  EXPECT_EQ(request["IdentificadorTecnologia"], "10");
  // An answer for another GUID is refused; the handler's own is taken.
  Deliver("IdentificarDispositivoMacro",
          Json{{"GUID", "{other}"}, {"Veiculo", {{"CodigoVeiculo", 1}}}});
  Deliver("IdentificarDispositivoMacro",
          Json{{"GUID", request["GUID"]}, {"Veiculo", {{"CodigoVeiculo", 9}}}});
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
    clock_.Advance(platform::Milliseconds(100));
    return done.load();
  }));
  handler.join();
  ASSERT_TRUE(vehicle);
  EXPECT_EQ(vehicle->CodigoVeiculo, 9);
  EXPECT_EQ(terminal_.Veiculos().Waiting(), 0u);
}

TEST_F(TerminalDispatchTest, VehicleWaitEndsAtItsDeadline) {
  std::optional<VehicleRegistry::Vehicle> vehicle;
  std::atomic<bool> done{false};
  std::thread handler([&] {
    vehicle = terminal_.Services().identificar_veiculo("KB1");
    done = true;
  });
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
    clock_.Advance(platform::Milliseconds(1000));
    return done.load();
  }));
  handler.join();
  EXPECT_FALSE(vehicle);
  EXPECT_EQ(terminal_.Veiculos().Waiting(), 0u);
}

}  // namespace
}  // namespace quorvel::keyboard
