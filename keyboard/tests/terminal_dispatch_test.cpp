/*
 * Drives requests through the dispatcher into the device control and the terminal handler, with a
 * fake clock and a broker that records what is sent. A test delivers a request as if it had come
 * from the broker, then inspects the recorded messages or the command threads. Where a handler
 * asks a question and waits, it runs on its own thread while the test reads the GUID from the
 * recorded question and delivers an answer carrying it. Those waits are measured on the fake
 * clock, so the test has to advance it for them to end by time.
 */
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

// The members are declared in dependency order, since C++ initialises them in that order: the
// logger needs the clock, the device control needs clock, broker and logger, and the terminal
// needs all of these. Moving a declaration would hand a constructor an object that isn't built
// yet.
class TerminalDispatchTest : public ::testing::Test {
 protected:
  // The last argument of dm_ takes a function and drops it, so work passed to it never runs in
  // these tests.
  TerminalDispatchTest()
      : log_(std::make_shared<common::TQuorvelLogger>(clock_)),
        dm_(clock_, broker_, *log_, DeviceControlSettings{}, [](std::function<void()>) {}),
        terminal_(clock_, broker_, *log_, dm_, StavrikSettings{}) {
    log_->SetDiretorio("Logs/keyboard-tests");
    static std::once_flag registered;
    // gtest builds a new fixture for each test, while the contracts are registered once per
    // process; the static flag keeps later fixtures from registering them again.
    std::call_once(registered, [] { contracts::RegisterProgramContracts("keyboard"); });
  }
  // The destructor's body runs before any member is destroyed, so Finalizar still finds the
  // terminal, logger, broker and clock alive.
  ~TerminalDispatchTest() override { dm_.Finalizar(); }

  // Rodar runs on the calling thread, so Deliver returns when the handler has finished. A test
  // whose handler waits for an answer must therefore call it from another thread, or it could
  // never deliver that answer.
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
  // The literals are split because a hex escape takes as many hex digits as follow: "\x9AFW" would
  // be read as \x9AF. The parts with zero bytes need an explicit length, as a plain literal would
  // end at the first zero.
  std::string login = "[\x9A" "FW12345" "SERIAL01" "\xFD";
  login += std::string("\x00\x03", 2) + "MCNAB";
  login += std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6);
  Deliver("Processar", Json{{"IDThread", "77"},
                            {"NumeroSerieAVL", "KB1"},
                            {"NumeroSerieMobile", ""},
                            {"Mensagem", common::BytesToText(login)},
                            {"TunelOrigem", "T1"}});
  // The byte 0xFD of the login is read as a signed number, 253 - 256 = -3, which is the
  // Fuso_Horario expected below.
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

// Two answers are delivered, the wrong one first, so taking any answer that arrives would yield
// vehicle 1 instead of 9.
TEST_F(TerminalDispatchTest, VehicleAnswerReachesTheWaitingHandler) {
  std::optional<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico> vehicle;
  std::atomic<bool> done{false};
  std::thread handler([&] {
    vehicle = terminal_.Services().identificar_veiculo("KB1");
    done = true;
  });
  // The question must be on the broker before an answer can be built, because its GUID is made by
  // the waiting side and is known to the test from this message alone.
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
  // done is atomic because both threads use it; vehicle is a plain variable and is read after
  // join, when the handler thread can no longer write it.
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
    clock_.Advance(platform::Milliseconds(100));
    return done.load();
  }));
  handler.join();
  ASSERT_TRUE(vehicle);
  EXPECT_EQ(vehicle->CodigoVeiculo, 9);
  // A finished wait must leave no entry behind; the deadline test checks the same for a wait that
  // got no answer.
  EXPECT_EQ(terminal_.Veiculos().Waiting(), 0u);
}

// No answer is delivered here. Each poll moves the clock by one second until the wait gives up,
// and the result is then empty rather than a default vehicle.
TEST_F(TerminalDispatchTest, VehicleWaitEndsAtItsDeadline) {
  std::optional<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico> vehicle;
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

// One packet with a single row serves as the answer to all four queries. Its IDENTIFICADOR, 296,
// is also the IdentificadorComando expected in the command that is sent.
const char* kCommandRows =
    R"(<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>)"
    R"(<FIELD attrname="DESCRICAO" fieldtype="string" WIDTH="6"/><FIELD attrname="IDENTIFICADOR" fieldtype="string" WIDTH="3"/>)"
    R"(<FIELD attrname="VALORFIXO" fieldtype="string" WIDTH="1"/></FIELDS><PARAMS/></METADATA><ROWDATA>)"
    R"(<ROW DESCRICAO="Arvore" IDENTIFICADOR="296" VALORFIXO="5"/></ROWDATA></DATAPACKET>)";

// The first pass answers with device 0, and the handler must end without asking for the queries.
// The second answers with device 42 and goes through both questions to the command.
TEST_F(TerminalDispatchTest, MacroTreeRequestSendsTheTreeCommand) {
  for (int device : {0, 42}) {
    SCOPED_TRACE(device);
    // The broker keeps the messages of the earlier pass, so the second pass waits for the count to
    // grow past this one and then takes the last message, not the first.
    const size_t before = broker_.MessagesOf("BuscaVeiculoMacro").size();
    std::atomic<bool> done{false};
    // Deliver blocks inside the handler until the vehicle answer comes, so it needs its own
    // thread; the main thread delivers the answers through the same method.
    std::thread handler([&] {
      Deliver("Processar", Json{{"IDThread", "1"},
                                {"NumeroSerieAVL", "KB1"},
                                {"Mensagem", "[\u0003"},
                                {"TunelOrigem", "T1"}});
      done = true;
    });
    ASSERT_TRUE(quorvel::testing::WaitUntil(
        [&] { return broker_.MessagesOf("BuscaVeiculoMacro").size() > before; }));
    const Json ask = Json::parse(broker_.MessagesOf("BuscaVeiculoMacro").back().body);
    EXPECT_EQ(ask["NumeroSerie"], "KB1");
    Deliver("BuscaVeiculoMacro",
            Json{{"GUID", ask["GUID"]},
                 {"Result", {{"CodigoDispositivo", device}, {"NumeroSerie", "KB1"}}}});
    if (device > 0) {
      ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
        clock_.Advance(platform::Milliseconds(100));
        return !broker_.MessagesOf("GerarQrysEnvioMacros").empty();
      }));
      // Index 0 is enough here, unlike for the vehicle question, because the pass with device 0
      // never gets as far as this request.
      const Json queries = Json::parse(broker_.MessagesOf("GerarQrysEnvioMacros")[0].body);
      ASSERT_EQ(queries["Parametros"].size(), 4u);
      for (const Json& q : queries["Parametros"]) EXPECT_EQ(q["SQL"], "");  // names only
      Deliver("GerarQrysEnvioMacros",
              Json{{"GUID", queries["GUID"]},
                   {"Result", {{{"NomeQuery", "ConQryMacros2_EnviarComando"}, {"XML", kCommandRows}},
                               {{"NomeQuery", "ConQryMacros2_EnviarArvore"}, {"XML", kCommandRows}},
                               {{"NomeQuery", "ConQryMacros2_EnviarVisibilidade"}, {"XML", kCommandRows}},
                               {{"NomeQuery", "ConQryMacros2_EnviarVisibilidadeRegras"},
                                {"XML", kCommandRows}}}}});
    }
    // The clock keeps moving while the handler finishes, so a pass with nothing more to answer
    // also ends.
    ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
      clock_.Advance(platform::Milliseconds(100));
      return done.load();
    }));
    handler.join();
  }
  const auto sent = broker_.MessagesOf("EnviarComandoAtualizarArvoreMacro");
  ASSERT_EQ(sent.size(), 1u);  // none for the vehicle without a device
  // The Resultado checked below is the TunelOrigem of the request, "T1", carried through both
  // questions into the command.
  const Json command = Json::parse(sent[0].body)["Mensagem"];
  EXPECT_EQ(command["IdentificadorComando"], "296");
  EXPECT_EQ(command["CodigoDispositivo"], 42);
  EXPECT_EQ(command["Resultado"], "T1");
  // InformacaoAdicional holds bytes as text, so it is turned back before comparing. The expected
  // string is given its length, 7, because it starts with a zero byte.
  std::string data;
  ASSERT_TRUE(common::TextToBytes(command["InformacaoAdicional"].get<std::string>(), data));
  EXPECT_EQ(data, std::string("\x00\x00\x00\x01\x12\x00\x00", 7));
}

TEST_F(TerminalDispatchTest, AReplicaMakesTheDownloadCommandOfAFirstPacket) {
  DeviceControlSettings settings;
  settings.Replicado = true;
  // The fixture built dm_ with default settings, so the replica switch has to be set before the
  // first packet arrives.
  dm_.SetSettings(settings);
  // '[', type, Sq, this packet's size, the download's size (250: two packets), data.
  auto packet = [&](const std::string& serial, int type, int sq) {
    const std::string m = "[" + std::string(1, static_cast<char>(type)) +
                          std::string(1, static_cast<char>(sq)) + std::string("\x00\x03\x00\xFA", 4) +
                          "ABC";
    Deliver("Processar", Json{{"IDThread", "1"},
                              {"NumeroSerieAVL", serial},
                              {"NumeroSerieMobile", ""},
                              {"Mensagem", common::BytesToText(m)},
                              {"TunelOrigem", "00"}});
  };
  packet("KB1", 144, 1);  // not a first packet: dropped
  packet("KB2", 208, 0);  // a kind that makes no command
  EXPECT_EQ(dm_.QuantidadeThreads(), 0u);
  // The same terminal whose packet with Sq 1 was dropped now sends Sq 0 and gets its command, so
  // the earlier drop left nothing that blocks it.
  packet("KB1", 144, 0);
  packet("KB3", 35, 0);
  ASSERT_EQ(dm_.QuantidadeThreads(), 2u);
  // Type 144 leads to command 280 and type 35 to 359. Each is found by its terminal's serial and
  // has counted the first of its two packets as received.
  for (const auto& [serial, id] : {std::pair{"KB1", "280"}, std::pair{"KB3", "359"}}) {
    const auto thread = dm_.ExisteComandoBaixa(serial);
    ASSERT_TRUE(thread) << serial;
    EXPECT_EQ(thread->IdentificadorComando, id);
    EXPECT_EQ(thread->CodigoComando, 0);
    EXPECT_EQ(thread->TotalPacotes(), 2);
    EXPECT_EQ(thread->PacotesRecebidos(), 1);
    EXPECT_FALSE(thread->Started());  // until its last packet
  }
}

}  // namespace
}  // namespace quorvel::keyboard
