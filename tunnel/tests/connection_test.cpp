/*
 * Exercises device connections of a running tunnel over real sockets, with simulated devices on
 * one end and a recording sink in place of the servers. The fixture connects and logs in devices,
 * starts writes and moves the fake clock; results are read from the sink, the log lines and the
 * device's socket. A device has to log in and send its acceptance before writes reach it, so tests
 * wait for that log line first. They cover login, framing, time-outs, command answers, held
 * reading and shutdown, ending with a load of many devices.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "testing/devices/device_load.h"
#include "testing/devices/device_simulator.h"
#include "testing/wait.h"
#include "tunnel/avl_connection.h"
#include "tunnel/tests/recording.h"

namespace quorvel::tunnel {
namespace {

using test::Ms;
using test::RunningTunnel;
using testing::DeviceSimulator;

// The rules run on the fake clock. DeltaTimeOutPing is 1 and the login gives 0 more, so a
// logged-in device that stays silent for a minute is closed; a frame has a second to arrive.
struct TunnelConnection : ::testing::Test {
  // Without a serial the device is only connected and has sent nothing. A failed step is recorded,
  // but the simulator is returned all the same.
  std::unique_ptr<DeviceSimulator> Device(const std::string& serial = {}) {
    auto device = std::make_unique<DeviceSimulator>();
    EXPECT_TRUE(device->Connect("127.0.0.1", tunnel.port));
    if (!serial.empty()) {
      EXPECT_TRUE(device->LogIn(serial));
    }
    return device;
  }
  // Waits until the acceptance of the login was relayed (writes are open from then on).
  // This device's own acceptance: with several devices in a test, another's does not count.
  void WaitLoggedIn(const std::string& serial) {
    // The dot after the serial ends it in the log prefix "AVL [SN000200.000001]", so a serial that
    // merely begins alike does not match. A failed ASSERT leaves only this helper, not the test
    // that called it.
    ASSERT_TRUE(testing::WaitUntil([&] {
      const auto lines = tunnel.logs.Lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("AVL [" + serial + ".") != l.npos &&
               l.find("Logado com sucesso senha aceita") != l.npos;
      });
    })) << serial;
  }
  std::future<TResultadoEnvioTunel> Write(const std::string& serial, Bytes message, int32_t code,
                                          uint8_t dest = 10) {
    // The promise is shared with the callback, which can run after Write has returned. If no
    // connection was found, the promise goes away unset, and get() on the future throws instead of
    // blocking.
    auto promise = std::make_shared<std::promise<TResultadoEnvioTunel>>();
    auto connection = tunnel.context.registry.getConexao(serial);
    EXPECT_TRUE(connection);
    if (connection)
      connection->Escrever(std::move(message), dest, code,
                           [promise](TResultadoEnvioTunel r) { promise->set_value(r); });
    return promise->get_future();
  }
  // Advances the clock until the tunnel closed the device; how far it went.
  std::optional<Ms> AdvanceUntilClosed(DeviceSimulator& device, Ms step, Ms limit) {
    // The 20 ms of real time give the tunnel a chance to act on each step before the clock moves
    // on. A smaller step gives a finer reading of the moment of closing.
    return tunnel.AdvanceUntil([&] { return device.WaitClosed(Ms(20)); }, step, limit);
  }
  // Sends a ping and waits until the tunnel read it (the `count`th of the connection).
  void Ping(DeviceSimulator& device, std::size_t count) {
    ASSERT_TRUE(device.SendPing());
    // The lines are counted over the whole log, so `count` is right only while a single device
    // sends pings.
    ASSERT_TRUE(tunnel.logs.WaitForLines(") PING", count));
  }
  RunningTunnel tunnel;
};

TEST_F(TunnelConnection, LoginAnswerCarriesPasswordAndClockAndAcceptanceRelaysTheLogin) {
  DeviceSimulator device;
  ASSERT_TRUE(device.Connect("127.0.0.1", tunnel.port));
  // Uses the value 4 in the login and 10 as its sender, so that both can be told from the defaults
  // in the checks below.
  ASSERT_TRUE(device.SendFrame(10, 1, DeviceSimulator::LoginBody("SN000100", 4)));
  const auto answer = device.ReadLoginAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dest, 10);
  // Equal to the password's eight characters: the six clock bytes that follow are not part of the
  // length.
  EXPECT_EQ(answer->length_field, 8);
  EXPECT_EQ(answer->password, "SENHA123");
  // The fake clock reads 2026-03-14 10:00 local, no summer window: + 3 h.
  EXPECT_EQ(answer->clock, (std::array<uint8_t, 6>{26, 3, 14, 13, 0, 0}));
  // 5 is the 4 given in the login plus the DeltaTimeOutPing of 1.
  EXPECT_TRUE(tunnel.logs.Contains("TimeOut Ping [5] TimeOut Comando [1]"));

  // Sent with 3 where the login had 10, which shows whose sender number the relayed login carries;
  // its text is still that of the login.
  ASSERT_TRUE(device.SendAccept(3));
  const auto relayed = tunnel.sink.WaitForCount(1);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].Tipo, tmLogin);
  EXPECT_EQ(relayed[0].Rem, 3) << "Rem of the acceptance frame";
  EXPECT_EQ(relayed[0].Texto, DeviceSimulator::LoginBody("SN000100", 4));
  EXPECT_EQ(relayed[0].NumeroSerie, "SN000100");

  // The password must not appear in any log line, neither as text nor in hexadecimal.
  for (const auto& line : tunnel.logs.Lines()) {
    EXPECT_EQ(line.find("SENHA123"), std::string::npos) << line;
    EXPECT_EQ(line.find(HexUpper("SENHA123")), std::string::npos) << line;
  }
}

TEST_F(TunnelConnection, FirstFrameProblemsCloseWithoutAnswer) {
  const struct {
    const char* name;
    // Sent raw, so a frame can be wrong or incomplete. The last case sends 10 of 17 bytes: the 5
    // of the header and 5 of the 12 in the body.
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"bad first byte", "X", "Login cabecalho invalido"},
      {"empty login frame", DeviceSimulator::Frame(0, 1, ""), "Login sem dados de login"},
      {"not a login", DeviceSimulator::Frame(0, 1, "[[hello"), "Equipamento não identificado"},
      {"serial naming a path", DeviceSimulator::Frame(0, 1, DeviceSimulator::LoginBody("../../xy")),
       "Equipamento não identificado"},
      {"cut header", "t\x00", "Erro Em EfetuarLogin"},
      // Refused at its header: nothing is set aside for a body a login never needs.
      {"login frame of 65535 bytes", std::string("t\x0a\x01\xff\xff", 5),
       "Login recusado: Tam 65535 acima de 545"},
      {"half a login, then silence", DeviceSimulator::Frame(10, 1, "[\x01SN000100ab").substr(0, 10),
       "Login incompleto (Tam 12)"},
  };
  for (const auto& c : cases) {
    DeviceSimulator device;
    ASSERT_TRUE(device.Connect("127.0.0.1", tunnel.port));
    ASSERT_TRUE(device.SendRaw(c.bytes));
    // Some cases are refused on their bytes and others only when the read time-out of a second
    // runs out, so the clock is moved for all of them.
    EXPECT_TRUE(AdvanceUntilClosed(device, Ms(250), Ms(5000))) << c.name;
    EXPECT_TRUE(tunnel.logs.WaitFor(c.reason)) << c.name;
  }
  EXPECT_FALSE(tunnel.logs.Contains("envia senha de login")) << "no password for any of them";
  EXPECT_TRUE(tunnel.sink.Messages().empty()) << "nothing logged in, nothing relayed";
}

TEST_F(TunnelConnection, SilentNewConnectionIsClosedAfterTheReadTimeOut) {
  auto device = Device();
  const auto advanced = AdvanceUntilClosed(*device, Ms(250), Ms(5000));
  ASSERT_TRUE(advanced);
  // The close may not come before the full second of the read time-out; with steps of 250 ms that
  // is the fourth step at the earliest.
  EXPECT_GE(*advanced, Ms(1000));
  EXPECT_TRUE(tunnel.logs.WaitFor("EfetuarLogin: nenhum dado recebido"));
  EXPECT_EQ(tunnel.context.registry.Count(), 0u);
}

TEST_F(TunnelConnection, PingKeepsTheConnectionAndSilenceClosesIt) {
  auto device = Device("SN000200");
  WaitLoggedIn("SN000200");
  // Eight pings at 40 s cover 320 s, far more than the minute of silence allowed, so the device
  // stays connected only because each ping starts the minute again.
  for (std::size_t i = 1; i <= 8; ++i) {
    Ping(*device, i);
    tunnel.clock.Advance(Ms(40'000));
  }
  EXPECT_TRUE(device->StaysSilent(Ms(20)));
  EXPECT_FALSE(tunnel.logs.Contains("desconectado por TimeOut")) << "a ping every 40 s";
  const auto advanced = AdvanceUntilClosed(*device, Ms(5'000), Ms(300'000));
  ASSERT_TRUE(advanced);
  // The loop moved the clock 40 s past the eighth ping, which leaves 20 s of the minute.
  EXPECT_GE(*advanced, Ms(20'000)) << "a minute after the last ping";
  EXPECT_TRUE(tunnel.logs.WaitFor("AVL [SN000200.000001] Desconectado por TimeOut ping [1 1]"));
  EXPECT_TRUE(tunnel.logs.WaitFor("desconectado pelo túnel"));

  // The servers hear of it: five "[c" notices for the device parts 0, 12, 13, 31 and 28.
  const auto messages = tunnel.sink.WaitForCount(6);
  // The first message is the login, so the five notices start at index 1.
  ASSERT_EQ(messages.size(), 6u);
  const int codes[] = {0, 12, 13, 31, 28};
  for (int i = 0; i < 5; ++i) {
    const auto& notice = messages[i + 1];
    EXPECT_EQ(notice.Rem, codes[i]);
    EXPECT_EQ(notice.Dest, codes[i]);
    EXPECT_EQ(notice.Texto, "[c");
    EXPECT_EQ(notice.Tipo, tmRespostaDesconexao);
    EXPECT_EQ(notice.NumeroSerie, "SN000200");
    EXPECT_EQ(notice.IDThread, 1);
  }
}

TEST_F(TunnelConnection, BadFirstByteOrCutFrameClosesWithItsReason) {
  const struct {
    // The last case announces a body of 0x0010 = 16 bytes and sends 3 of them.
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"X", "ReceberComando cabecalho invalido"},
      {std::string("t\x00", 2), "Erro Em ReceberParametros"},
      {std::string("t\x00\x01\x00\x10"
                   "abc",
                   8),
       "Erro em ReceberResposta"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A serial of its own for each case, so that no login replaces the connection of the case
    // before and the log lines stay apart.
    const std::string serial = "SN00030" + std::to_string(n++);
    auto device = Device(serial);
    WaitLoggedIn(serial);
    ASSERT_TRUE(device->SendRaw(c.bytes));
    // Far from the ping time-out: only the read time-out of the frame can close it.
    EXPECT_TRUE(AdvanceUntilClosed(*device, Ms(250), Ms(5000))) << c.reason;
    EXPECT_TRUE(tunnel.logs.WaitFor(c.reason)) << c.reason;
  }
}

// A frame's header and each body piece must arrive within the read time-out of the moment the
// connection began to wait for them; bytes that trickle in do not restart it.
TEST_F(TunnelConnection, TrickledFrameTimesOutFromTheStartOfTheWait) {
  const struct {
    std::string first;     // makes the connection wait for the rest
    const char* waiting;   // the line written as it begins to wait
    std::string trickled;  // more of the frame, still not all of it
    const char* reason;
  } cases[] = {
      {std::string("t\x00", 2), "Zerar TimeOut ping", std::string("\x01", 1),
       "Erro Em ReceberParametros"},
      {std::string("t\x00\x01\x00\x10"
                   "ab",
                   7),
       "Mensagem recebida", "c", "Erro em ReceberResposta"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string serial = "SN00031" + std::to_string(n++);
    auto device = Device(serial);
    WaitLoggedIn(serial);
    // The login already wrote lines like the one waited for, so the search starts behind the lines
    // present now.
    const std::size_t before = tunnel.logs.Lines().size();
    ASSERT_TRUE(device->SendRaw(c.first));
    ASSERT_TRUE(testing::WaitUntil([&] {
      const auto lines = tunnel.logs.Lines();
      return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                         [&](const std::string& l) {
                           return l.find(c.waiting) != l.npos && l.find(serial) != l.npos;
                         });
    })) << c.reason;
    // The line is written just before the wait begins: a call that runs on the connection's loop
    // after it (and changes nothing) makes sure the wait began before the clock moves.
    tunnel.context.registry.getConexao(serial)->TimeOutServidor(-n);
    // n was raised above, so the code is -1 or -2. No command has such a code, and the call leaves
    // nothing but its log line.
    ASSERT_TRUE(tunnel.logs.WaitFor("[ComandoEsperado: -" + std::to_string(n) + "]"));
    // Takes 600 ms of the second before more bytes arrive. If these restarted the wait, the close
    // would need another 1,000 ms.
    tunnel.clock.Advance(Ms(600));
    ASSERT_TRUE(device->SendRaw(c.trickled));
    EXPECT_TRUE(device->StaysSilent(Ms(30))) << c.reason;  // the connection reads it meanwhile
    // A close that comes late in real time must not read as a later deadline.
    const auto advanced =
        tunnel.AdvanceUntil([&] { return device->WaitClosed(Ms(200)); }, Ms(100), Ms(3000));
    ASSERT_TRUE(advanced) << c.reason;
    // 400 ms of the second are left, and the clock moves in steps of 100, so 500 allows for one
    // step too many.
    EXPECT_LE(*advanced, Ms(500)) << c.reason << ": a second from the start of the wait";
    EXPECT_TRUE(tunnel.logs.WaitFor(c.reason)) << c.reason;
  }
}

// Messages that came in one read with the one before a hold stay unrelayed until reading goes on.
TEST_F(TunnelConnection, HoldStopsTheMessagesAlreadyRead) {
  auto device = Device("SN004200");
  WaitLoggedIn("SN004200");
  ASSERT_EQ(tunnel.sink.WaitForCount(1).size(), 1u);
  tunnel.sink.gate.Taken();
  // Ping, message, ping and message go out in one send, so that they can be in the connection's
  // hands together when the hold begins at the first ping.
  ASSERT_TRUE(device->SendRaw("P" + DeviceSimulator::Frame(0, 1, "first") + "P" +
                              DeviceSimulator::Frame(0, 1, "second")));
  // The connection now waits at the sink's gate. The checks for silence below mean something only
  // from this moment on.
  ASSERT_TRUE(testing::WaitUntil([&] { return tunnel.sink.gate.Waiting() == 1; }));
  EXPECT_TRUE(device->StaysSilent(Ms(30)));
  EXPECT_EQ(tunnel.sink.Messages().size(), 1u) << "only the login";
  // 0005 is the length of "first": the message is held back before its log line, not just before
  // the relay.
  EXPECT_FALSE(tunnel.logs.Contains("IN (000001 00 01 0005)"));

  tunnel.sink.gate.Done();
  const auto messages = tunnel.sink.WaitForCount(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].Texto, "first");
  EXPECT_EQ(messages[2].Texto, "second");
}

TEST_F(TunnelConnection, EmptyFramesAndDisconnectNoticesKeepTheConnection) {
  auto device = Device("SN000400");
  WaitLoggedIn("SN000400");
  ASSERT_TRUE(device->SendFrame(0, 1, ""));
  ASSERT_TRUE(device->SendFrame(0, 1, "[c"));
  ASSERT_TRUE(device->SendFrame(0, 1, "hi"));
  // The device's frames are handled in order, so once "hi" has arrived the empty frame and the
  // "[c" notice are known to have been dealt with, and neither was relayed.
  const auto messages = tunnel.sink.WaitForCount(2);
  ASSERT_EQ(messages.size(), 2u) << "the login, then only the plain message";
  EXPECT_EQ(messages[1].Texto, "hi");
  EXPECT_TRUE(tunnel.logs.Contains("IN(000001 00 00 0000) 0/0 ()"));
  EXPECT_TRUE(tunnel.logs.Contains("Pedido de desconexao"));
  EXPECT_FALSE(tunnel.logs.Contains("Desconectar -> Terminate"));
}

// The lines one relayed message leaves, each in its log, in order and byte for byte.
TEST_F(TunnelConnection, RelayedMessageLeavesItsLinesInEachLog) {
  auto device = Device("SN000410");
  WaitLoggedIn("SN000410");
  ASSERT_TRUE(device->SendFrame(0, 1, std::string("h\xE9", 2)));
  ASSERT_EQ(tunnel.sink.WaitForCount(2).size(), 2u);
  const auto lines = tunnel.logs.Lines();
  // The last frame read is this message (the login's acceptance came before it).
  const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.find("Zerar TimeOut ping") != std::string::npos;
  });
  ASSERT_NE(last, lines.rend());
  // base() of a reverse iterator points one past its element, so a step back gives the forward
  // iterator to the same line.
  const auto first = std::prev(last.base());
  // The body is logged in hexadecimal: 'h' is 68, and the byte E9, which is no valid UTF-8 by
  // itself, stays readable.
  const std::vector<std::string> expected = {
      "main: AVL [SN000410.000001] - Zerar TimeOut ping [1 0]",
      "proc SN000410: AVL [SN000410.000001] - Mensagem recebida (Dest 1, Rem 0, Tam 0002)",
      "device SN000410: IN (000001 00 01 0002) 1/1 (68E9)",
      "proc SN000410: AVL [SN000410.000001] Adicionando comando para enviar ao servidor",
  };
  EXPECT_EQ(std::vector<std::string>(first, std::min(first + 4, lines.end())), expected);
}

TEST_F(TunnelConnection, LongBodiesAreRelayedInPieces) {
  auto device = Device("SN000500");
  WaitLoggedIn("SN000500");
  // 545 bytes is the most that travels as one plain message. One byte more makes two accumulating
  // pieces, of 545 and 1 bytes, numbered "1 de 2" and "2 de 2".
  const std::string exact(545, 'a');
  std::string longer(546, 'b');
  ASSERT_TRUE(device->SendFrame(3, 1, exact));
  ASSERT_TRUE(device->SendFrame(3, 1, longer));
  const auto messages = tunnel.sink.WaitForCount(4);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].Tipo, tmMensagem);
  EXPECT_EQ(messages[1].Texto, exact);
  EXPECT_EQ(messages[1].Informacao, "");
  EXPECT_EQ(messages[2].Tipo, tmAcumular);
  EXPECT_EQ(messages[2].Texto, longer.substr(0, 545));
  EXPECT_EQ(messages[2].Informacao, "1 de 2");
  EXPECT_EQ(messages[3].Tipo, tmAcumular);
  EXPECT_EQ(messages[3].Texto, "b");
  EXPECT_EQ(messages[3].Informacao, "2 de 2");
  EXPECT_EQ(messages[3].Rem, 3);
}

TEST_F(TunnelConnection, DeviceLogBodiesGoToTheDeviceLogFile) {
  auto device = Device("SN000600");
  WaitLoggedIn("SN000600");
  // The two leading bytes switch the connection to device log. This body has 602 bytes and gives
  // pieces of 545 and 57; the next has 546 and gives 545 and 1, which makes the four lines counted
  // at the end.
  const std::string log_body = std::string("\x5B\x04", 2) + std::string(600, 'L');
  ASSERT_TRUE(device->SendFrame(0, 1, log_body));
  ASSERT_TRUE(device->SendFrame(0, 1, std::string(546, 'M')));  // still device log until "[["
  ASSERT_TRUE(device->SendFrame(0, 1, "[["));
  // Sent after the "[[" that ends the device log. Arriving directly behind the login, it shows
  // that none of the log was relayed.
  ASSERT_TRUE(device->SendFrame(0, 1, "after"));
  const auto messages = tunnel.sink.WaitForCount(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].Texto, "after");

  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(tunnel.folder.path() / "Logs" / "AVL"))
    if (entry.is_regular_file()) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path().filename(), "2026-03-14");
  EXPECT_EQ(files[0].filename().string().substr(0, 9), "SN000600_");
  std::ifstream in(files[0]);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 4) << "two pieces of each long body";
}

TEST_F(TunnelConnection, ReconnectingDeviceReplacesTheOlderConnection) {
  auto first = Device("SN000700");
  WaitLoggedIn("SN000700");
  auto second = Device();
  // Sends the login alone, without waiting for its answer: the answer comes only after the older
  // connection has ended, and that is checked first.
  ASSERT_TRUE(second->SendLogin("SN000700"));
  EXPECT_TRUE(first->WaitClosed(Ms(2000)));
  ASSERT_TRUE(second->ReadLoginAnswer()) << "the new login goes on once the older one ended";
  EXPECT_TRUE(tunnel.logs.WaitFor("Desconectado por identificar Reconexão"));
  auto connection = tunnel.context.registry.getConexao("SN000700");
  ASSERT_TRUE(connection);
  // The id tells the connections apart, as both have the same serial: 1 was the older one.
  EXPECT_EQ(connection->IDThread(), 2u);
  EXPECT_EQ(tunnel.context.registry.getListaConexao(), (std::vector<std::string>{"SN000700"}));
}

TEST_F(TunnelConnection, PeerThatClosesIsReportedToTheServers) {
  auto device = Device("SN000800");
  WaitLoggedIn("SN000800");
  device->Close();
  EXPECT_TRUE(tunnel.logs.WaitFor("closed by peer"));
  EXPECT_TRUE(tunnel.logs.Contains("enviou mensagem zerada ou queda de conexão"));
  // The login and the five disconnection notices: a peer that closes is reported just like one
  // closed for silence.
  EXPECT_EQ(tunnel.sink.WaitForCount(6).size(), 6u);
}

TEST_F(TunnelConnection, WriterWaitsForLoginAcceptanceAndGetsTheAnswer) {
  DeviceSimulator device;
  ASSERT_TRUE(device.Connect("127.0.0.1", tunnel.port));
  // The login is sent without the acceptance, which leaves the connection in the state where
  // commands must wait.
  ASSERT_TRUE(device.SendLogin("SN000900"));
  ASSERT_TRUE(device.ReadLoginAnswer());
  ASSERT_TRUE(tunnel.logs.WaitFor("envia senha de login"));
  auto result = Write("SN000900", "CMD", 41);
  EXPECT_EQ(result.wait_for(Ms(100)), std::future_status::timeout)
      << "no write before the acceptance";
  EXPECT_TRUE(device.StaysSilent(Ms(50)));
  ASSERT_TRUE(device.SendAccept());
  const auto command = device.AnswerCommand("[[");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->rem, 1);
  EXPECT_EQ(command->dest, 10);
  EXPECT_EQ(command->body, "CMD");
  ASSERT_EQ(result.wait_for(Ms(2000)), std::future_status::ready);
  EXPECT_EQ(result.get(), rtSucesso);
  const auto messages = tunnel.sink.WaitForCount(2);
  ASSERT_EQ(messages.size(), 2u);
  // The device's answer is itself relayed to the servers, marked with the code of the command it
  // answers.
  EXPECT_EQ(messages[1].Texto, "[[");
  EXPECT_EQ(messages[1].CodigoComando, 41);
}

TEST_F(TunnelConnection, WriteResultsFollowTheDeviceAnswer) {
  auto device = Device("SN001000");
  WaitLoggedIn("SN001000");
  auto failed = Write("SN001000", "A", 1);
  ASSERT_TRUE(device->AnswerCommand("[Z"));
  EXPECT_EQ(failed.get(), rtDesconectado) << "a failure answer reads as disconnected";

  auto error = Write("SN001000", "B", 2);
  ASSERT_TRUE(device->AnswerCommand("[]"));
  EXPECT_EQ(error.get(), rtDesconectado);

  // TimeOutComando is 1. At the first look, after 60 s, one whole minute has passed, which is not
  // more than 1; the second look, at 120 s, finds two and gives up.
  auto silent = Write("SN001000", "C", 3);
  ASSERT_TRUE(device->ReadFrame());
  // Pings keep the connection while the answer is awaited; the writer looks once a minute and
  // gives up when more than TimeOutComando whole minutes went by.
  std::size_t pings = 0;
  const auto advanced = tunnel.AdvanceUntil(
      [&] {
        // A ping at each step of 20 s keeps the silence rule out of the way, so it is the
        // command's own time-out that ends the wait.
        Ping(*device, ++pings);
        return silent.wait_for(Ms(20)) == std::future_status::ready;
      },
      Ms(20'000), Ms(300'000));
  ASSERT_TRUE(advanced);
  EXPECT_GE(*advanced, Ms(120'000));
  EXPECT_EQ(silent.get(), rtFalha) << "no answer within TimeOutComando";

  const auto messages = tunnel.sink.WaitForCount(3);
  // The two failed commands were answered, so their answers were relayed under their codes.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1].CodigoComando, 1);
  EXPECT_EQ(messages[2].CodigoComando, 2);
}

// The tunnel holds a connection's reading when the servers are far behind: whatever the device
// sends meanwhile waits in the socket, is read in order once reading goes on, and the time held
// counts neither as silence nor against a command's answer.
TEST_F(TunnelConnection, HeldReadingLosesNothingAndIsNoSilence) {
  auto device = Device("SN004100");
  WaitLoggedIn("SN004100");
  ASSERT_EQ(tunnel.sink.WaitForCount(1).size(), 1u);
  tunnel.sink.gate.Taken();
  // A read already under way takes this ping; the connection is held after it.
  ASSERT_TRUE(device->SendPing());
  ASSERT_TRUE(testing::WaitUntil([&] { return tunnel.sink.gate.Waiting() == 1; }));

  // Only reading is held. The command still goes out and the device receives it, but its answer
  // stays in the socket.
  auto answered = Write("SN004100", "CMD", 77);
  ASSERT_TRUE(device->ReadFrame());
  const std::string long_body(1200, 'L');  // three pieces
  ASSERT_TRUE(device->SendFrame(10, 1, "[["));
  ASSERT_TRUE(device->SendFrame(0, 1, "first"));
  ASSERT_TRUE(device->SendFrame(0, 1, long_body));
  ASSERT_TRUE(device->SendFrame(0, 1, "last"));

  // Ten minutes: ten times the silence allowed, five times TimeOutResposta.
  for (int i = 0; i < 60; ++i) tunnel.clock.Advance(Ms(10'000));
  EXPECT_TRUE(device->StaysSilent(Ms(50)));
  EXPECT_EQ(answered.wait_for(Ms(0)), std::future_status::timeout);
  EXPECT_EQ(tunnel.sink.Messages().size(), 1u);
  EXPECT_FALSE(tunnel.logs.Contains("desconectado por TimeOut"));
  // Still registered after the ten minutes, so the held time did not close it.
  EXPECT_TRUE(tunnel.context.registry.getConexao("SN004100"));

  tunnel.sink.gate.Done();
  ASSERT_EQ(answered.wait_for(Ms(2000)), std::future_status::ready);
  EXPECT_EQ(answered.get(), rtSucesso);
  // Seven messages: the login, the answer, "first", the three pieces of 545, 545 and 110 bytes,
  // and "last".
  const auto messages = tunnel.sink.WaitForCount(7);
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[1].Texto, "[[");
  EXPECT_EQ(messages[1].CodigoComando, 77);
  EXPECT_EQ(messages[2].Texto, "first");
  std::string pieces;
  for (int i = 3; i <= 5; ++i) {
    EXPECT_EQ(messages[i].Tipo, tmAcumular);
    pieces += messages[i].Texto;
  }
  EXPECT_EQ(pieces, long_body);
  EXPECT_EQ(messages[6].Texto, "last");

  // The silence rule runs again from the moment reading went on.
  const auto advanced = AdvanceUntilClosed(*device, Ms(5'000), Ms(300'000));
  ASSERT_TRUE(advanced);
  // A full minute from the release, less one step of 5 s as slack.
  EXPECT_GE(*advanced, Ms(55'000));
}

TEST_F(TunnelConnection, TwoWritersTakeTurns) {
  auto device = Device("SN001100");
  WaitLoggedIn("SN001100");
  auto first = Write("SN001100", "ONE", 1);
  auto second = Write("SN001100", "TWO", 2);
  const auto one = device->ReadFrame();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, "ONE");
  // "TWO" is already queued, so silence here shows that the connection sends one command at a time
  // and waits for its answer.
  EXPECT_TRUE(device->StaysSilent(Ms(100))) << "the second waits for the first answer";
  ASSERT_TRUE(device->SendFrame(10, 1, "[["));
  EXPECT_EQ(first.get(), rtSucesso);
  const auto two = device->AnswerCommand("[[");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, "TWO");
  EXPECT_EQ(second.get(), rtSucesso);
}

TEST_F(TunnelConnection, AnAnswerDuringALongWriteNeverCutsTheFrame) {
  auto device = Device("SN001200");
  WaitLoggedIn("SN001200");
  std::string image(4000, '\0');
  // Gives the bytes a changing pattern, so that a lost or shifted part of the frame shows up in
  // the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  auto result = Write("SN001200", image, 5);
  // The answer can reach the tunnel while the 4,000 bytes are still being written. The write must
  // run to its end before the result counts.
  ASSERT_TRUE(device->SendFrame(10, 1, "[["));  // answers before reading anything
  const auto frame = device->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body, image);
  EXPECT_EQ(result.get(), rtSucesso);
  ASSERT_TRUE(device->SendPing());
  // Nothing may follow the frame: stray bytes from a write cut and begun again would show here.
  EXPECT_TRUE(device->StaysSilent(Ms(100)));
}

TEST_F(TunnelConnection, TenthFailureClosesTheConnectionAndServerTimeOutCounts) {
  auto device = Device("SN001300");
  WaitLoggedIn("SN001300");
  // Nine failures leave the connection open, as the writes of the loop show; the one below is the
  // tenth.
  for (int i = 1; i <= 9; ++i) {
    auto result = Write("SN001300", "X", i);
    ASSERT_TRUE(device->AnswerCommand("[Z"));
    ASSERT_EQ(result.get(), rtDesconectado);
  }
  auto last = Write("SN001300", "X", 10);
  // The command has to be out before the time-out is reported, so that 10 is the current command.
  ASSERT_TRUE(device->ReadFrame());
  auto connection = tunnel.context.registry.getConexao("SN001300");
  connection->TimeOutServidor(99);  // another command: nothing changes
  connection->TimeOutServidor(10);
  // The reported time-out ends the command like a failure answer would, and as the tenth failure
  // it also closes the connection.
  EXPECT_EQ(last.get(), rtDesconectado);
  EXPECT_TRUE(device->WaitClosed(Ms(2000)));
  EXPECT_TRUE(tunnel.logs.WaitFor("Desconectado por falha de comando"));
  EXPECT_TRUE(
      tunnel.logs.Contains("TimeOutServidor [ComandoEsperado: 99]: FALHA [ComandoEncontrado: 10]"));
  // A write to a connection that has ended is not sent.
  auto after = std::make_shared<std::promise<TResultadoEnvioTunel>>();
  connection->Escrever("Y", 10, 11, [after](TResultadoEnvioTunel r) { after->set_value(r); });
  EXPECT_EQ(after->get_future().get(), rtDesconectado);
}

TEST_F(TunnelConnection, RegionWriteSendsAnsweredPiecesOf200Bytes) {
  auto device = Device("SN001500");
  WaitLoggedIn("SN001500");
  const std::string header = "HDR";
  std::string data(450, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  // The four bytes between header and data are placeholders: in each piece the tunnel puts the
  // piece's offset and size there, two bytes each with the high byte first.
  const std::string message = header + "xxxx" + data;

  const auto region = [&](const std::string& m, int32_t code) {
    auto promise = std::make_shared<std::promise<TResultadoEnvioTunel>>();
    tunnel.context.registry.getConexao("SN001500")
        ->EscreverRegiaoDispositivo(13, m, code,
                                    [promise](TResultadoEnvioTunel r) { promise->set_value(r); });
    return promise->get_future();
  };

  auto whole = region(message, 7);
  // 450 bytes of data make pieces of 200, 200 and 50. The last one starts at 400 = 0x0190, so its
  // four bytes are 01 90 00 32.
  const std::size_t offsets[] = {0, 200, 400};
  const std::size_t sizes[] = {200, 200, 50};
  for (int i = 0; i < 3; ++i) {
    const auto piece = device->AnswerCommand("[[");
    ASSERT_TRUE(piece) << i;
    EXPECT_EQ(piece->dest, 13);
    const std::string expected =
        header +
        std::string{static_cast<char>(offsets[i] >> 8), static_cast<char>(offsets[i] & 0xFF),
                    static_cast<char>(sizes[i] >> 8), static_cast<char>(sizes[i] & 0xFF)} +
        data.substr(offsets[i], sizes[i]);
    EXPECT_EQ(piece->body, expected) << i;
  }
  EXPECT_EQ(whole.get(), rtSucesso);

  // The second piece fails, which ends the whole region write with rtFalha.
  auto failed = region(message, 8);
  ASSERT_TRUE(device->AnswerCommand("[["));
  ASSERT_TRUE(device->AnswerCommand("[Z"));
  EXPECT_EQ(failed.get(), rtFalha);
  EXPECT_TRUE(device->StaysSilent(Ms(100))) << "no third piece after a failure";

  EXPECT_EQ(region("HDRxxxx", 9).get(), rtDesconectado) << "no data: nothing written";
  // In pieces of 200 bytes the last one would start at 65,600, above the 65,535 that two bytes can
  // hold, so the write is refused before anything is sent.
  EXPECT_EQ(region(header + "xxxx" + std::string(65736, 'd'), 10).get(), rtFalha)
      << "offsets would not fit";
  EXPECT_TRUE(device->StaysSilent(Ms(50)));
}

TEST_F(TunnelConnection, FaultWhileHandlingOneDeviceClosesOnlyThatDevice) {
  // Makes the sink throw when it is given this text, so the fault arises while a device's message
  // is being relayed.
  tunnel.sink.ThrowOn("boom");
  auto faulty = Device("SN001600");
  auto healthy = Device("SN001601");
  WaitLoggedIn("SN001601");
  ASSERT_TRUE(faulty->SendFrame(0, 1, "boom"));
  EXPECT_TRUE(faulty->WaitClosed(Ms(2000)));
  EXPECT_TRUE(tunnel.logs.WaitFor("Desconectado por exceção na thread"));
  ASSERT_TRUE(healthy->SendFrame(0, 1, "fine"));
  bool relayed = false;
  // Looks for the text and not for a number of messages, because what the faulty connection leaves
  // in the sink may come in between.
  for (int i = 0; i < 100 && !relayed; ++i) {
    for (const auto& m : tunnel.sink.Messages()) relayed = relayed || m.Texto == "fine";
    std::this_thread::sleep_for(Ms(10));
  }
  EXPECT_TRUE(relayed);
}

TEST_F(TunnelConnection, RealTimeRequestersPerDevice) {
  auto device = Device("SN001700");
  WaitLoggedIn("SN001700");
  auto& registry = tunnel.context.registry;
  // The result is true when the first requester starts and when the last one stops. A requester
  // starting twice counts once, and stopping one that is not in the list gives false.
  const struct {
    TComandoEspecial tipo;
    const char* requisitante;
    bool result;
  } steps[] = {
      {InicioTempoReal, "TecladoVelmira", true},   // first start
      {InicioTempoReal, "TecladoVelmira", false},  // already in
      {InicioTempoReal, "Processos", true},
      {TerminoTempoReal, "TecladoVelmira", false},  // one is left
      {Normal, "Processos", true},                  // any other kind stops; the last one
      {TerminoTempoReal, "Processos", false},       // not in the list
  };
  for (const auto& step : steps)
    EXPECT_EQ(registry.TempoReal("SN001700", static_cast<int>(step.tipo), step.requisitante),
              step.result)
        << static_cast<int>(step.tipo) << " " << step.requisitante;
  EXPECT_FALSE(registry.TempoReal("SN999999", static_cast<int>(InicioTempoReal), "TecladoVelmira"));
}

TEST_F(TunnelConnection, StoppingClosesEachDeviceAsADisconnectionWithItsNotices) {
  const std::vector<std::string> serials = {"SN002000", "SN002001", "SN002002"};
  std::vector<std::unique_ptr<DeviceSimulator>> devices;
  for (const auto& serial : serials) {
    devices.push_back(Device(serial));
    WaitLoggedIn(serial);
  }
  auto anonymous = Device();  // connected, never logged in
  ASSERT_EQ(tunnel.sink.WaitForCount(serials.size()).size(), serials.size()) << "the logins";
  // The server accepts connections on its own threads, so the test waits until the fourth, which
  // never logs in, is registered as well.
  ASSERT_TRUE(testing::WaitUntil([&] { return tunnel.context.registry.Count() == 4; }));

  tunnel.server.Stop();
  for (auto& device : devices) EXPECT_TRUE(device->WaitClosed(Ms(2000)));
  EXPECT_TRUE(anonymous->WaitClosed(Ms(2000)));
  EXPECT_TRUE(tunnel.logs.Contains("Encerrando tcpsAVL: 4 conexões fechadas"));
  // The devices connected one after the other, so the second has the id 000002.
  EXPECT_TRUE(tunnel.logs.Contains("AVL [SN002001.000002] Desconectado por encerramento do túnel"));
  // Once per device, the notices of a disconnection to each device part's server.
  std::map<std::string, std::vector<int>> notices;
  for (const auto& message : tunnel.sink.Messages())
    if (message.Tipo == tmRespostaDesconexao) notices[message.NumeroSerie].push_back(message.Rem);
  // One entry per logged-in device: the connection without a login is closed too, but gives no
  // notices.
  EXPECT_EQ(notices.size(), serials.size());
  for (const auto& serial : serials)
    EXPECT_EQ(notices[serial], (std::vector<int>{0, 12, 13, 31, 28})) << serial;
}

TEST_F(TunnelConnection, OversizeMessageIsRefusedUnwritten) {
  auto device = Device("SN001400");
  WaitLoggedIn("SN001400");
  // 65,536 is one more than the two-byte length of a frame can express, so the message is refused
  // as a whole and not cut.
  auto result = Write("SN001400", std::string(65536, 'x'), 1);
  EXPECT_EQ(result.get(), rtFalha);
  EXPECT_TRUE(device->StaysSilent(Ms(50)));
}

}  // namespace
}  // namespace quorvel::tunnel

namespace quorvel::tunnel {
namespace {

// Checks many logins close together: each of the 200 devices must become ready, appear once in the
// registry under its own serial and have its login relayed.
TEST(TunnelLoad, ManyDevicesFromSeveralSourcesLogIn) {
  test::RunningTunnel tunnel;
  testing::DeviceLoadOptions options;
  options.port = tunnel.port;
  options.devices = 200;
  options.serial_prefix = "LD";
  testing::DeviceLoad devices(options);
  devices.Start();
  // Returns once the logins have settled; the counts read before that would still be moving.
  ASSERT_TRUE(devices.WaitSettled(test::Ms(10000)));
  EXPECT_EQ(devices.Ready(), 200u);
  EXPECT_EQ(devices.Failed(), 0u);
  devices.PingAll();
  const auto serials = tunnel.context.registry.getListaConexao();
  ASSERT_EQ(serials.size(), 200u);
  EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 200u)
      << "one connection per serial";
  EXPECT_EQ(tunnel.sink.WaitForCount(200).size(), 200u) << "every login accepted and relayed";
  // Checked last, so a device dropped at any point of the test counts, for instance by a duplicate
  // serial replacing it.
  EXPECT_EQ(devices.ClosedByPeer(), 0u);
}

}  // namespace
}  // namespace quorvel::tunnel
