// The answering worker without a database: what it refuses, what it logs, and that a request
// still gets its default answer when no connection can be made (but for a stored text). Also the mobile field texts.
#include <gtest/gtest.h>

#include <mutex>

#include "devicedb/requests/server_requests.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb {
namespace {

// Every test gets a fresh worker tied to a recording broker and to logs inside a temporary program
// folder. The environment holds only the main log, so a test sees just what the worker sends and
// writes. Members are destroyed in reverse order, so the collector goes before the broker, log and
// mutex it was built from.
class ServerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.SetDiretorio("Logs");
    WorkerEnvironment environment;
    environment.main_log = &log_;  // no database: every connection attempt fails
    worker_ = TProcessar::Create<TProcessarRequisicaoServidores>(environment, 0, broker_, collector_,
                                                                 ServerRequestOptions{1, 2});
  }
  void TearDown() override { worker_.reset(); }

  std::string MainLog() { return test::ReadLogs(folder_.path() / "Logs", ""); }
  // Polls instead of reading once, because the worker may write the line after the call that
  // caused it has returned.
  bool LogHas(const std::string& text) {
    return test::WaitFor([&] { return MainLog().find(text) != std::string::npos; });
  }

  testing::ProgramFolder folder_{"qv_answers_unit", "corvane"};
  common::TQuorvelLogger log_;
  testing::RecordingBroker broker_;
  std::mutex database_mutex_;
  CollectorNotifier collector_{broker_, log_, database_mutex_};
  std::shared_ptr<TProcessarRequisicaoServidores> worker_;
};

TEST_F(ServerRequestsTest, WithoutAConnectionTheRequesterStillGetsTheDefaultAnswer) {
  // The fields are function, sender, origin topic, GUID, body and message ID. The answer goes back
  // to the sender on its origin topic, so "Teclado" becomes the receiver below.
  ASSERT_TRUE(worker_->AdicionarRequisicao(
      {"ChecarCRCMacro", "Teclado", "TecladoVelmira", "", R"({"GUID":"g1","Versao":"V1"})", "ID:m-1"}));
  ASSERT_TRUE(test::WaitFor([&] { return !broker_.Messages().empty(); }));
  const auto sent = broker_.Messages()[0];
  EXPECT_EQ(sent.receiver, "Teclado");
  EXPECT_EQ(sent.topic, "TecladoVelmira");
  EXPECT_EQ(sent.function, "ChecarCRCMacro");
  // The GUID field of the request is empty here; "g1" comes from the body.
  EXPECT_EQ(sent.body, R"({"Mensagem":{"Nome":"ChecarCRCMacro","Valor":"0","GUID":"g1"}})");
  EXPECT_TRUE(LogHas("TProcessarRequisicaoServidores.ChecarCRCMacro"));
}

TEST_F(ServerRequestsTest, ABodyOfTheWrongKindIsLoggedWithTheRequestAndNotAnswered) {
  // "doze" is text where the code must be a number; the test below sends the same key as 12.
  ASSERT_TRUE(worker_->AdicionarRequisicao({"getDadosMensagem", "Peer", "PeerTopic", "",
                                            R"({"CodigoComandoDispositivo":"doze"})", "ID:m-7"}));
  EXPECT_TRUE(LogHas("[ID:m-7] [TProcessarSolicitacoesTWL.Execute]Processando Função[getDadosMensagem] "
                     "Sender[Peer] TopicoOrigem[PeerTopic]"));
  // "GerarQrysEnvioMacros" without its list is not answered either.
  ASSERT_TRUE(worker_->AdicionarRequisicao(
      {"GerarQrysEnvioMacros", "Peer", "PeerTopic", "", R"({"GUID":"q"})", "ID:m-8"}));
  // A missing answer cannot be waited for, so the test waits until the worker is idle. Both counts
  // are needed: a request already taken from the queue but still being handled would leave
  // Waiting() at 0.
  ASSERT_TRUE(test::WaitFor([&] { return worker_->Waiting() == 0 && worker_->InWork() == 0; }));
  EXPECT_TRUE(broker_.Messages().empty());
}

// Without a connection the stored text cannot be read: an empty text would be taken for it, so
// nothing is answered (the requester asks again), and the failed connection is logged once, not
// once per request.
TEST_F(ServerRequestsTest, WithoutAConnectionGetDadosMensagemIsNotAnsweredAndTheFailureLoggedOnce) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker_->AdicionarRequisicao({"getDadosMensagem", "Peer", "PeerTopic", "",
                                              R"({"CodigoComandoDispositivo":12})",
                                              "ID:m-9" + std::to_string(i)}));
    // Draining the queue after each request makes the three run one by one, so each meets the
    // missing connection on its own.
    ASSERT_TRUE(test::WaitFor([&] { return worker_->Waiting() == 0 && worker_->InWork() == 0; }));
  }
  EXPECT_TRUE(broker_.Messages().empty());
  const std::string log = MainLog();
  const std::string failure = "Erro em (TProcessarRequisicaoServidores.Create)";
  const size_t first = log.find(failure);
  ASSERT_NE(first, std::string::npos) << log;
  // A second search starting just past the first hit must find nothing, which proves one line for
  // the three requests.
  EXPECT_EQ(log.find(failure, first + 1), std::string::npos) << log;
}

TEST_F(ServerRequestsTest, WhatIsNotTakenIsLoggedWithFunctionSenderAndGuid) {
  EXPECT_FALSE(worker_->AdicionarRequisicao({"getListaHorarioGMT", "Peer", "PeerTopic", "x1", "{}", "ID:m-10"}));
  EXPECT_TRUE(LogHas("função não atendida aqui): Funcao[getListaHorarioGMT] Sender[Peer] "
                     "TopicoOrigem[PeerTopic] GUID[x1]"));
  // Join returns once the thread has ended, so the next request meets a finished worker and is
  // refused for that reason.
  worker_->Finalizar();
  worker_->Join();
  EXPECT_FALSE(worker_->AdicionarRequisicao({"InformarDadosMobile", "Peer", "PeerTopic", "x2", "{}", "ID:m-11"}));
  EXPECT_TRUE(LogHas("(thread finalizada): Funcao[InformarDadosMobile] Sender[Peer] "
                     "TopicoOrigem[PeerTopic] GUID[x2]"));
}

TEST(MobileFieldTexts, IntegersAndDecimalsAcceptBlanksAndEitherSeparator) {
  // An empty optional means the text is refused, which differs from a value of 0. "1.5,2" fails
  // both readings because it has two separators. 2147483648 is one above the largest int32_t, so
  // it is refused as an integer but accepted as a decimal. "nan" and "-inf" are refused although
  // common number parsers take them.
  struct Case {
    const char* text;
    std::optional<int32_t> integer;
    std::optional<double> decimal;
  } cases[] = {
      {" 12 ", 12, 12.0},        {"-7", -7, -7.0},          {"+5", 5, 5.0},
      {"2,5", std::nullopt, 2.5}, {"2.5", std::nullopt, 2.5}, {"1.5,2", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"abc", std::nullopt, std::nullopt},
      {"2147483648", std::nullopt, 2147483648.0}, {"12x", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt}, {"-inf", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MobileInteger(c.text), c.integer);
    EXPECT_EQ(MobileDecimal(c.text), c.decimal);
  }
}

}  // namespace
}  // namespace quorvel::devicedb
