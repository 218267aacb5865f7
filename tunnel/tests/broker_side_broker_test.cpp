/*
 * Runs a tunnel server and its broker side end to end: simulated devices connect over TCP on one
 * side, while a scripted peer exchanges STOMP frames through a broker on the other. TunnelOnBroker
 * assembles the parts under a topic of its own, and its StartBroker has to succeed before requests
 * are answered or messages relayed. The TunnelRequests fixture sends JSON requests and picks out
 * the matching answers. The TunnelRelay tests build their own instance and follow device messages
 * to a topic, once through buffer files while a private broker is down.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log/quorvel_logger.h"
#include "platform/clock/clock.h"
#include "platform/process/program_path.h"
#include "testing/devices/device_simulator.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "tunnel/broker/broker_side.h"
#include "tunnel/broker/latin1.h"
#include "tunnel/tests/recording.h"
#include "tunnel/tunnel_server.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ms = std::chrono::milliseconds;
using test::RecordingLogs;
using test::RunningTunnel;

// Joins the process id and a counter, so names differ between test processes running at once and
// between calls in one process: process 4242 gets "TunelTeste4242_1", then a name ending in "_2".
// The counter is a plain static int, so calls must not overlap on several threads.
std::string Unique(const std::string& base) {
  static int n = 0;
  return base + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// The tunnel with its broker side on a broker, a reply topic of the test's own, and devices.
class TunnelOnBroker {
 public:
  // The members are built in the order of their declaration, whatever the order here. Options()
  // already reads topic_ and folder_ while broker_ is being built, so both must stand above it in
  // the class.
  TunnelOnBroker(const std::string& host, int port, RelayOptions relay = {},
                 TunnelTiming timing = RunningTunnel::FastTiming())
      : main_log_(platform::RealClock()),
        topic_(Unique("TunelTeste")),
        broker_(platform::RealClock(), logs_, main_log_, Options(host, port, relay, timing)),
        device_logs_(folder_.path() / "Logs", platform::RealClock(), logs_),
        context_(logs_, broker_.Relay(), device_logs_, platform::RealClock(),
                 RunningTunnel::DefaultSettings(), timing),
        server_(context_, 2) {
    main_log_.SetDiretorio((folder_.path() / "Logs").string());
    // The context takes the broker side's relay, so broker_ exists before the registry does. The
    // registry can therefore be handed over only here, and it is done before the server starts to
    // accept devices.
    broker_.Attach(context_.registry);
    // Port 0 lets the system choose a free port; port() tells which one it was.
    server_.Start("127.0.0.1", 0);
  }
  // The server stops first: connections closed by the stop still produce disconnection notices,
  // and these go through the broker side's relay, which must be running until then.
  ~TunnelOnBroker() {
    server_.Stop();
    broker_.Stop();
  }

  // Tries up to `seconds` times with a second's pause after each failure. The time spent inside
  // ActivateBroker comes on top, so the limit counts attempts and not elapsed time.
  bool StartBroker(int seconds = 90) {
    for (int i = 0; i < seconds; ++i) {
      if (broker_.ActivateBroker()) return true;
      std::this_thread::sleep_for(Ms(1000));
    }
    return false;
  }
  // Uses EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failed
  // login the simulator is still returned, and the test goes on with the failure recorded.
  std::unique_ptr<testing::DeviceSimulator> Device(const std::string& serial) {
    auto device = std::make_unique<testing::DeviceSimulator>();
    EXPECT_TRUE(device->Connect("127.0.0.1", server_.Port()));
    EXPECT_TRUE(device->LogIn(serial));
    return device;
  }

  const std::string& topic() const { return topic_; }
  BrokerSide& broker() { return broker_; }
  uint16_t port() const { return server_.Port(); }
  fs::path buffer() const { return folder_.path() / "buffer"; }

 private:
  // Runs during construction, from the initialiser of broker_, so it may read only members
  // declared above broker_, as folder_ and topic_ are.
  BrokerSideOptions Options(const std::string& host, int port, RelayOptions relay,
                            TunnelTiming timing) {
    BrokerSideOptions o;
    o.Identificador = topic_;
    o.Topico = topic_;
    o.IP = host;
    o.Porta = port;
    o.logs_folder = "Logs";
    o.buffer_folder = folder_.path() / "buffer";
    o.relay = relay;
    o.timing = timing;
    o.delay_buffer = [] { return 5; };
    return o;
  }

  // Log folders are relative to the program's folder: put the "program" in the temporary folder.
  struct ProgramInFolder {
    explicit ProgramInFolder(const fs::path& folder) {
      platform::SetProgramFileForTests(folder / "gastrow");
    }
    // program_ is declared before the logs, the broker side and the server, so it is destroyed
    // after them: they see the temporary program folder for their whole life.
    ~ProgramInFolder() { platform::SetProgramFileForTests({}); }
  };

  // The order of these members is the order of construction and carries dependencies: program_
  // needs the folder's path, broker_ needs the topic and the logs, context_ needs the relay of
  // broker_, and server_ needs the context. Destruction runs backwards, with the server first and
  // the folder last.
  testing::TempFolder folder_{"tunnelbroker"};
  ProgramInFolder program_{folder_.path()};
  RecordingLogs logs_;
  common::TQuorvelLogger main_log_;
  std::string topic_;
  BrokerSide broker_;
  DeviceLogFiles device_logs_;
  TunnelContext context_;
  TunnelServer server_;
};

class TunnelRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireBroker();
    const auto endpoint = testing::BrokerEndpoint();
    tunnel = std::make_unique<TunnelOnBroker>(endpoint.host, endpoint.port);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with
    // `requester` still null.
    ASSERT_TRUE(tunnel->StartBroker());
    requester = std::make_unique<testing::ScriptedPeer>(endpoint.host, endpoint.port, "Teclado",
                                                        Unique("RespostaTunel"));
  }

  // Sends a request and waits for the answer whose body holds `match`.
  Json Ask(const std::string& function, const Json& body, int timeout_ms = 10000) {
    requester->Send({tunnel->topic(), function, "", body.dump()});
    // Serial and command code tie an answer to its request. A request without them, such as the
    // empty body of the list request, gives "" and 0 here.
    const auto serial = body.value("NumeroSerie", std::string());
    const auto code = body.value("CodigoComando", 0);
    const auto frame = requester->WaitFor(
        [&](const platform::StompFrame& f) {
          // The name is compared exactly, so Ask relies on the answer repeating the function as it
          // was written in the request, lower case included.
          if (f.Header("Funcao") != function) return false;
          // Parsing with exceptions turned off gives a discarded value for malformed text, so a
          // stray frame is passed over instead of ending the wait.
          const auto j = Json::parse(f.body, nullptr, false);
          if (j.is_discarded()) return false;
          if (function == "PedirListaAVLConectado") return true;
          // The fallback is -1 here but 0 for the request, so an answer without a command code
          // does not pass for the answer to a request that has none.
          return j.value("NumeroSerie", std::string()) == serial &&
                 j.value("CodigoComando", -1) == code;
        },
        timeout_ms);
    // A time-out gives a null Json. Its dump() is "null" and value() on it throws, so the calling
    // test cannot take it for an answer.
    if (!frame) return Json();
    EXPECT_EQ(frame->Header("Receiver"), "Teclado");
    return Json::parse(frame->body);
  }

  std::unique_ptr<TunnelOnBroker> tunnel;
  std::unique_ptr<testing::ScriptedPeer> requester;
};

// The whole answer is compared as text, which also fixes the order of its keys; ordered_json keeps
// them as they were received.
TEST_F(TunnelRequests, SolicitarAndWritesForAnUnknownSerial) {
  EXPECT_EQ(
      Ask("Solicitar", {{"NumeroSerie", "ZZ999999"}, {"CodigoComando", 7}, {"TipoComando", 2}})
          .dump(),
      R"({"NumeroSerie":"ZZ999999","CodigoComando":7,"Resultado":1,"TimeOut":-1,"WeekNumberRollover":false})");
  for (const char* function : {"Escrever", "EscreverRegiaoDispositivo"}) {
    const auto answer = Ask(function, {{"NumeroSerie", "ZZ999999"},
                                       {"Destinatario", 0},
                                       {"Mensagem", "abc"},
                                       {"CodigoComando", 8}});
    EXPECT_EQ(answer.value("Resultado", -1), static_cast<int>(rtDesconectado)) << function;
  }
}

TEST_F(TunnelRequests, ListOfConnectedDevicesHoldsAnEmptyTextForOneNotLoggedIn) {
  auto device = tunnel->Device("AB000001");
  testing::DeviceSimulator anonymous;
  ASSERT_TRUE(anonymous.Connect("127.0.0.1", tunnel->port()));
  // Connect returns once TCP is up, while the server registers the connection on its own threads.
  // Without the pause the list could be asked for before the second entry exists.
  std::this_thread::sleep_for(Ms(200));
  const auto answer = Ask("PedirListaAVLConectado", Json::object());
  EXPECT_EQ(answer.dump(), R"({"Mensagem":["AB000001",""]})");
}

TEST_F(TunnelRequests, CommandWrittenToTheDeviceAnswersItsResult) {
  auto device = tunnel->Device("AB000002");
  // Solicitar (served in lower case too), then the write and the device's answer.
  EXPECT_EQ(
      Ask("solicitar", {{"NumeroSerie", "AB000002"}, {"CodigoComando", 11}, {"TipoComando", 2}})
          .value("Resultado", -1),
      static_cast<int>(Ok));
  // The length is given because the text holds a zero byte; without it the string would end after
  // two bytes.
  const std::string command("\x01\xFF\x00\x7F", 4);
  // Ask blocks until the answer arrives, and the answer depends on the device replying, so the
  // device's part has to run on a second thread.
  std::thread device_side([&] {
    const auto frame = device->AnswerCommand("[[");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->body, command);
    EXPECT_EQ(frame->dest, 3);
  });
  // JSON text must be valid UTF-8, which the lone byte 0xFF is not. BytesToText therefore turns
  // each byte into one character, and the device must still receive the original four bytes.
  EXPECT_EQ(Ask("Escrever", {{"NumeroSerie", "AB000002"},
                             {"Destinatario", 3},
                             {"Mensagem", BytesToText(command)},
                             {"CodigoComando", 12}})
                .dump(),
            R"({"NumeroSerie":"AB000002","CodigoComando":12,"Resultado":0})");
  device_side.join();
}

TEST_F(TunnelRequests, FailureAndTimeOutAnswersCarryTheirCodes) {
  auto device = tunnel->Device("AB000003");
  // A failure answer of the device travels as 4, as the requesters expect it.
  std::thread failing([&] { EXPECT_TRUE(device->AnswerCommand("[Z")); });
  EXPECT_EQ(Ask("Escrever", {{"NumeroSerie", "AB000003"},
                             {"Destinatario", 0},
                             {"Mensagem", "x"},
                             {"CodigoComando", 21}})
                .value("Resultado", -1),
            static_cast<int>(rtDesconectado));
  failing.join();
  // The requester gives up waiting for the answer to the current command: the connection counts
  // it as a failure, answered as 4 like the device's own failure answers.
  std::thread silent([&] {
    // The command is read first, so 22 is the current command by the time the notice arrives; a
    // notice naming another command changes nothing.
    EXPECT_TRUE(device->ReadFrame());
    requester->Send({tunnel->topic(), "InformarTimeOutServidor", "",
                     Json{{"NumeroSerie", "AB000003"}, {"CodigoComando", 22}}.dump()});
  });
  EXPECT_EQ(Ask("Escrever", {{"NumeroSerie", "AB000003"},
                             {"Destinatario", 0},
                             {"Mensagem", "y"},
                             {"CodigoComando", 22}})
                .value("Resultado", -1),
            static_cast<int>(rtDesconectado));
  silent.join();
}

TEST_F(TunnelRequests, TwoWritesToOneDeviceAreSerialised) {
  auto device = tunnel->Device("AB000004");
  // Sent directly and not through Ask, which would wait for the first answer before sending the
  // second request.
  for (int code : {31, 32})
    requester->Send({tunnel->topic(), "Escrever", "",
                     Json{{"NumeroSerie", "AB000004"},
                          {"Destinatario", 0},
                          {"Mensagem", "c" + std::to_string(code)},
                          {"CodigoComando", code}}
                         .dump()});
  const auto first = device->ReadFrame();
  ASSERT_TRUE(first);
  // The second command waits while the first is unanswered.
  EXPECT_TRUE(device->StaysSilent(Ms(150)));
  ASSERT_TRUE(device->SendFrame(0, 1, "[["));
  const auto second = device->AnswerCommand("[[");
  ASSERT_TRUE(second);
  // Which of "c31" and "c32" goes first is left open; what counts is that both arrive, one after
  // the other.
  EXPECT_NE(first->body, second->body);
  EXPECT_TRUE(requester->WaitForCount(2));
  for (const auto& f : requester->Received())
    EXPECT_EQ(Json::parse(f.body).value("Resultado", -1), static_cast<int>(rtSucesso));
}

TEST(TunnelRelay, EveryByteValueOfADeviceMessageReachesTheTopicAsOneCharacter) {
  testing::RequireBroker();
  const auto endpoint = testing::BrokerEndpoint();
  TunnelOnBroker tunnel(endpoint.host, endpoint.port);
  ASSERT_TRUE(tunnel.StartBroker());
  testing::ScriptedPeer avl(endpoint.host, endpoint.port, "Avl", "AvlVelmira");
  auto device = tunnel.Device("AB000005");
  std::string body = "[b";
  // The counter is an int because a char could never reach 256. With "[b" the body has 258 bytes,
  // below the 545 at which the tunnel starts to split messages, so one frame carries it whole.
  for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
  ASSERT_TRUE(device->SendFrame(0, 1, body));
  // The topic has a fixed name, so frames of other tests may arrive on it, hence the serial. The
  // body's start is checked as well, because the login of the same device is relayed too.
  const auto frame = avl.WaitFor([](const platform::StompFrame& f) {
    return f.body.find("AB000005") != std::string::npos && f.body.find("[b") != std::string::npos;
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Header("Funcao"), "Processar");
  const auto json = Json::parse(frame->body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"IDThread", "NumeroSerieAVL", "NumeroSerieMobile",
                                      "Periferico", "Mensagem", "CodigoComando", "TunelOrigem"}));
  std::string bytes;
  ASSERT_TRUE(TextToBytes(json["Mensagem"].get<std::string>(), bytes));
  EXPECT_EQ(bytes, body);
  EXPECT_EQ(json["NumeroSerieMobile"], "");
  EXPECT_EQ(json["TunelOrigem"], "00");
}

TEST(TunnelRelay, BrokerOutageBuffersSelectedMessagesAndReplaysThemInOrderOnce) {
  testing::RequireBroker();
  testing::PrivateBroker broker;
  broker.Start();
  RelayOptions relay;
  relay.tentativas_broker = 5;
  relay.pausa_tentativa = Ms(100);
  // The outage can take seconds on a loaded machine: the silent device must not time out meanwhile.
  TunnelTiming timing = RunningTunnel::FastTiming();
  timing.minute = Ms(60'000);
  TunnelOnBroker tunnel(broker.host(), broker.port(), relay, timing);
  ASSERT_TRUE(tunnel.StartBroker());
  auto device = tunnel.Device("AB000006");

  broker.Stop();
  // Waits up to 10 s (100 times 100 ms) for the broker side to notice the loss. Messages sent
  // before that would not yet be handled as an outage.
  for (int i = 0; i < 100 && tunnel.broker().Manager().GerenciamentoIniciado(); ++i)
    std::this_thread::sleep_for(Ms(100));
  ASSERT_FALSE(tunnel.broker().Manager().GerenciamentoIniciado());
  // Three bytes each and numbered 1 to 4, so buffered() can recognise them by length and the final
  // comparison shows their order.
  const std::vector<std::string> bodies = {"[a1", "[\\2", "[a3", "[@4"};
  for (const auto& b : bodies) ASSERT_TRUE(device->SendFrame(0, 1, b));
  // Each lands in the buffer file; none waits a whole attempt series after the first.
  std::size_t lines = 0;
  for (int i = 0; i < 100 && lines < bodies.size(); ++i) {
    std::this_thread::sleep_for(Ms(100));
    // The files grow between rounds, so the count starts again from zero each time.
    lines = 0;
    // The buffer folder may not exist yet. With an error code the iterator is then simply at its
    // end, where the other form would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tunnel.buffer(), ec)) {
      std::ifstream in(e.path());
      std::string l;
      while (std::getline(in, l)) ++lines;
    }
  }
  ASSERT_EQ(lines, bodies.size());

  broker.Start();
  // The receiver connects before the tunnel is back on the broker, so that the replayed messages
  // find somebody on the topic.
  testing::ScriptedPeer avl(broker.host(), broker.port(), "Avl", "AvlVelmira");
  ASSERT_TRUE(tunnel.StartBroker(180));
  // Only the buffered messages count: what the writer held from before the outage may follow.
  auto buffered = [&] {
    std::vector<std::string> found;
    for (const auto& f : avl.Received()) {
      std::string bytes;
      const auto json = Json::parse(f.body, nullptr, false);
      if (json.is_discarded() || !json.contains("Mensagem")) continue;
      // The login body starts with '[' and byte 1, so the test on the second byte keeps it out;
      // the length of 3 keeps out longer messages.
      if (TextToBytes(json["Mensagem"].get<std::string>(), bytes) && bytes.size() == 3 &&
          bytes[0] == '[' && bytes[1] != 1)
        found.push_back(bytes);
    }
    return found;
  };
  for (int i = 0; i < 300 && buffered().size() < bodies.size(); ++i)
    std::this_thread::sleep_for(Ms(100));
  std::this_thread::sleep_for(Ms(500));  // nothing more may follow
  // Comparing the whole lists catches a lost, a repeated and a misplaced message alike.
  EXPECT_EQ(buffered(), bodies);
}

}  // namespace
}  // namespace quorvel::tunnel
