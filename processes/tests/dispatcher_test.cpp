// The process server's request table over its fourteen names: which worker operation each one
// reaches with which keys, the checks on integer keys, and the lines of what is not done.
#include "processes/requests/dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "contracts/runtime/registration.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

using test::FakeServices;
using test::RecordingRules;

// Feeds named requests with JSON bodies to the dispatcher and looks at what comes out at the other
// end. Dispatch builds a request and runs it to its end on the test's thread. Requests for the
// alarm worker are queued in a real TProcessarAlarme, and its Pass() then carries the reloads to
// RecordingRules, whose call list the tests compare. The other requests end in counters and lists
// of FakeServices, and refusals are read from the log files under folder_.
class DispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag registered;
    // The once_flag keeps the registration to one run per process, even if the suite is set up
    // again by a repeated run.
    std::call_once(registered, [] { contracts::RegisterProgramContracts("processes"); });
  }
  void SetUp() override {
    request_log_->SetDiretorio("Logs");
    request_log_->SetPrefixo("logLeitor_");
    request_log_->SetLogLevel(common::TLogLevel::stDebug);
    // The worker is real but its clock, log and rules are the test's. The rules callback returns
    // the same rules_ object at each call, so the test sees what the worker asked of it. The
    // fixture starts no thread: a pass happens when a test calls Pass().
    TProcessarAlarme::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &services_->alarm_log;
    wiring.rules = [this] { return rules_; };
    services_->alarms = std::make_shared<TProcessarAlarme>(std::move(wiring));
  }

  void Dispatch(const std::string& function, const std::string& body) {
    common::TDadosSolicitacao request;
    request.Sender = "DBClient";
    request.TopicoOrigem = "ServidorProcessos";
    request.Funcao = function;
    request.Mensagem = body;
    request.Log = request_log_;
    request.Clock = &clock_;
    TProcessarSolicitacoesServProcessos task(std::move(request), services_);
    task.Rodar();
  }
  // What the next alarm pass asks of the rules.
  std::vector<std::string> RulesAfterPass() {
    // Clearing first leaves in the result just the calls of this one pass, not those of earlier
    // ones.
    rules_->Clear();
    services_->alarms->Pass();
    return rules_->Calls();
  }
  std::string Logs(const std::string& prefix) {
    return test::ReadLogs(folder_.path() / "Logs", prefix);
  }

  testing::ProgramFolder folder_{"qv_mistrel_dispatch", "mistrel"};
  // Declared ahead of the logger and the fake services because their initialisers take it: members
  // are built in this order and destroyed in reverse.
  testing::FakeClock clock_;
  std::shared_ptr<common::TQuorvelLogger> request_log_ =
      std::make_shared<common::TQuorvelLogger>(clock_);
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>(clock_);
  std::shared_ptr<RecordingRules> rules_ = std::make_shared<RecordingRules>();
};

TEST_F(DispatcherTest, ReloadRequestsReachTheRulesWithTheirCodeOnTheNextAlarmPass) {
  struct Case {
    const char* function;
    const char* body;
    std::vector<std::string> calls;
  };
  // An empty call list means the request was refused. Names match whatever their case, and a
  // number with a zero fraction is a valid key: 8.0 gives Cerca(8), while 7.5 is refused.
  // RecarregarOperacoes has no key, so its empty body is accepted.
  const Case cases[] = {
      {"RecarregarCerca", R"({"CodigoCerca":7})", {"Cerca(7)"}},
      {"recarregarcerca", R"({"CodigoCerca":8.0})", {"Cerca(8)"}},
      {"RecarregarConfigAlarmesOperacao", R"({"CodigoOperacao":12})", {"Config(12)"}},
      {"RecarregarCercasOperacao", R"({"CodigoOperacao":13})", {"CercasOperacao(13)"}},
      {"RecarregarSetor", R"({"CodigoSetor":5})", {"Setor(5)"}},
      {"RecarregarMacroSetor", R"({"CodigoMacroSetor":6})", {"MacroSetor(6)"}},
      {"RecarregarOperacoes", "", {"Operacoes"}},
      // A missing or non-numeric key is refused, never read as 0.
      {"RecarregarCerca", R"({})", {}},
      {"RecarregarCerca", R"({"CodigoCerca":"7"})", {}},
      {"RecarregarCerca", R"({"CodigoCerca":7.5})", {}},
      {"RecarregarCerca", R"({"CodigoCerca":null})", {}},
      {"RecarregarConfigAlarmesOperacao", "não é json", {}},
  };
  // A pass follows each request, so nothing queued by one case can show up in the next.
  for (const Case& c : cases) {
    Dispatch(c.function, c.body);
    EXPECT_EQ(RulesAfterPass(), c.calls) << c.function << " " << c.body;
  }
  Dispatch("RecarregarTudo", "{}");
  EXPECT_TRUE(RulesAfterPass().empty());
  const std::string log = Logs("logLeitor_");
  EXPECT_NE(log.find("WARNING Função não identificada: [RecarregarTudo]"), std::string::npos)
      << log;
  EXPECT_NE(
      log.find("WARNING RecarregarCerca: chave \"CodigoCerca\" ausente ou não numérica (ausente) "
               "de [DBClient]; solicitação descartada"),
      std::string::npos)
      << log;
  // A key of the wrong type is logged with its value, here the string from the fourth-last case,
  // where a missing key is logged as "ausente".
  EXPECT_NE(log.find("(\"7\")"), std::string::npos) << log;
}

// Requests arrive as Operacoes, MacroSetor, two Cerca and Config, yet the pass runs Config, Cerca,
// MacroSetor, Operacoes: the kind sets the order, and arrival counts only within a kind.
TEST_F(DispatcherTest, QueuedReloadsRunInTheirKindsOrderAndAFailedListStaysQueued) {
  Dispatch("RecarregarOperacoes", "");
  Dispatch("RecarregarMacroSetor", R"({"CodigoMacroSetor":1})");
  Dispatch("RecarregarCerca", R"({"CodigoCerca":2})");
  Dispatch("RecarregarCerca", R"({"CodigoCerca":3})");
  Dispatch("RecarregarConfigAlarmesOperacao", R"({"CodigoOperacao":4})");
  // The fake throws on fence 3 after recording the call. The exception leaves Pass(), and the
  // kinds that come after the fences are not reached.
  rules_->fail_fence = 3;
  EXPECT_THROW(services_->alarms->Pass(), std::runtime_error);
  EXPECT_EQ(rules_->Calls(), (std::vector<std::string>{"Config(4)", "Cerca(2)", "Cerca(3)"}));
  rules_->fail_fence = -1;
  // The fence list is kept whole, so Cerca(2) runs a second time although it had succeeded; a
  // reload must therefore bear repeating. Config(4) was finished before the failure and does not
  // come back.
  EXPECT_EQ(RulesAfterPass(),
            (std::vector<std::string>{"Cerca(2)", "Cerca(3)", "MacroSetor(1)", "Operacoes"}));
  EXPECT_TRUE(RulesAfterPass().empty());
}

TEST_F(DispatcherTest, NoticesReachTheAlarmThreadAndMoveTheCollectorPoll) {
  Dispatch("novosalarmes", "");
  EXPECT_TRUE(services_->alarms->NewAlarmsFlag());
  EXPECT_NE(Logs("LogAlarmes_").find("NovosAlarmes recebido de [DBClient]"), std::string::npos);

  const std::string three =
      R"({"Mensagem":[{"Codigo":1,"CodigoVeiculo":10},{"Codigo":2,"CodigoVeiculo":11},{"Codigo":3,"CodigoVeiculo":12}]})";
  Dispatch("NotificarEventosColetor", three);
  EXPECT_EQ(services_->alarms->PendingCollectorEvents(), 3u);
  // The poll time is pushed once per notice, not once for each of its three events.
  EXPECT_EQ(services_->poll_pushed, 1);
  EXPECT_NE(Logs("LogAlarmes_").find("Adicionando 3 eventos coletor"), std::string::npos);
  Dispatch("NotificarEventosColetor", R"({"Mensagem":[]})");
  EXPECT_EQ(services_->alarms->PendingCollectorEvents(), 3u);
  EXPECT_EQ(services_->poll_pushed, 1) << "an empty list leaves the poll time alone";

  Dispatch("NotificarTerminoComandoBaixaHistorico",
           R"({"CodigoVeiculo":10,"CodigoDispositivo":20,"DataHora":46000.5})");
  EXPECT_EQ(services_->alarms->PendingHistoryEnds(), 1u);
  // One request lacks the vehicle and the next lacks the time; neither is queued, so the count
  // stays at 1.
  Dispatch("NotificarTerminoComandoBaixaHistorico",
           R"({"CodigoDispositivo":20,"DataHora":46000.5})");
  Dispatch("NotificarTerminoComandoBaixaHistorico",
           R"({"CodigoVeiculo":10,"CodigoDispositivo":20})");
  EXPECT_EQ(services_->alarms->PendingHistoryEnds(), 1u);

  // With no alarm worker the dispatcher must not touch the empty pointer: the history notice is
  // reported in the request log, the reload in the alarm log together with its code.
  services_->alarms.reset();
  Dispatch("NotificarTerminoComandoBaixaHistorico",
           R"({"CodigoVeiculo":10,"CodigoDispositivo":20,"DataHora":46000.5})");
  EXPECT_NE(Logs("logLeitor_")
                .find("NotificarTerminoComandoBaixaHistorico.ThrAlarmes NÃO FOI ENCONTRADA"),
            std::string::npos);
  Dispatch("RecarregarCerca", R"({"CodigoCerca":9})");
  EXPECT_NE(Logs("LogAlarmes_")
                .find("RecarregarCerca: ThrAlarmes não existe; RecarregarCerca(9) não processado"),
            std::string::npos);
}

TEST_F(DispatcherTest, SectorRouteAndEmailRequestsReachTheirServicesOrAreLogged) {
  const std::string two = R"({"Mensagem":[{"Codigo":31},{"Codigo":32}]})";
  Dispatch("NotificarMacros", two);
  Dispatch("NotificarMacrosDBC", two);
  Dispatch("NotificarMacros", R"({"Mensagem":[]})");
  // Both macro names hand over their two entries, and the empty list adds no third call.
  EXPECT_EQ(services_->macros, (std::vector<int>{2, 2}));
  // With the sector service off, the codes that were not delivered, 31 and 32, are written to the
  // log.
  services_->sectors_on = false;
  Dispatch("NotificarMacros", two);
  EXPECT_NE(Logs("LogSetores_").find("NotificarMacros: 2 setor(es) [31,32] não entregues"),
            std::string::npos);

  // Mensagem is a single object here, not a list as in the macro notices.
  Dispatch("BuscarEnderecoGoogle", R"({"Mensagem":{"Endereco":"Rua A"}})");
  Dispatch("BuscarEnderecoObjeto", R"({"Mensagem":{"Endereco":"Rua B"}})");
  EXPECT_EQ(services_->addresses, (std::vector<std::string>{"Rua A", "Rua B"}));
  EXPECT_NE(Logs("LogSetores_").find("resposta de endereço [Rua B] sem ThrRotas"),
            std::string::npos);

  Dispatch("AtualizarEmails", "");
  EXPECT_EQ(services_->email_updates, 1);
  EXPECT_NE(Logs("LogEmails_").find("AtualizarEmail"), std::string::npos);

  // An unknown name outside the Recarregar group gets a different warning from RecarregarTudo's,
  // one that also names the sender.
  Dispatch("PedirAlgo", "{}");
  EXPECT_NE(Logs("logLeitor_").find("WARNING Função [PedirAlgo] vinda de [DBClient]"),
            std::string::npos);
}

// The whole list is compared, so adding, removing or moving a name in the table means changing it
// here too.
TEST_F(DispatcherTest, TheTableHoldsTheFourteenNamesInTheirOrder) {
  EXPECT_EQ(TProcessarSolicitacoesServProcessos::Requests().Names(),
            (std::vector<std::string>{
                "NovosAlarmes", "NotificarMacros", "NotificarEventosColetor",
                "NotificarTerminoComandoBaixaHistorico", "BuscarEnderecoGoogle",
                "BuscarEnderecoObjeto", "RecarregarOperacoes", "RecarregarConfigAlarmesOperacao",
                "RecarregarCercasOperacao", "RecarregarCerca", "AtualizarEmails", "RecarregarSetor",
                "RecarregarMacroSetor", "NotificarMacrosDBC"}));
}

}  // namespace
}  // namespace quorvel::processes
