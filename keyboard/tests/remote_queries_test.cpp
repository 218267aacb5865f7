/*
 * Covers the path of a remote query, from the list of named requests through the JSON body that
 * asks for them to the packets that fill their slots. The last test runs that path through a
 * waiter that blocks its caller until the result is delivered or the time runs out, using a fake
 * clock and a broker that records messages.
 */
#include "keyboard/requests/remote_queries.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::keyboard {
namespace {

using namespace std::chrono_literals;

// The first row holds an escaped "&" and the second has no NOME attribute, which must read as null
// and not as an empty text.
const char* kPacket =
    R"(<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>)"
    R"(<FIELD attrname="CODIGO" fieldtype="i8"/><FIELD attrname="NOME" fieldtype="string" WIDTH="5"/>)"
    R"(</FIELDS><PARAMS/></METADATA><ROWDATA><ROW CODIGO="1" NOME="a&amp;b"/><ROW CODIGO="2"/>)"
    R"(</ROWDATA></DATAPACKET>)";

TEST(RemoteQueries, ResultsAreFoundByNameWhateverTheCase) {
  TListaClientDataSets sets;
  sets.AdicionarConsulta("Macros", {"A", "B", "C"}, {"1", "2", "3"});
  sets.AdicionarConsulta("Funcoes", {}, {});
  sets.AdicionarConsulta("Listas", {}, {});
  // Names and values go in pairs, so one name without a value is refused, and the count of 3 below
  // shows that nothing was added.
  EXPECT_THROW(sets.AdicionarConsulta("X", {"A"}, {}), std::invalid_argument);
  EXPECT_EQ(sets.ListaConsultas().size(), 3u);
  EXPECT_EQ(sets.ListaConsultas()[0].NomeTabela, "MACROS");
  EXPECT_FALSE(sets.Carregado());

  // "Outra" was never asked for; its packet is passed over without being reported as a failure.
  const auto failures =
      sets.CarregarResultado({{"macros", kPacket}, {"FUNCOES", kPacket}, {"Outra", kPacket}});
  EXPECT_TRUE(failures.empty());
  // Carregado does not mean complete: it is true here while "Listas" still has no result.
  EXPECT_TRUE(sets.Carregado());
  const ClientDataSet* macros = sets.ConsultaPorNome("macros");
  ASSERT_NE(macros, nullptr);
  EXPECT_EQ(macros->RecordCount(), 2u);
  EXPECT_EQ(macros->Fields(), (std::vector<std::string>{"CODIGO", "NOME"}));
  EXPECT_EQ(macros->Value(0, "nome"), "a&b");
  EXPECT_EQ(macros->Value(1, "NOME"), std::nullopt);   // null
  EXPECT_EQ(sets.ConsultaPorNome("Listas"), nullptr);  // no result yet
  EXPECT_EQ(sets.ConsultaPorNome("Nenhuma"), nullptr);
  // Asking again sends only the missing one.
  const auto pending = sets.ConsultasPendentes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].NomeTabela, "LISTAS");
  // A packet that does not read leaves its slot empty and is reported.
  EXPECT_EQ(sets.CarregarResultado({{"Listas", "<nada"}}).size(), 1u);
  EXPECT_EQ(sets.ConsultaPorNome("Listas"), nullptr);
  sets.Limpar();
  EXPECT_TRUE(sets.ListaConsultas().empty());
  EXPECT_FALSE(sets.Carregado());
}

TEST(RemoteQueries, NoStatementTravels) {
  TListaClientDataSets sets;
  sets.AdicionarConsulta("Macros", {"CODIGO"}, {"7"});
  const auto body = nlohmann::json::parse(CorpoGerarQrys("{G}", sets.ListaConsultas()));
  EXPECT_EQ(body["GUID"], "{G}");
  EXPECT_EQ(body["Parametros"][0]["NomeTabela"], "MACROS");
  // The request carries the query's name and parameters, but the SQL field stays empty.
  EXPECT_EQ(body["Parametros"][0]["SQL"], "");
  EXPECT_EQ(body["Parametros"][0]["ListaNomeParametros"][0], "CODIGO");
  const auto results =
      LerResultadoQuery(R"({"GUID":"{G}","Result":[{"NomeQuery":"M","XML":"x"}]})");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].NomeQuery, "M");
  // An answer without "Result" is an error, not an empty list.
  EXPECT_THROW(LerResultadoQuery(R"({"GUID":"{G}"})"), std::invalid_argument);
}

TEST(AnswerWaiter, RegistersWaitsAndExpires) {
  // The clock and the broker are declared outside the inner block because the waiter uses them and
  // must be destroyed first.
  testing::FakeClock clock;
  testing::RecordingBroker broker;
  std::set<std::string> registered;
  std::mutex mutex;
  // The two callbacks only keep the set of registered GUIDs. They take the lock because
  // ExecutarConsultas runs on another thread in this test.
  auto associa = [&](const std::string& guid, common::IAguardaResposta*) {
    std::lock_guard lock(mutex);
    registered.insert(guid);
  };
  auto desassocia = [&](const std::string& guid) {
    std::lock_guard lock(mutex);
    registered.erase(guid);
  };
  {
    TDMProcessarSolicitacoesPeriferico waiter(clock, broker, 0ms, associa, desassocia);
    EXPECT_EQ(waiter.TempoEspera(), 90s);  // a wait of 0 lasts 90 seconds
    // The expected form is an upper-case version 4 UUID in braces: the third group starts with 4
    // and the fourth with 8, 9, A or B.
    const std::string guid = waiter.ObterGUID();
    EXPECT_TRUE(std::regex_match(
        guid,
        std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")));
    EXPECT_EQ(waiter.ObterGUID(), guid);

    // Answered in time.
    waiter.PrepararConsultas().AdicionarConsulta("Macros", {}, {});
    // ExecutarConsultas blocks until the result comes, so it needs its own thread while this one
    // plays the answering side.
    auto answered =
        std::async(std::launch::async, [&] { waiter.ExecutarConsultas("sem resposta", true); });
    // The result is handed over only after the request is seen on the broker, as a real answer
    // would be.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return broker.MessagesOf("GerarQrysEnvioMacros").size() == 1; }));
    EXPECT_EQ(registered.count(guid), 1u);
    waiter.EntregarResultado({{"MACROS", kPacket}});
    answered.get();
    EXPECT_NE(waiter.Consultas().ConsultaPorNome("Macros"), nullptr);

    // Unanswered: the error names the operation once 90 s have passed, and the GUID goes.
    waiter.PrepararConsultas().AdicionarConsulta("Funcoes", {}, {});
    auto expired =
        std::async(std::launch::async, [&] { waiter.ExecutarConsultas("sem resposta", false); });
    // The broker still holds the first request, so the second one brings the count to 2.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return broker.MessagesOf("GerarQrysEnvioMacros").size() == 2; }));
    clock.Advance(89s);
    // At 89 of the 90 seconds the call must still be waiting; the 50 ms are real time, given to
    // the other thread to finish wrongly.
    EXPECT_EQ(expired.wait_for(50ms), std::future_status::timeout);
    // The clock moves a second per try because the waiting thread may have begun its wait after
    // the first advance, which puts its limit later than 90 seconds on this clock.
    ASSERT_TRUE(testing::WaitUntil([&] {
      clock.Advance(1s);
      return expired.wait_for(1ms) == std::future_status::ready;
    }));
    EXPECT_THROW(expired.get(), std::runtime_error);
    // The lock is declared after the waiter and so is released before the waiter's destructor
    // runs; a callback made from there could otherwise block on the mutex.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(registered.empty());
  }
}

}  // namespace
}  // namespace quorvel::keyboard
