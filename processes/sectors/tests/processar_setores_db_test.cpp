// The sector thread's queues on the real schema: a position that arrives during the initial load
// is dropped, a pass takes at most 100 positions, the queue keeps the latest position per serial
// number (per vehicle for positions without one), vehicles listed in the ini file are skipped,
// and the driver commands queued before a pass leave in one "EnviarComandosDispositivo" that
// "DBClient" reads back as they were queued.
#include "processes/sectors/processar_setores.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "contracts/json/translator.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"
#include "testing/log_files.h"
#include "testing/wait.h"

namespace quorvel::processes::sectors {
namespace {

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SectorThreadDbTest : public testing::ProgramDatabaseTest {
 protected:
  SectorThreadDbTest() : ProgramDatabaseTest("qv_mistrel_sector_thread", "mistrel") {}
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    log_setores_.SetDiretorio("Logs");
    log_setores_.SetPrefixo("LogSetores_");
    log_setores_.SetLogLevel(common::TLogLevel::stDebug);
  }
  std::string Log() const {
    return testing::ReadLogs(ProgramPath() / "Logs", "LogSetores_",
                             testing::LogDepth::kWholeSubtree);
  }
  // A position of `vehicle` at 10:<minute> on 17/12/2026.
  static void Add(ListaPontoPeriodico& list, const std::string& serial, int vehicle, int minute) {
    auto& p = list.Add();
    p.NumeroSerie = serial;
    p.CodigoVeiculo = vehicle;
    p.DataHora = TDateTime::FromParts({2026, 12, 17, 10, minute, 0, 0});
    p.Tipo = "P";
  }

  testing::FakeClock clock_;
  common::TQuorvelLogger log_setores_{clock_};
};

TEST_F(SectorThreadDbTest, ThePositionQueueFollowsItsRules) {
  const auto ini = ProgramPath() / "mistrel.dat";
  std::ofstream(ini) << "[ListaIgnoradosVeiculos]\nTotal=1\nNumeroSerie_0=s9\n";
  TProcessarSetores::Wiring wiring;
  wiring.clock = &clock_;
  wiring.log = &log_setores_;
  wiring.main_log = &log_setores_;
  wiring.database = [this] { return connection_->Clone(); };
  wiring.ini = ini;
  testing::RecordingBroker broker;
  broker.started = true;
  wiring.broker = &broker;
  TProcessarSetores thread(std::move(wiring));
  for (const char* text : {"Feche a porta", "Volte à rota"}) {
    TComandoDispositivo command;
    command.CodigoVeiculo = 70;
    command.NumeroSerie = "S70";
    command.InformacaoAdicional = text;
    thread.EnviarAlertaMotorista(command);
  }

  ListaPontoPeriodico early;
  Add(early, "S7", 7, 0);
  thread.AdicionarPeriodico(early);  // the initial load has not ended: dropped
  thread.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return !thread.Inicializando(); }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(20)));

  ListaPontoPeriodico list;
  Add(list, "S1", 1, 1);
  Add(list, "S1", 1, 2);  // the same serial: only the later one stays
  Add(list, "", 5, 3);
  Add(list, "", 5, 4);  // no serial: the later one of the vehicle stays
  Add(list, "", 6, 5);
  Add(list, "S9", 9, 6);  // listed in the ini file (letter case aside)
  for (int i = 0; i < 100; ++i) Add(list, fmt::format("X{}", i), 1000 + i, 7);
  thread.AdicionarPeriodico(list);
  // 104 queued: a pass of 100, then one of 4 (at the latest 2 s later).
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        clock_.Advance(std::chrono::seconds(2));
        return Occurrences(Log(), "Localizando(Periódico) Veiculo (1099)") == 1;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << Log();
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "Processando Periodicos[100]"), 1u);
  EXPECT_EQ(Occurrences(log, "Processando Periodicos[4]"), 1u);
  EXPECT_EQ(Occurrences(log, "Localizando(Periódico) Veiculo (7)"), 0u);
  EXPECT_EQ(Occurrences(log, "Localizando(Periódico) Veiculo (9)"), 0u);
  EXPECT_EQ(Occurrences(log, "Localizando(Periódico) Veiculo (1)() DataHora(17/12/2026 10:02:00)"),
            1u);
  EXPECT_EQ(Occurrences(log, "Localizando(Periódico) Veiculo (1)("), 1u);
  EXPECT_EQ(Occurrences(log, "Localizando(Periódico) Veiculo (5)() DataHora(17/12/2026 10:04:00)"),
            1u);
  EXPECT_EQ(Occurrences(log, "Localizando(Periódico) Veiculo (5)("), 1u);
  EXPECT_EQ(Occurrences(log, "Localizando(Periódico) Veiculo (6)("), 1u);

  const auto sent = broker.MessagesOf("EnviarComandosDispositivo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "DBClient");
  contracts::ClassRegistry registry;  // the classes "DBClient" knows
  for (const contracts::UnitInfo* unit : contracts::AllUnits())
    registry.RegisterUnit(*unit, contracts::ContractVariant::Current);
  ListaComandoDispositivo received;
  contracts::CriarListaRO(nlohmann::json::parse(sent[0].body).at("Lista"), received, registry);
  ASSERT_EQ(received.Count(), 2);
  EXPECT_EQ(received[0].InformacaoAdicional, "Feche a porta");
  EXPECT_EQ(received[1].InformacaoAdicional, "Volte à rota");
  EXPECT_EQ(received[1].NumeroSerie, "S70");
  EXPECT_EQ(received[1].CodigoVeiculo, 70);
}

// The thread closes its own connection when its loop ends, and only then tells its owner.
TEST_F(SectorThreadDbTest, AtItsEndTheThreadClosesItsConnectionBeforeItsEndNotice) {
  TProcessarSetores::Wiring wiring;
  wiring.clock = &clock_;
  wiring.log = &log_setores_;
  wiring.main_log = &log_setores_;
  wiring.database = [this] { return connection_->Clone(); };
  wiring.ini = ProgramPath() / "mistrel.dat";
  std::atomic<int> notices{0};
  std::string log_at_notice;
  wiring.end_notice = [&] {
    log_at_notice = Log();
    ++notices;
  };
  TProcessarSetores thread(std::move(wiring));
  thread.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return !thread.Inicializando(); }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(20)));
  thread.RequestStop();
  thread.JoinThread();
  EXPECT_EQ(notices.load(), 1);
  std::size_t at = 0;
  for (const char* line : {"* * * * FINALIZAR!!!!", "Saindo Laço ProcessarSetores.Execute",
                           "* * * * * -> DESTROY", "* * * * * -> DESTROY.FecharTransação",
                           "* * * * * -> DESTROY.FecharDataBase", "* * * * * <- DESTROY"}) {
    at = log_at_notice.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log_at_notice;
  }
}

}  // namespace
}  // namespace quorvel::processes::sectors
