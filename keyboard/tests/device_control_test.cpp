/*
 * Drives the controller of device commands: it asks the tunnels for a device (Solicitar), writes
 * the bytes to the tunnel that accepts (Escrever) and reports the command as "E" while executing
 * and "X" at its end. The tests play the tunnels, the server and the terminal by calling the
 * controller with their answers, and read what it published from a RecordingBroker. Commands run
 * on threads of their own, but pauses and time-outs follow a FakeClock, so tests wait for message
 * counts and move the clock by hand. A finished thread leaves the list only when WaitEnded runs
 * the notice it posted.
 */
#include "keyboard/control/device_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"
#include "testing/broker/recording_broker.h"
#include "testing/devices/terminal_downloads.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"
#include "testing/log_files.h"
#include "testing/wait.h"

namespace quorvel::keyboard {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSerial = "00000003";
constexpr const char* kTunnel = "TunelA";

// One text field "p" command 1 with a one-byte value 7, and a reconnection time of 5 minutes.
const std::string kParametros =
    "TimeOut=00:05:00\rTotal=2\rE=\rA=\rT=1\rC=S\rV=p1\rE=1:1\rA=T\rT=1\rC=B\rV=7\r";

// Owns everything the controller refers to. dm_ is declared last, so it is destroyed before the
// broker, log, clock and task queue its threads use.
class DeviceControlTest : public ::testing::Test {
 protected:
  DeviceControlTest() : program_("qv_stavrik_control", "stavrik"), log_(clock_) {
    log_.SetDiretorio("Logs/keyboard-tests");
    // Debug level is needed because some tests wait for, or search for, lines that the threads
    // write to the log.
    log_.SetLogLevel(common::TLogLevel::stDebug);
  }
  ~DeviceControlTest() override {
    // Ends the running threads while all the members still exist. dm_ may be null, since a test
    // can reset it.
    if (dm_) dm_->Finalizar();
  }

  // Builds the controller on the present broker_ and keeps it in dm_. A test that replaces broker_
  // has to call this again, or the messages would not reach the new recorder.
  TDMControleDispositivo& Dm(DeviceControlSettings settings = {}) {
    if (settings.Identificador.empty()) settings.Identificador = "stavrik";
    dm_ = std::make_unique<TDMControleDispositivo>(clock_, *broker_, log_, settings,
                                                   [this](std::function<void()> task) {
                                                     // The callback can run on a command's thread, so it
                                                     // only queues the task under the lock; the test
                                                     // thread runs it later in WaitEnded.
                                                     std::lock_guard lock(posted_mutex_);
                                                     posted_.push_back(std::move(task));
                                                   });
    return *dm_;
  }

  // The defaults give an ordinary command that carries a message to kSerial. Tests change the
  // identifier to select a download or a text command, and the parameters to provoke errors.
  static TComandoDispositivo Command(int codigo, std::string id = "01",
                                     std::string parametros = kParametros) {
    TComandoDispositivo c;
    c.Codigo = codigo;
    c.IdentificadorComando = std::move(id);
    c.IdentificadorDispositivo = "10";
    c.NumeroSerie = kSerial;
    c.Parametros = std::move(parametros);
    return c;
  }

  size_t Count(const std::string& function) const { return broker_->MessagesOf(function).size(); }
  // Accepts more than n messages, so it only proves that enough came; tests that need an exact
  // number check Count afterwards.
  bool WaitCount(const std::string& function, size_t n) {
    return quorvel::testing::WaitUntil([&] { return Count(function) >= n; });
  }
  // Runs the end notices the threads posted, until every thread is out of the list.
  bool WaitEnded() {
    return quorvel::testing::WaitUntil([&] {
      std::deque<std::function<void()>> tasks;
      {
        // The queue is emptied under the lock but its tasks run outside it, so threads can go on
        // posting while they run.
        std::lock_guard lock(posted_mutex_);
        tasks.swap(posted_);
      }
      for (auto& task : tasks) task();
      // The count is read after the tasks, and the loop repeats because a thread may post its
      // notice only on a later round.
      return dm_->QuantidadeThreads() == 0;
    });
  }
  std::vector<Json> Bodies(const std::string& function) const {
    std::vector<Json> bodies;
    for (const auto& m : broker_->MessagesOf(function)) bodies.push_back(Json::parse(m.body));
    return bodies;
  }
  // Needs at least one report; on an empty list back() has nothing to return.
  Json LastStatus() const { return Bodies("AtualizarStatusPendencia").back(); }
  std::string ReadLog() const {
    return quorvel::testing::ReadLogs(program_.path() / "Logs" / "keyboard-tests", "log_",
                                      quorvel::testing::LogDepth::kFolderOnly);
  }

  quorvel::testing::ProgramFolder program_;
  quorvel::testing::FakeClock clock_;
  std::unique_ptr<quorvel::testing::RecordingBroker> broker_ =
      std::make_unique<quorvel::testing::RecordingBroker>();
  common::TQuorvelLogger log_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  std::unique_ptr<TDMControleDispositivo> dm_;
};

// The plain course of a command, step by step; the later tests vary one of these answers.
TEST_F(DeviceControlTest, CommandIsWrittenAndReportedExecutingThenDone) {
  auto& dm = Dm();
  // The second argument starts the thread at once. With false the command is created and listed
  // but waits for packets.
  dm.ProcessarComandoACT_MQ({Command(7)}, true);
  ASSERT_TRUE(WaitCount("Solicitar", 1));
  const auto status = Bodies("AtualizarStatusPendencia");
  // Exactly one report exists once the request is out, so "E" is sent before the tunnels are
  // asked.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(
      status[0].dump(),
      R"({"CodigoPendencia":7,"StatusPendencia":"E","TempoTimeout":0,"IdentificadorServidor":"stavrik","NumeroSerie":"00000003","IdentificadorDispositivo":"10","IdentificadorTecnologia":"10"})");
  const auto solicitar = broker_->MessagesOf("Solicitar")[0];
  EXPECT_EQ(solicitar.topic, "TunelVelmira");
  // No receiver yet: which tunnel holds the device is learned only from the answer.
  EXPECT_EQ(solicitar.receiver, "");
  EXPECT_EQ(
      solicitar.body,
      R"({"NumeroSerie":"00000003","CodigoComando":7,"TipoComando":2,"IdentificadorServidor":"stavrik"})");

  // The last argument names the answering tunnel, which becomes the receiver of the write.
  dm.ProcessarSolicitar(7, kSerial, false, -1, Ok, kTunnel);
  ASSERT_TRUE(WaitCount("Escrever", 1));
  const auto escrever = broker_->MessagesOf("Escrever")[0];
  EXPECT_EQ(escrever.receiver, kTunnel);  // only the tunnel that holds the device
  const Json body = Json::parse(escrever.body);
  EXPECT_EQ(body["Destinatario"], 10);
  std::string bytes;
  // The bytes travel as text inside the JSON, so they are turned back before comparing: 70 is the
  // letter p, 01 the command and 07 the value.
  ASSERT_TRUE(common::TextToBytes(body["Mensagem"].get<std::string>(), bytes));
  EXPECT_EQ(StringParaHexa(bytes), "700107");

  dm.ProcessarEscrever(7, kSerial, rtSucesso);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(LastStatus()["StatusPendencia"], "X");
  EXPECT_EQ(LastStatus()["TempoTimeout"], 0);
  EXPECT_EQ(Count("InformarTimeOutServidor"), 0u);
}

TEST_F(DeviceControlTest, BusyDeviceIsAskedAgainThenWritten) {
  auto& dm = Dm();
  dm.ProcessarComandoACT_MQ({Command(8)}, true);
  // Four busy answers, each followed by a new request, make five requests in all with the one that
  // is finally accepted.
  for (size_t round = 1; round <= 4; ++round) {
    ASSERT_TRUE(WaitCount("Solicitar", round));
    dm.ProcessarSolicitar(8, kSerial, false, -1, Ocupado, kTunnel);
    // The pause between requests runs on the fake clock.
    ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
      // Small repeated steps are used because the thread may not have reached its pause yet; a
      // single jump made too early would be lost to it.
      clock_.Advance(50ms);
      return Count("Solicitar") > round;
    }));
  }
  EXPECT_EQ(Count("Escrever"), 0u);
  dm.ProcessarSolicitar(8, kSerial, false, -1, Ok, kTunnel);
  ASSERT_TRUE(WaitCount("Escrever", 1));
  EXPECT_EQ(Count("Solicitar"), 5u);
  dm.ProcessarEscrever(8, kSerial, rtSucesso);
  ASSERT_TRUE(WaitEnded());
}

TEST_F(DeviceControlTest, BusyWithoutEndIsBoundedAndReported) {
  DeviceControlSettings settings;
  // Two repetitions after the first request allow three requests; the third busy answer ends the
  // command.
  settings.MaximoRepeticoesOcupado = 2;
  auto& dm = Dm(settings);
  const auto start = clock_.Now();
  dm.ProcessarComandoACT_MQ({Command(9)}, true);
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(WaitCount("Solicitar", round));
    dm.ProcessarSolicitar(9, kSerial, false, -1, Ocupado, kTunnel);
    // No step follows the last busy answer, since no further request may come.
    if (round < 3) {
      ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
        clock_.Advance(50ms);
        return Count("Solicitar") > round;
      }));
    }
  }
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Count("Solicitar"), 3u);
  EXPECT_EQ(Count("Escrever"), 0u);
  // Refused: "X" with the reconnection deadline of the command's first line.
  const Json status = LastStatus();
  EXPECT_EQ(status["StatusPendencia"], "X");
  const double deadline = status["TempoTimeout"].get<double>();
  // The deadline is a date: the moment of refusal plus the 00:05:00 of the first parameter line.
  const double expected = platform::TDateTime::FromLocal(start + 5min).Value();
  // One second is 1/86400 of a day, so two seconds are allowed for the clock steps made between
  // the requests.
  EXPECT_NEAR(deadline, expected, 2.0 / 86400);
}

// One row for each way a tunnel can answer. Every row ends in "X"; they differ in whether bytes
// were written, whether the tunnel is told of a time-out, and whether a reconnection deadline is
// given.
TEST_F(DeviceControlTest, TunnelAnswersGiveTheirReports) {
  struct Case {
    const char* name;
    int solicitar;
    std::optional<int> escrever;  // none: no answer, the sweep ends the wait
    size_t writes;
    bool time_out_notice;
    bool reconnection_deadline;
  };
  const Case cases[] = {
      {"processado", Processado, std::nullopt, 0, false, false},
      {"recusado", Recusado, std::nullopt, 0, false, true},
      {"escrito", Ok, rtSucesso, 1, false, false},
      {"desconectado", Ok, rtDesconectado, 1, false, true},
      {"sem resposta", Ok, std::nullopt, 1, true, false},
      {"resposta desconhecida", 7, std::nullopt, 0, false, false},
  };
  int codigo = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row makes the counts start at zero.
    broker_ = std::make_unique<quorvel::testing::RecordingBroker>();
    auto& dm = Dm();
    ++codigo;
    dm.ProcessarComandoACT_MQ({Command(codigo)}, true);
    ASSERT_TRUE(WaitCount("Solicitar", 1));
    dm.ProcessarSolicitar(codigo, kSerial, false, -1, c.solicitar, kTunnel);
    if (c.solicitar == Recusado) {  // counts once no other tunnel answered within the grace
      ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
        clock_.Advance(100ms);
        // The first report is the "E" sent at the start, so the second one is the refusal.
        return Count("AtualizarStatusPendencia") >= 2;
      }));
    }
    if (c.writes) {
      ASSERT_TRUE(WaitCount("Escrever", 1));
      if (c.escrever) {
        dm.ProcessarEscrever(codigo, kSerial, *c.escrever);
      } else {
        // Six minutes exceed the five of the command, and the sweep that follows finds the write
        // overdue.
        clock_.Advance(6min);
        dm.VerificarTimeOut();
      }
    }
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(Count("Escrever"), c.writes);
    EXPECT_EQ(Count("InformarTimeOutServidor"), c.time_out_notice ? 1u : 0u);
    if (c.time_out_notice) {
      EXPECT_EQ(broker_->MessagesOf("InformarTimeOutServidor")[0].receiver, kTunnel);
    }
    const Json status = LastStatus();
    EXPECT_EQ(status["StatusPendencia"], "X");
    // A deadline appears only for a refusal or a disconnection, where the device is expected back;
    // a silent device gets zero and the notice to the tunnel instead.
    EXPECT_EQ(status["TempoTimeout"].get<double>() != 0, c.reconnection_deadline);
    // Ended here so that the next row does not replace the recorder under a live controller.
    dm_.reset();
  }
}

TEST_F(DeviceControlTest, RefusalWaitsForTheTunnelThatHoldsTheDevice) {
  auto& dm = Dm();
  dm.ProcessarComandoACT_MQ({Command(12)}, true);
  ASSERT_TRUE(WaitCount("Solicitar", 1));
  // A refusal can come from a tunnel that merely lacks the device, so it is held back for a while;
  // the acceptance that follows within that time wins.
  dm.ProcessarSolicitar(12, kSerial, false, -1, Recusado, "TunelSemODispositivo");
  dm.ProcessarSolicitar(12, kSerial, false, -1, Ok, kTunnel);
  ASSERT_TRUE(WaitCount("Escrever", 1));
  EXPECT_EQ(broker_->MessagesOf("Escrever")[0].receiver, kTunnel);
  dm.ProcessarEscrever(12, kSerial, rtSucesso);
  ASSERT_TRUE(WaitEnded());
}

TEST_F(DeviceControlTest, CommandThatCannotBeBuiltIsNotWritten) {
  DeviceControlSettings settings;
  settings.NivelDispositivo = common::TLogLevel::stDebug;  // [Log] Level=stDebug
  auto& dm = Dm(settings);
  // The second field has scale 0, which would divide by zero, so the builder refuses the whole
  // command. This shows only after the tunnel accepted, because the bytes are built just before
  // the write.
  const std::string bad =
      "TimeOut=00:01:00\rTotal=2\rE=\rA=\rT=1\rC=S\rV=p1\rE=0\rA=T\rT=1\rC=B\rV=7\r";
  dm.ProcessarComandoACT_MQ({Command(13, "01", bad)}, true);
  ASSERT_TRUE(WaitCount("Solicitar", 1));
  dm.ProcessarSolicitar(13, kSerial, false, -1, Ok, kTunnel);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Count("Escrever"), 0u);
  EXPECT_EQ(LastStatus()["StatusPendencia"], "X");
  // A command that cannot be built gets no deadline: waiting for the device to reconnect would not
  // change the result.
  EXPECT_EQ(LastStatus()["TempoTimeout"], 0);
  // The error is in the log of the thread's own data module, in the device's folder.
  const std::string own = quorvel::testing::ReadLogs(
      program_.path() / "Logs" / "FarrowindAVLS" / kSerial, "logDMDispositivo_",
      quorvel::testing::LogDepth::kFolderOnly);
  EXPECT_NE(own.find("-> Iniciando Servidores"), std::string::npos) << own;
  EXPECT_NE(own.find("Erro ao converter a pendencia 13 » "), std::string::npos) << own;
}

TEST_F(DeviceControlTest, EmptyParametersEndAtOnceAndDownloadsNotifyTheHistoryServer) {
  auto& dm = Dm();
  // Without parameters there is nothing to send, so no tunnel is asked and the single report is
  // the final "X", with no "E" before it.
  dm.ProcessarComandoACT_MQ({Command(14, "220", "")}, true);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Count("Solicitar"), 0u);
  const auto status = Bodies("AtualizarStatusPendencia");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["StatusPendencia"], "X");
  const auto notices = broker_->MessagesOf("NotificarFinalizacaoBHR");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].topic, "TarnwellHistorico");
  EXPECT_EQ(notices[0].body, R"({"NumeroSerie":"00000003","CodigoComando":14})");
}

TEST_F(DeviceControlTest, OneRunningCommandPerDevice) {
  auto& dm = Dm();
  dm.ProcessarComandoACT_MQ({Command(20)}, true);
  ASSERT_TRUE(WaitCount("Solicitar", 1));
  // Command 21 is refused because 20 holds the device, while 22, with identifier "246", is
  // accepted beside it. That leaves two threads.
  dm.ProcessarComandoACT_MQ({Command(21), Command(22, "246")}, true);
  ASSERT_TRUE(WaitCount("Solicitar", 2));
  EXPECT_EQ(dm.QuantidadeThreads(), 2u);
  // The refused command gets nothing; the running one is reported again as executing.
  const auto status = Bodies("AtualizarStatusPendencia");
  int again = 0;
  for (const Json& s : status) {
    EXPECT_NE(s["CodigoPendencia"], 21);
    if (s["CodigoPendencia"] == 20 && s["StatusPendencia"] == "E") ++again;
  }
  // One "E" from the start of command 20 and one repeated when 21 was turned away.
  EXPECT_EQ(again, 2);
  int codigo = 0;
  EXPECT_TRUE(dm.VerificarThreadExecutando(kSerial, codigo));
  // The ordinary command is the one named as running, although 22 is in the list for the same
  // device.
  EXPECT_EQ(codigo, 20);
  // An empty serial matches no device.
  EXPECT_FALSE(dm.VerificarThreadExecutando("", codigo));
  // Both threads still wait for a tunnel's answer, so they are ended here.
  dm.Finalizar();
}

TEST_F(DeviceControlTest, ReplicaNeverWritesAndReportsAtOnce) {
  DeviceControlSettings settings;
  settings.Replicado = true;
  auto& dm = Dm(settings);
  EXPECT_TRUE(dm.EstaReplicado(kSerial));  // no ignored list yet: every device
  dm.AtualizarListaIgnorados({"OUTRO"});
  EXPECT_TRUE(dm.EstaReplicado(kSerial));
  // Once the list has entries, a device named in it no longer counts as replicated; emptying it
  // brings every device back.
  EXPECT_FALSE(dm.EstaReplicado("OUTRO"));
  dm.AtualizarListaIgnorados({});
  EXPECT_TRUE(dm.EstaReplicado("OUTRO"));
  auto command = Command(30);
  command.CodigoUsuario = 5;
  dm.ProcessarComandoACT_MQ({command}, true);
  // Reported at once and kept out of the list: another command for the device is taken.
  EXPECT_EQ(dm.QuantidadeThreads(), 0u);
  int codigo = 0;
  EXPECT_FALSE(dm.VerificarThreadExecutando(kSerial, codigo));
  // Its thread still runs its own path, which never writes.
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
    clock_.Advance(100ms);
    return Count("AtualizarStatusPendencia") >= 3;
  }));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Count("Solicitar"), 0u);
  EXPECT_EQ(Count("Escrever"), 0u);
  std::vector<std::string> status;
  for (const Json& b : Bodies("AtualizarStatusPendencia")) status.push_back(b["StatusPendencia"]);
  // The first "X" is the immediate report; "E" and the second "X" come from the thread's own run.
  EXPECT_EQ(status, (std::vector<std::string>{"X", "E", "X"}));
}

TEST_F(DeviceControlTest, DownloadPacketsResumeTheWaitingThread) {
  auto& dm = Dm();
  // Not started: the command waits in the list for packets, and the tests find it by its code and
  // serial.
  dm.ProcessarComandoACT_MQ({Command(40, "246")}, false);
  const auto thread = dm.ExisteComando(40, kSerial);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(dm.AcumularBaixaHistorico(40, thread, 1, 3, "aa", kSerial));
  // Packets may come in any order; each is kept under its number, so 3 before 2 is accepted.
  EXPECT_TRUE(dm.AcumularBaixaHistorico(40, thread, 3, 3, "cc", kSerial));
  EXPECT_TRUE(dm.AcumularBaixaHistorico(40, thread, 3, 3, "cc", kSerial));  // counted once
  EXPECT_EQ(thread->PacotesRecebidos(), 2);
  {
    // A packet beyond the total waits (on the clock) for its slot, then is dropped.
    std::atomic<bool> done{false};
    // The call below blocks the test thread on the fake clock, so another thread has to move it.
    std::jthread advancer([&] {
      while (!done) {
        clock_.Advance(75ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_FALSE(dm.AcumularBaixaHistorico(40, thread, 5, 3, "ee", kSerial));
    // Must be set before the scope ends: the jthread joins there, and its loop stops only on this
    // flag.
    done = true;
  }
  EXPECT_TRUE(dm.AcumularBaixaHistorico(40, thread, 2, 3, "bb", kSerial));
  EXPECT_EQ(thread->PacotesRecebidos(), 3);
  std::string joined;
  EXPECT_FALSE(thread->MontarBufferHistorico(joined));  // history packets carry no sequence
  // The last packet resumes the thread, which then carries its command.
  EXPECT_TRUE(WaitCount("Solicitar", 1));
  // Takes the command out of the list, after which it cannot be found by its code.
  dm.CancelaAcumular(40);
  EXPECT_FALSE(dm.ExisteComando(40, kSerial));
}

// The answer data of a "359" (form records) and of a "280" (recorded functions), dated now.
quorvel::testing::TerminalDate DateOf(platform::SystemTime now) {
  // The terminal's date starts with the day, not the year.
  const auto p = platform::LocalParts(now);
  return {p.day, p.month, p.year, p.hour, p.minute, p.second};
}
// Each record can be recognised: number i has odometer 100 + i and forty times the letter 'a' + i.
// Six of them fill three packets and four fill two, which the tests rely on.
std::string Records(platform::SystemTime now, int count) {
  std::string data;
  for (int i = 0; i < count; ++i) {
    quorvel::testing::TerminalForm form;
    form.date = DateOf(now);
    form.odometer = static_cast<uint32_t>(100 + i);
    form.function = {1};
    form.fields = {{{2}, std::string(40, static_cast<char>('a' + i)), {}, 0}};
    data += quorvel::testing::TerminalDownloadRecord(form);
  }
  return data;
}
// The odometers start at 200, and four of these blocks fill two packets.
std::string Functions(platform::SystemTime now, int count) {
  std::string data;
  for (int i = 0; i < count; ++i) {
    quorvel::testing::TerminalFunction f;
    f.date = DateOf(now);
    f.odometer = static_cast<uint32_t>(200 + i);
    f.values = {std::string(30, 'x')};
    data += quorvel::testing::TerminalFunctionBlock(f);
  }
  return data;
}

// The packets of a download as the terminal sends them (Sq, data, total size, packet size).
struct Packet {
  int sq;
  std::string data;
  // Size of the whole download, repeated in each packet, by which the receiver can tell when it is
  // complete.
  int total;
};
std::vector<Packet> Packets(const std::string& data) {
  std::vector<Packet> packets;
  // Byte 2 is the sequence number and the data starts at byte 7. The cast to an unsigned byte
  // keeps numbers above 127 from turning negative.
  for (const std::string& p : quorvel::testing::TerminalDownloadPackets(35, data))
    packets.push_back({static_cast<uint8_t>(p[2]), p.substr(7), static_cast<int>(data.size())});
  return packets;
}

// Follows a download from the tunnel's acceptance to the message built from its packets. The rows
// vary the number of packets, a missing last one, a refused write, and packets that come before or
// after the write's answer.
TEST_F(DeviceControlTest, MacroDownloadPacketsReachTheirAnswer) {
  struct Case {
    const char* name;
    const char* id;
    std::string data;
    bool drop_last;  // the terminal's last packet never comes
    // The function expected to carry the result; empty when none of the three may be sent.
    const char* sent;
    size_t items;
    int escrever = rtSucesso;  // the write's answer
    // -1: the packets come before the write's answer; otherwise this long after it.
    int packets_after_ms = -1;
  };
  const Case cases[] = {
      {"359 de 3 pacotes", "359", Records(clock_.Now(), 6), false, "InformarListaDadosMacro", 6},
      {"359 vazio", "359", "", false, "InformarBaixaZerada", 0},
      {"280 de 2 pacotes", "280", Functions(clock_.Now(), 4), false, "InserirBaixaMacros", 4},
      {"359 sem o último pacote", "359", Records(clock_.Now(), 6), true, "", 0},
      {"280 que o terminal recusou", "280", Functions(clock_.Now(), 4), false, "", 0,
       rtDesconectado},
      {"280 com os pacotes 1,9 s depois da resposta", "280", Functions(clock_.Now(), 4), false,
       "InserirBaixaMacros", 4, rtSucesso, 1900},
      {"280 sem pacotes 2 s depois da resposta", "280", Functions(clock_.Now(), 4), false, "", 0,
       rtSucesso, 2000},
  };
  int codigo = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker_ = std::make_unique<quorvel::testing::RecordingBroker>();
    auto& dm = Dm();
    auto command = Command(++codigo, c.id);
    command.InformacaoAdicional = "Inicio=05/03/2026 14:07:09\r";
    dm.ProcessarComandoACT_MQ({command}, true);
    ASSERT_TRUE(WaitCount("Solicitar", 1));
    dm.ProcessarSolicitar(codigo, kSerial, false, -1, Ok, kTunnel);
    ASSERT_TRUE(WaitCount("Escrever", 1));
    auto packets = Packets(c.data);
    if (c.drop_last) packets.pop_back();
    // Packets carry no command code, so the thread is looked up by the device's serial alone.
    const auto thread = dm.ExisteComandoBaixa(kSerial);
    ASSERT_TRUE(thread);
    auto deliver = [&] {
      for (const Packet& p : packets)
        dm.AcumularBaixaMacros(thread, p.sq, p.data, kSerial, p.total,
                               static_cast<int>(p.data.size()));
    };
    if (c.packets_after_ms < 0) {
      deliver();
      // The packets are already stored when the answer comes, so a successful write can go on to
      // the result at once, while a disconnection discards them.
      dm.ProcessarEscrever(codigo, kSerial, c.escrever);
    } else {
      dm.ProcessarEscrever(codigo, kSerial, c.escrever);
      // Once past its answer step the thread's only wait on the clock is the one for packets.
      const std::string answer =
          fmt::format("Execute[{}, {}] - Processar Resposta", kSerial, codigo);
      ASSERT_TRUE(quorvel::testing::WaitUntil(
          [&] { return ReadLog().find(answer) != std::string::npos; }));
      // The wait must have begun before the clock moves; otherwise it would be measured from the
      // later time and the 1.9 and 2 second rows would no longer test its limit.
      ASSERT_TRUE(clock_.AwaitWaiters(1));
      // At 1900 ms the thread is still waiting and takes the packets; at 2000 ms the wait has run
      // out.
      clock_.Advance(std::chrono::milliseconds(c.packets_after_ms));
      if (std::string(c.sent).empty()) {
        // The wait is over: the answer goes without the packets, which then come too late.
        ASSERT_TRUE(quorvel::testing::WaitUntil(
            [&] { return Count("AtualizarStatusPendencia") >= 2; }));
      }
      deliver();
    }
    // An incomplete download waits a little for its last packets, then sends nothing.
    ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
      clock_.Advance(100ms);
      return Count("AtualizarStatusPendencia") >= 2;
    }));
    ASSERT_TRUE(WaitEnded());
    // An empty expected name matches none of the three, so such a row demands that nothing was
    // sent.
    for (const char* f : {"InformarListaDadosMacro", "InformarBaixaZerada", "InserirBaixaMacros"})
      EXPECT_EQ(Count(f), std::string(f) == c.sent ? 1u : 0u) << f;
    if (std::string(c.sent) == "InformarListaDadosMacro") {
      const Json lista = Bodies(c.sent)[0]["ListaDados"];
      ASSERT_EQ(lista.size(), c.items);
      // The sixth record proves that the packets were joined in order: 100 + 5 is 105, and its
      // letter is 'a' + 5, an 'f'.
      EXPECT_EQ(lista[5]["Hodometro"], 105);
      EXPECT_EQ(lista[5]["ListaCampos"][0]["ValorCampo"], std::string(40, 'f'));
    } else if (std::string(c.sent) == "InserirBaixaMacros") {
      const Json macros = Bodies(c.sent)[0]["Macros"];
      ASSERT_EQ(macros.size(), c.items);
      // Last of the four functions: 200 + 3.
      EXPECT_EQ(macros[3]["Hodometro_Acumulado"], 203);
    } else if (std::string(c.sent) == "InformarBaixaZerada") {
      EXPECT_EQ(Bodies(c.sent)[0].dump(), R"({"NumeroSerie":"00000003"})");
    }
    EXPECT_EQ(LastStatus()["StatusPendencia"], "X");
  }
}

// A replica did not send the command itself, so the download is known only from its packets. The
// command made for it has code 0 and no parameters, and its thread starts only when the data is
// complete.
TEST_F(DeviceControlTest, ReplicaDownloadRunsOnceItsLastPacketCame) {
  DeviceControlSettings settings;
  settings.Replicado = true;
  auto& dm = Dm(settings);
  // The first packet's made-up command: created, not started.
  auto command = Command(0, "359");
  command.Parametros.clear();
  dm.ProcessarComando({command}, false);
  const auto thread = dm.ExisteComando(0, kSerial);
  ASSERT_TRUE(thread);
  const std::string log = ReadLog();
  for (const std::string line : {"TDMControleDispositivo.ProcessarComando.VerificarThread "
                                 "[00000003]: 0 - 359",
                                 "TDMControleDispositivo.ProcessarComando.CriarThread "
                                 "[00000003]: 0 - 359"}) {
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    // The character after the match must be white space, so the log line ends with the identifier
    // and carries nothing behind it.
    EXPECT_TRUE(std::isspace(static_cast<unsigned char>(log[at + line.size()]))) << line;
  }
  // Waiting for its packets, it blocks no other command of the device.
  int codigo = 0;
  EXPECT_FALSE(dm.VerificarThreadExecutando(kSerial, codigo));
  const auto packets = Packets(Records(clock_.Now(), 4));
  ASSERT_EQ(packets.size(), 2u);
  dm.AcumularBaixaMacros(thread, packets[0].sq, packets[0].data, kSerial, packets[0].total,
                         static_cast<int>(packets[0].data.size()));
  // One packet of two is not enough to start the thread; the second one below does it.
  EXPECT_FALSE(thread->Started());
  dm.AcumularBaixaMacros(thread, packets[1].sq, packets[1].data, kSerial, packets[1].total,
                         static_cast<int>(packets[1].data.size()));
  EXPECT_TRUE(thread->Started());
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
    clock_.Advance(100ms);
    return Count("InformarListaDadosMacro") == 1;
  }));
  EXPECT_EQ(Bodies("InformarListaDadosMacro")[0]["ListaDados"].size(), 4u);
  EXPECT_EQ(Count("Solicitar"), 0u);
  EXPECT_EQ(Count("AtualizarStatusPendencia"), 0u);  // a made-up command has no code
  ASSERT_TRUE(WaitEnded());
}

TEST_F(DeviceControlTest, DownloadLookUpAndPacketBounds) {
  auto& dm = Dm();
  // Two commands waiting for packets: the download is found behind the history command.
  dm.ProcessarComandoACT_MQ({Command(70, "246")}, false);
  // Both commands are taken for one device because neither is started: while they wait for packets
  // they do not hold it.
  dm.ProcessarComandoACT_MQ({Command(71, "359")}, false);
  EXPECT_EQ(dm.QuantidadeThreads(), 2u);
  const auto download = dm.ExisteComandoBaixa(kSerial);
  ASSERT_TRUE(download);
  // The older command 70 stands first in the list but is not a download of this kind, so 71 is
  // found.
  EXPECT_EQ(download->CodigoComando, 71);
  EXPECT_FALSE(dm.ExisteComandoBaixa("OUTRO"));
  // A packet count beyond what a download holds is refused, and the accumulation cancelled.
  const auto history = dm.ExisteComando(70, kSerial);
  EXPECT_FALSE(dm.AcumularBaixaHistorico(70, history, 1, 2000000000, "aa", kSerial));
  // The refused count was not stored, so the total keeps its starting value of zero.
  EXPECT_EQ(history->TotalPacotes(), 0);
  EXPECT_FALSE(dm.ExisteComando(70, kSerial));
  // The limit itself is still accepted; only a larger count is refused.
  EXPECT_TRUE(dm.AcumularBaixaHistorico(71, download, 1, kMaximoPacotes, "aa", kSerial));
  EXPECT_EQ(download->TotalPacotes(), kMaximoPacotes);
  dm.CancelaAcumular(71);
  EXPECT_FALSE(dm.ExisteComandoBaixa(kSerial));
}

// The text is asked for every 10 s until the time-out: an ask the server could not answer (its
// database away) is followed by one it answers.
TEST_F(DeviceControlTest, TextKeptInTheDatabaseIsAskedFor) {
  DeviceControlSettings settings;
  // One minute with an ask every ten seconds gives six asks, at 0, 10, 20, 30, 40 and 50 seconds,
  // before the wait ends.
  settings.TimeOutDB = 1min;
  struct Case {
    int codigo;
    size_t answered_at_ask;  // 0: never answered
  };
  for (const Case c : {Case{80, 1}, Case{82, 3}, Case{81, 0}}) {
    SCOPED_TRACE(c.codigo);
    broker_ = std::make_unique<quorvel::testing::RecordingBroker>();
    auto& dm = Dm(settings);
    dm.ProcessarComandoACT_MQ({Command(c.codigo, "10")}, true);
    ASSERT_TRUE(WaitCount("Solicitar", 1));
    dm.ProcessarSolicitar(c.codigo, kSerial, false, -1, Ok, kTunnel);
    const size_t asks = c.answered_at_ask ? c.answered_at_ask : 6;
    for (size_t ask = 1; ask <= asks; ++ask) {
      ASSERT_TRUE(WaitCount("getDadosMensagem", ask));
      // The write is held back while the text is awaited.
      EXPECT_EQ(Count("Escrever"), 0u);
      // The clock moves between asks, but not after the one that gets its answer, so no extra ask
      // can slip in. Without any answer it also moves after the sixth, which reaches the time-out.
      if (ask < asks || !c.answered_at_ask) clock_.Advance(10s);
    }
    EXPECT_EQ(broker_->MessagesOf("getDadosMensagem")[0].topic, "Tarnwell");
    EXPECT_EQ(broker_->MessagesOf("getDadosMensagem")[0].body,
              "{\"CodigoComandoDispositivo\":" + std::to_string(c.codigo) + "}");
    if (c.answered_at_ask) {
      contracts::Tarnwell_Intf::TDadosMensagem dados;
      dados.CodigoComandoDispositivo = c.codigo;
      dados.Dados = "Atenção";
      dados.OffSet = 0;
      dm.EntregarDadosMensagem(dados);
    }
    ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
      // With the text delivered the thread goes on by itself; only the unanswered row needs time
      // to pass.
      if (!c.answered_at_ask) clock_.Advance(1s);
      return Count("Escrever") == 1;
    }));
    EXPECT_EQ(Count("getDadosMensagem"), asks);
    std::string bytes;
    ASSERT_TRUE(common::TextToBytes(
        Json::parse(broker_->MessagesOf("Escrever")[0].body)["Mensagem"].get<std::string>(),
        bytes));
    // After the usual 70 01 07 come a length byte and the text without accents: 07 and "Atencao".
    // With no answer the length is 00 and the command is still written.
    EXPECT_EQ(StringParaHexa(bytes),
              c.answered_at_ask ? "700107" "07" "4174656E6361" "6F" : "70010700");
    dm.ProcessarEscrever(c.codigo, kSerial, rtSucesso);
    ASSERT_TRUE(WaitCount("AdicionarMensagemHistorico", 1));
    // The history keeps the text as delivered, accents included, unlike the bytes sent to the
    // terminal.
    EXPECT_EQ(Bodies("AdicionarMensagemHistorico")[0]["Mensagem"],
              c.answered_at_ask ? "Atenção" : "");
    ASSERT_TRUE(WaitEnded());
  }
}

TEST_F(DeviceControlTest, SweepEndsOverdueThreads) {
  auto& dm = Dm();
  dm.ProcessarComandoACT_MQ({Command(50)}, false);  // never started: waits for packets
  // A sweep before the deadline leaves the waiting command in the list.
  dm.VerificarTimeOut();
  EXPECT_EQ(dm.QuantidadeThreads(), 1u);
  // One second past the command's own five minutes. The time-out covers a command whose thread
  // never started, so abandoned downloads do not stay in the list.
  clock_.Advance(5min + 1s);
  dm.VerificarTimeOut();
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Count("Escrever"), 0u);
}

TEST_F(DeviceControlTest, TimeZoneLookUpFallsBackToTheDefault) {
  DeviceControlSettings settings;
  settings.FusoHorarioPadrao = -3;
  auto& dm = Dm(settings);
  dm.PedirHorarioGMT();
  ASSERT_EQ(Count("getListaHorarioGMT"), 1u);
  TGMT gmt;
  // The only entry has 13 as its offsets, outside the accepted range, so the look-up for vehicle
  // "A" falls back to the configured -3.
  gmt.ListaVeiculos.push_back({1, 13, 13, {}, {}, "A", true});
  dm.ProcessarRespostaHorarioVerao(gmt);
  dm.PedirHorarioGMT();
  ASSERT_TRUE(dm.TabelaGMT());
  EXPECT_EQ(dm.RetornaFusoServidor("A", 0, 0, platform::TDateTime(46000), 1), -3);  // 13: out
  // The table is asked again only after TempoConsulta, or when forced.
  dm.PedirHorarioGMT();
  // Still one request: the loaded table is fresh enough to answer without asking again.
  EXPECT_EQ(Count("getListaHorarioGMT"), 1u);
  dm.ForcarRecargaGMT();
  dm.PedirHorarioGMT();
  EXPECT_EQ(Count("getListaHorarioGMT"), 2u);
  // An empty answer keeps the table and asks again on the next tick.
  dm.ProcessarRespostaHorarioVerao(TGMT{});
  dm.PedirHorarioGMT();
  EXPECT_TRUE(dm.TabelaGMT());
  // A single second brings the third request, so an empty answer does not count as a load that
  // starts the full interval.
  clock_.Advance(1s);
  dm.PedirHorarioGMT();
  EXPECT_EQ(Count("getListaHorarioGMT"), 3u);
}

}  // namespace
}  // namespace quorvel::keyboard
