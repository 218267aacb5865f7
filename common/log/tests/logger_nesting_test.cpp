/*
 * Covers the indentation of nested procedures and the echo of lines to the screen. Opening a
 * procedure normally pushes its name on a stack that belongs to the thread and is shared by its
 * loggers, and adds two characters to the indentation, which belongs to the one logger; closing
 * undoes both. The stack is static, so a test has to leave it empty for the next one on the same
 * thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/log/tests/log_fixture.h"

namespace quorvel::testlog_errors {
// Sits in a namespace of its own so that the expected "(EFalhaLeitura)" shows the qualifier being
// cut from the type name.
struct EFalhaLeitura : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace quorvel::testlog_errors

namespace quorvel::common::test {
namespace {

// Callers pass 3 to skip the banner; `from` must not exceed the number of lines, or the range is
// invalid.
std::vector<std::string> Tail(const std::vector<std::string>& lines, std::size_t from) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

TEST(LoggerNestingTest, ProceduresIndentTheLinesBetweenThem) {
  LogFixture f;
  f.logger->InicioProcedimento("Externo");
  f.logger->InicioProcedimentoFmt(false, TLogLevel::stDebug, "Interno[{}]", 7);
  EXPECT_EQ(TQuorvelLogger::ListaProcs(), (std::vector<std::string>{"Externo", "Interno[7]"}));
  f.logger->Adicionar("dentro");
  f.logger->TerminoProcedimento();
  f.logger->TerminoProcedimento();
  f.logger->Adicionar("fora");
  // The opening line is written before the indentation grows and the closing line after it
  // shrinks, so the two line up.
  EXPECT_EQ(Tail(LogFixture::Bodies(f.TodayFile()), 3),
            (std::vector<std::string>{"-> Externo", " |-> Interno[7]", " | |dentro",
                                      " |<- Interno[7]", "<- Externo", "fora"}));
  EXPECT_EQ(f.logger->Endentador(), 0u);
}

TEST(LoggerNestingTest, UnbalancedAndUnregisteredProcedures) {
  LogFixture f;
  f.logger->TerminoProcedimento();  // nothing open
  EXPECT_EQ(f.logger->Endentador(), 0u);
  // With the third argument off, the name goes on the stack but gets no line and no indentation,
  // and its closing is silent too.
  f.logger->InicioProcedimento("Silencioso", false, false);
  EXPECT_EQ(f.logger->Endentador(), 0u);
  f.logger->Adicionar("sem recuo");
  f.logger->TerminoProcedimento();  // pops "Silencioso" without a line
  EXPECT_TRUE(TQuorvelLogger::ListaProcs().empty());

  // A procedure opened on one logger and closed on another never wraps the indentation.
  TQuorvelLogger other(f.clock);
  other.SetDiretorio("Logs");
  other.SetPrefixo("outro_");
  f.logger->InicioProcedimento("Aqui");
  // Pops "Aqui" from the thread's stack but finds `other` at 0, where it stays. f.logger keeps its
  // 2, as its own close then finds no name.
  other.TerminoProcedimento();
  EXPECT_EQ(other.Endentador(), 0u);
  f.logger->TerminoProcedimento();  // stack now empty: "<- " and no change
  EXPECT_EQ(f.logger->Endentador(), 2u);

  EXPECT_EQ(Tail(LogFixture::Bodies(f.TodayFile()), 3),
            (std::vector<std::string>{"<- ", "sem recuo", "-> Aqui", " |<- "}));
}

TEST(LoggerNestingTest, IndentationStopsAtThreeHundredCharacters) {
  LogFixture f;
  for (int i = 0; i < 151; ++i) f.logger->InicioProcedimento("p", false, true, TLogLevel::stError);
  f.logger->Adicionar("fundo");
  // 151 levels of two characters each. The counter runs on past the bound; only the drawn
  // indentation stops, at 150 times " |".
  EXPECT_EQ(f.logger->Endentador(), 302u);
  const std::string last = LogFixture::Bodies(f.TodayFile()).back();
  std::string expected;
  for (int i = 0; i < 150; ++i) expected += " |";
  EXPECT_EQ(last, expected + "fundo");
  for (int i = 0; i < 151; ++i) f.logger->TerminoProcedimento(false, TLogLevel::stError);
  EXPECT_EQ(f.logger->Endentador(), 0u);
}

TEST(LoggerNestingTest, EachThreadHasItsOwnProcedureStack) {
  LogFixture f;
  f.logger->InicioProcedimento("Principal");
  std::vector<std::string> seen;
  // The join comes before `seen` is read, so the threads do not touch it at once. It must be empty
  // although "Principal" is open on the test's thread.
  std::thread([&] {
    seen = TQuorvelLogger::ListaProcs();
    f.logger->InicioProcedimento("Trabalho");
    f.logger->TerminoProcedimento();
  }).join();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(TQuorvelLogger::ListaProcs(), (std::vector<std::string>{"Principal"}));
  TQuorvelLogger::LimparListaProcs();
  EXPECT_TRUE(TQuorvelLogger::ListaProcs().empty());
}

// Names the test's own thread as the main one, since lines reach the screen from that thread only;
// TearDown withdraws the name, which is static and would outlast the test.
class LoggerScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQuorvelLogger::SetMainThread(std::this_thread::get_id());
    f.logger->SetStringsTela(&screen);
  }
  void TearDown() override { TQuorvelLogger::ClearMainThread(); }

  LogFixture f;
  ScreenLines screen;
};

TEST_F(LoggerScreenTest, EchoShowsTimeAndTextWithoutIndentation) {
  f.clock.SetNow(testing::FakeClock::LocalTime(2026, 3, 14, 8, 9, 10, 500));
  f.logger->InicioProcedimento("Proc", true);
  f.logger->Adicionar("na tela", true, "no arquivo", TLogLevel::stDebug);
  f.logger->Adicionar("so arquivo", false);
  f.logger->SetMostrarDataHora(false);
  f.logger->Adicionar("sem hora", true);
  EXPECT_EQ(screen.Lines(),
            (std::vector<std::string>{"08:09:10 : -> Proc", "08:09:10 : na tela", "sem hora"}));
  f.logger->TerminoProcedimento();
}

TEST_F(LoggerScreenTest, ListIsClearedWhenItHoldsMoreThanTheBound) {
  f.logger->SetMaximoLinhasTela(3);
  std::vector<std::string> called;
  screen.SetCallback([&](const std::string& line) { called.push_back(line); });
  f.logger->SetMostrarDataHora(false);
  for (int i = 1; i <= 4; ++i) f.logger->Adicionar(std::to_string(i), true);
  EXPECT_EQ(screen.Count(), 4u);
  f.logger->Adicionar("5", true);
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"5"}));
  EXPECT_EQ(called.size(), 5u);
}

TEST_F(LoggerScreenTest, WorkerThreadLinesReachTheFileOnly) {
  std::thread([&] { f.logger->Adicionar("do trabalhador", true); }).join();
  EXPECT_EQ(screen.Count(), 0u);
  EXPECT_EQ(LogFixture::Bodies(f.TodayFile()).back(), "do trabalhador");
  TQuorvelLogger::ClearMainThread();
  f.logger->Adicionar("sem principal", true);
  EXPECT_EQ(screen.Count(), 0u);
}

TEST_F(LoggerScreenTest, CriticalErrorTexts) {
  const testlog_errors::EFalhaLeitura falha("linha 1\r\nlinha 2\nfim");
  const std::runtime_error simples("x");
  struct Case {
    const std::exception* e;
    std::string onde;
    std::string tela;
    std::string arquivo;
  };
  // In the file "\r\n" becomes a space while a lone "\n" stays. A blank place, empty or spaces,
  // loses its brackets on the screen but not in the file.
  const Case cases[] = {
      {&falha, "Ler", "ERRO CRÍTICO! [Ler]", "Erro em (Ler) = (EFalhaLeitura) : linha 1 linha 2\nfim"},
      {&simples, "  ", "ERRO CRÍTICO!", "Erro em (  ) = (runtime_error) : x"},
      {nullptr, "", "ERRO CRÍTICO!", "Erro em () = (nil)"},
  };
  f.logger->SetMostrarDataHora(false);
  for (const Case& c : cases) {
    screen.Clear();
    f.logger->AdicionarErroCritico(c.e, c.onde, true);
    EXPECT_EQ(screen.Lines(), (std::vector<std::string>{c.tela}));
    EXPECT_EQ(LogFixture::ReadLines(f.TodayFile()).back(), c.arquivo);
  }
}

}  // namespace
}  // namespace quorvel::common::test
