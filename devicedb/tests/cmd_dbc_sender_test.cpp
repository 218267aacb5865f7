// The batching sender to "DBClient" on the fake clock: one request per kind and pass, in add
// order, nothing on an empty pass, and nothing lost while the broker cannot take a batch.
#include "devicedb/requests/cmd_dbc_sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"
#include "devicedb/tests/cmd_dbc_test_support.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;
using test::Codes;
using test::MakeCommand;
using test::PassCountingSender;

// Runs a real worker thread against a recording broker, with time moved by hand. A test calls
// Start first, adds items, then calls Pass and looks at what the broker recorded.
class CmdDbcSenderTest : public ::testing::Test {
 protected:
  // The worker's logs are written beneath the program's folder, so this must be set before the
  // worker starts.
  void SetUp() override { platform::SetProgramFileForTests(folder_.path() / "corvane"); }
  void TearDown() override {
    // The worker is ended first, while the program path its logs depend on is still in place.
    sender_.reset();
    platform::SetProgramFileForTests({});
  }

  void Start(CmdDbcLimits limits = {}) {
    WorkerEnvironment environment;
    environment.clock = &clock_;
    sender_ = TProcessar::Create<PassCountingSender>(environment, 1000, broker_, limits);
    // Returns after the first, empty pass, with the worker asleep. Items added from here on wait
    // for the next advance of the clock.
    ASSERT_TRUE(WaitFor([&] { return sender_->passes == 1 && clock_.Waiters() > 0; }));
  }
  // One interval goes by; returns once the pass it started is over.
  void Pass() {
    // The count is read before the clock moves; read afterwards, it could already include the new
    // pass and the wait would fail.
    const int before = sender_->passes;
    clock_.Advance(1000ms);
    ASSERT_TRUE(WaitFor([&] { return sender_->passes > before && clock_.Waiters() > 0; }));
  }
  std::string WorkerLog() {
    return test::ReadLogs(folder_.path() / "Logs" / "Tarnwell", "TProcessarCMD_DBC_");
  }

  testing::TempFolder folder_{"qv_cmd_dbc"};
  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  std::shared_ptr<PassCountingSender> sender_;
};

TEST_F(CmdDbcSenderTest, CommandsFromFourThreadsLeaveAsOneRequestInAddOrder) {
  Start();
  std::mutex order_mutex;
  std::vector<int> order;
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          std::lock_guard lock(order_mutex);  // makes the add order known
          sender_->EnviarComandoDBC(MakeCommand(t * 100 + i, fmt::format("T{}", t)));
          order.push_back(t * 100 + i);
        }
      });
  }
  // Adding only queues: nothing reaches the broker until the interval is over.
  EXPECT_TRUE(broker_.Messages().empty());
  // Four threads with 25 commands each leave 100 waiting; the counts are padded to three digits.
  EXPECT_EQ(sender_->ResumoDBC(), "TProcessarCMD_DBC.DBC....: 000 [X]; 100 [W]");
  Pass();
  auto sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].receiver, "");
  EXPECT_EQ(sent[0].topic, "DBClient");
  EXPECT_EQ(sent[0].function, "EnviarComandosDispositivo");
  EXPECT_EQ(Codes(sent[0].body), order);
  EXPECT_EQ(sender_->ResumoDBC(), "TProcessarCMD_DBC.DBC....: 000 [X]; 000 [W]");

  Pass();  // nothing pending: nothing sent
  EXPECT_EQ(broker_.Messages().size(), 1u);

  sender_->EnviarComandoDBC(MakeCommand(7, "depois"));
  // Position 0 shows that the earlier pass really emptied the queue.
  EXPECT_NE(WorkerLog().find("-> Entrando um comando para EnviarComandoDBC [depois.7] na posição 0"),
            std::string::npos);
  Pass();
  sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Codes(sent[1].body), std::vector<int>{7});
}

TEST_F(CmdDbcSenderTest, ABatchThatCannotGoOutIsSentWithTheNextPassInOrderOnce) {
  struct Case {
    const char* name;
    std::function<void()> break_broker, mend_broker;
  };
  // The two failures differ in how they end. FailNext spoils a single send and needs no mending,
  // while the missing writer lasts until the flag is set back.
  const Case cases[] = {
      {"send fails", [&] { broker_.FailNext("broker down"); }, [] {}},
      {"no writer", [&] { broker_.writer = false; }, [&] { broker_.writer = true; }},
  };
  Start();
  int base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own codes, 11 to 14 and then 21 to 24, so a leftover from the first case
    // would show up in the second.
    base += 10;
    const size_t before = broker_.Messages().size();
    for (int i = 1; i <= 3; ++i) sender_->EnviarComandoDBC(MakeCommand(base + i));
    c.break_broker();
    Pass();
    EXPECT_EQ(broker_.Messages().size(), before);
    EXPECT_EQ(sender_->Pending().commands, 3u);

    sender_->EnviarComandoDBC(MakeCommand(base + 4));  // arrives while the batch waits
    c.mend_broker();
    Pass();
    // A second pass with nothing new, to show that the recovered batch is not sent twice.
    Pass();
    const auto sent = broker_.Messages();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(Codes(sent.back().body), (std::vector<int>{base + 1, base + 2, base + 3, base + 4}));
    EXPECT_EQ(sender_->Pending().Total(), 0u);
  }
}

TEST_F(CmdDbcSenderTest, EachKindLeavesAsItsOwnRequestAndSectorsAreAnnouncedTenMsLater) {
  Start();
  sender_->EnviarComandoDBC(MakeCommand(1));
  TProcessarCMD::TStatusComando status;
  status.Codigo = 2;
  sender_->AdicionarTempoReal(status);
  TProcessarCMD::TMensagem mensagem;
  mensagem.Codigo = 3;
  mensagem.DataHora = platform::TDateTime(46000.5);
  sender_->AdicionarMensagem(mensagem);
  TProcessarCMD::TSetor setor;
  setor.Codigo = 4;
  setor.GetVeiculo().Codigo = 40;
  sender_->AdicionarSetor(setor);
  // The same object is changed and added again. Codes 4 and 5 are both expected later, so each add
  // has to keep its own copy.
  setor.Codigo = 5;
  sender_->AdicionarSetor(setor);
  TProcessarCMD::TStatusVeiculo veiculo;
  veiculo.CodigoVeiculo = 6;
  sender_->AdicionarStatusVeiculo(veiculo);

  // Pass cannot be used here: with sectors pending the worker sleeps on the clock in the middle of
  // its pass, and the pass count does not rise until the extra 10 ms have gone by.
  const int before = sender_->passes;
  clock_.Advance(1000ms);
  ASSERT_TRUE(WaitFor([&] {
    return broker_.MessagesOf("ProcessarSetores").size() == 1 && clock_.Waiters() > 0;
  }));
  EXPECT_TRUE(broker_.MessagesOf("NotificarMacros").empty());
  clock_.Advance(10ms);
  ASSERT_TRUE(WaitFor([&] { return sender_->passes > before && clock_.Waiters() > 0; }));

  const auto sent = broker_.Messages();
  // The order of sending within one pass. The sector notice goes to another topic and holds back
  // the vehicle status, which leaves only after it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"EnviarComandosDispositivo", "DBClient"}, {"AtualizarStatusComandoListaDBC", "DBClient"},
      {"InformarNovasMensagens", "DBClient"},    {"ProcessarSetores", "DBClient"},
      {"NotificarMacros", "ServidorProcessos"},  {"InformarNovoStatusVeiculo", "DBClient"}};
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].function, expected[i].first);
    EXPECT_EQ(sent[i].topic, expected[i].second);
    EXPECT_EQ(sent[i].receiver, "");
  }
  EXPECT_EQ(Codes(sent[1].body), std::vector<int>{2});
  EXPECT_NE(sent[2].body.find("\"DataHora\":46000.5"), std::string::npos) << sent[2].body;
  EXPECT_EQ(Codes(sent[3].body), (std::vector<int>{4, 5}));
  // The notice carries the same sectors as the request before it, but under the key Mensagem
  // instead of Lista.
  EXPECT_EQ(Codes(sent[4].body, "Mensagem"), (std::vector<int>{4, 5}));
  EXPECT_EQ(nlohmann::json::parse(sent[5].body).at("Lista").at(0).at("CodigoVeiculo"), 6);

  // Goes out at once from the calling thread's request, without waiting for a pass, and has an
  // empty body.
  sender_->TestarConexaoDB();
  const auto test = broker_.MessagesOf("TestarConexaoDB");
  ASSERT_EQ(test.size(), 1u);
  EXPECT_EQ(test[0].topic, "DBClient");
  EXPECT_EQ(test[0].body, "");
}

TEST_F(CmdDbcSenderTest, ASectorNoticeThatFailsIsSentAgainWithoutResendingToDBClient) {
  Start();
  TProcessarCMD::TSetor setor;
  setor.Codigo = 4;
  sender_->AdicionarSetor(setor);
  const int before = sender_->passes;
  clock_.Advance(1000ms);
  ASSERT_TRUE(WaitFor([&] {
    return broker_.MessagesOf("ProcessarSetores").size() == 1 && clock_.Waiters() > 0;
  }));
  // Armed only after the sectors have left, so the failure hits the notice and not the request to
  // DBClient.
  broker_.FailNext("broker down");
  clock_.Advance(10ms);
  ASSERT_TRUE(WaitFor([&] { return sender_->passes > before && clock_.Waiters() > 0; }));
  EXPECT_TRUE(broker_.MessagesOf("NotificarMacros").empty());

  // One plain interval is enough for the retry: with no new sectors to send, the worker does not
  // stop for the 10 ms again.
  Pass();
  EXPECT_EQ(broker_.MessagesOf("ProcessarSetores").size(), 1u);
  const auto notices = broker_.MessagesOf("NotificarMacros");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(Codes(notices[0].body, "Mensagem"), std::vector<int>{4});
}

TEST_F(CmdDbcSenderTest, PastTheBoundTheOldestAreDroppedEachWithALogLine) {
  Start(CmdDbcLimits{.max_pending = 2});
  // With no writer the queue cannot drain. Of the codes 1, 2 and 3 the bound of two keeps the
  // newest, so 1 is dropped and logged as [S.1].
  broker_.writer = false;
  for (int i = 1; i <= 3; ++i) sender_->EnviarComandoDBC(MakeCommand(i, "S"));
  Pass();
  const std::string log = WorkerLog();
  EXPECT_NE(log.find("EnviarComandosDispositivo descartado"), std::string::npos) << log;
  EXPECT_NE(log.find("[S.1]"), std::string::npos) << log;
  broker_.writer = true;
  Pass();
  const auto sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Codes(sent[0].body), (std::vector<int>{2, 3}));
}

TEST_F(CmdDbcSenderTest, WhatIsPendingWhenTheWorkerEndsIsHandedToTheBroker) {
  Start();
  broker_.writer = false;
  sender_->EnviarComandoDBC(MakeCommand(1));
  TProcessarCMD::TSetor setor;
  setor.Codigo = 4;
  sender_->AdicionarSetor(setor);
  // This pass finds no writer, so both items are still pending when the worker ends.
  Pass();
  EXPECT_TRUE(broker_.Messages().empty());
  // Destroying the sender ends and joins its thread, so the last messages are recorded by the next
  // line. The writer flag is still false and the clock is not moved, so this final handover waits
  // for neither.
  sender_.reset();
  const auto sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].function, "EnviarComandosDispositivo");
  EXPECT_EQ(Codes(sent[0].body), std::vector<int>{1});
  EXPECT_EQ(sent[1].function, "ProcessarSetores");
  EXPECT_EQ(sent[2].function, "NotificarMacros");
}

}  // namespace
}  // namespace quorvel::devicedb
