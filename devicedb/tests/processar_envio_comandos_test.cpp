// The command worker: requests and pending commands queued from other threads are built on its
// own thread, pending commands first, and reach "DBClient" through the batching sender.
#include "devicedb/commands/processar_envio_comandos.h"

#include <gtest/gtest.h>

#include <future>

#include <mutex>
#include <nlohmann/json.hpp>

#include "devicedb/tests/cmd_dbc_test_support.h"
#include "devicedb/tests/command_test_support.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using namespace std::chrono_literals;
using test::FakeCommandData;
using test::Request;
using test::WaitFor;

// Prepares the command data and a fake clock but starts no worker. The tests create it themselves,
// either with a look-up for a sender or with a sink that catches the built commands.
class ProcessarEnvioComandosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logs are written beside the program file, so this has to point into the temporary folder
    // before a worker is created.
    platform::SetProgramFileForTests(folder_.path() / "corvane");
    auto data = std::make_unique<FakeCommandData>();
    data->calibration = CommandDefinition{2, "Calibrar", "105", std::nullopt, {}};
    // The last two numbers decide whether a calibration value is converted: with A100's 10 and 200
    // the request's 1000 becomes 410000, while B200's -1 and 0 let its 5 through unchanged.
    data->calibration_devices["A100"] = CalibrationDevice{7, 70, std::string("512"), 10, 200};
    data->calibration_devices["B200"] = CalibrationDevice{8, 80, std::string("512"), -1, 0};
    data->pending_targets["A100"] = PendingTarget{7, 33};
    // Keeps a plain pointer before ownership moves on: first to data_owner_, then to the worker.
    data_ = data.get();
    data_owner_ = std::move(data);
    environment_.clock = &clock_;
  }
  // The command worker ends before the sender it delivers to. The program path is cleared last, as
  // both could still write log lines while they stop.
  void TearDown() override {
    worker_.reset();
    sender_.reset();
    platform::SetProgramFileForTests({});
  }

  std::string WorkerLog() {
    return test::ReadLogs(folder_.path() / "Logs" / "Tarnwell", "TProcessarEnvioComandos_");
  }

  testing::TempFolder folder_{"qv_envio_comandos"};
  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  WorkerEnvironment environment_;
  FakeCommandData* data_ = nullptr;
  // Empty once a test has moved it into its worker, so one test can create one worker.
  std::unique_ptr<FakeCommandData> data_owner_;
  std::shared_ptr<test::PassCountingSender> sender_;
  std::shared_ptr<TProcessarEnvioComandos> worker_;
};

// Follows a calibration request and a pending command from the test thread through the command
// worker and the sender to the broker, and checks that they leave in a single message.
TEST_F(ProcessarEnvioComandosTest, CommandsReachDBClientThroughTheBatchingSender) {
  sender_ = TProcessar::Create<test::PassCountingSender>(environment_, 1000, broker_);
  // The sender's first pass has to be over before commands arrive. A late first pass could take
  // one of them alone and split the batch; after it, the sender waits for the clock.
  ASSERT_TRUE(WaitFor([&] { return sender_->passes == 1; }));
  std::shared_ptr<TProcessarCMD> sender = sender_;
  worker_ = TProcessar::Create<TProcessarEnvioComandos>(
      environment_, 0, TProcessarEnvioComandos::SenderLookup([sender] { return sender; }),
      std::move(data_owner_));

  auto calibration = Request("CAL");
  calibration.UltimoSerial = 1000;
  worker_->ProcessarComando(calibration);
  worker_->InserirPendencia("A100", "00", "10", "CMD", "AB");
  // Both commands must be waiting at the sender before the clock moves, for the same reason.
  ASSERT_TRUE(WaitFor([&] { return sender_->Pending().commands == 2; }));

  // Exactly the sender's interval, so one more pass falls due.
  clock_.Advance(1000ms);
  ASSERT_TRUE(WaitFor([&] { return !broker_.MessagesOf("EnviarComandosDispositivo").empty(); }));
  const auto sent = broker_.MessagesOf("EnviarComandosDispositivo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "DBClient");
  const auto list = nlohmann::json::parse(sent[0].body).at("Lista");
  ASSERT_EQ(list.size(), 2u);
  // The two may be built in one pass (pending command first) or in two.
  const auto& pending = list[0].at("RespostaComando") == "DIN" ? list[0] : list[1];
  const auto& calibration_command = list[0].at("RespostaComando") == "DIN" ? list[1] : list[0];
  // The description shows the command text in hexadecimal: "AB" is the bytes 41 and 42.
  EXPECT_EQ(pending.at("Descricao"), "Cmd Sem K (4142)");
  EXPECT_EQ(calibration_command.at("RespostaComando"), "CAL");
  EXPECT_EQ(calibration_command.at("Status"), "P");
  EXPECT_NE(calibration_command.at("InformacaoAdicional").get<std::string>().find("VALORFIXO=410000\r"),
            std::string::npos);
}

// Uses a sink in place of a sender to look at the built commands directly. A technology made of
// blanks is replaced by "10", while " 13" keeps its leading space.
TEST_F(ProcessarEnvioComandosTest, QueuedRequestsKeepTheirFieldsAndABlankTechnologyIs10) {
  std::mutex mutex;
  std::vector<CommandBuilder::TComandoDispositivo> built;
  worker_ = TProcessar::Create<TProcessarEnvioComandos>(
      environment_, 0,
      TProcessarEnvioComandos::CommandSink([&](const CommandBuilder::TComandoDispositivo& c) {
        std::lock_guard lock(mutex);
        built.push_back(c);
      }),
      std::move(data_owner_));
  auto blank = Request("CAL");
  blank.IdentificadorTecnologia = "   ";
  auto padded = Request("CAL");
  padded.NumeroSerie = "B200";
  padded.IdentificadorTecnologia = " 13";
  padded.UltimoSerial = 5;
  worker_->ProcessarComando(blank);
  worker_->ProcessarComando(padded);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return built.size() == 2;
  }));
  std::lock_guard lock(mutex);
  // Index 0 is the blank request because requests are built in the order they were queued.
  EXPECT_EQ(built[0].IdentificadorTecnologia, "10");
  EXPECT_EQ(built[1].IdentificadorTecnologia, " 13");
  EXPECT_EQ(built[1].InformacaoAdicional.find("VALORFIXO=5\r") != std::string::npos, true);
  EXPECT_NE(WorkerLog().find("ProcessarComando[B200].IdentificadorTecnologia= 13"),
            std::string::npos);
}

// The look-up returns null, as it would when no sender runs. The pending command is still built,
// and the log line names its answer type and serial.
TEST_F(ProcessarEnvioComandosTest, WithoutARunningSenderTheCommandIsBuiltAndTheDropLogged) {
  worker_ = TProcessar::Create<TProcessarEnvioComandos>(
      environment_, 0, TProcessarEnvioComandos::SenderLookup([] { return nullptr; }),
      std::move(data_owner_));
  worker_->InserirPendencia("A100", "00", "10", "CMD", "AB");
  ASSERT_TRUE(WaitFor([&] {
    return WorkerLog().find("Comando [DIN] de A100 não enviado") != std::string::npos;
  }));
}

// Requests queued while a pass works wait for the next one; the stop comes first, so only the
// stop's own pass can build them.
TEST_F(ProcessarEnvioComandosTest, RequestsQueuedBeforeTheStopAreBuiltBeforeTheWorkerEnds) {
  std::promise<void> in_pass;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> built;  // the worker's thread only, read after Join
  worker_ = TProcessar::Create<TProcessarEnvioComandos>(
      environment_, 0,
      TProcessarEnvioComandos::CommandSink([&](const CommandBuilder::TComandoDispositivo& c) {
        built.push_back(c.NumeroSerie + " " + c.RespostaComando);
        // Just the first command blocks. Later ones must return here, since setting in_pass a
        // second time would throw.
        if (built.size() != 1) return;
        in_pass.set_value();
        released.wait();
      }),
      std::move(data_owner_));
  worker_->ProcessarComando(Request("CAL"));
  // Until this returns, the worker might not have taken the first request yet, and the entries
  // below could join the same pass.
  in_pass.get_future().wait();
  auto second = Request("CAL");
  second.NumeroSerie = "B200";
  worker_->ProcessarComando(second);
  worker_->InserirPendencia("A100", "00", "10", "CMD", "AB");
  // The stop has to be given before the release. The other way round, an ordinary pass could pick
  // up the waiting entries and the test would prove nothing about stopping.
  worker_->Finalizar();
  release.set_value();
  // After Join the worker's thread is gone, so built can be read without a lock.
  worker_->Join();
  // "A100 DIN" was queued after "B200 CAL" but is built before it, because pending commands come
  // first within a pass.
  EXPECT_EQ(built, (std::vector<std::string>{"A100 CAL", "A100 DIN", "B200 CAL"}));
  EXPECT_EQ(WorkerLog().find("descartado"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::devicedb
