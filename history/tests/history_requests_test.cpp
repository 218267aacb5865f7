// The requests of the history server: what each queues, the firmware download answer, and
// names it does not serve.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "common/log/quorvel_logger.h"
#include "contracts/runtime/registration.h"
#include "history/requests/history_requests.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::history {
namespace {

// The services are replaced by recorders that add a line to seen_, and answers land in broker_, so
// a test reads both to see what a request did.
class HistoryRequestsTest : public ::testing::Test {
 protected:
  HistoryRequestsTest() {
    static std::once_flag registered;
    // Registration happens once per process, while the constructor runs for each test.
    std::call_once(registered, [] { contracts::RegisterProgramContracts("history"); });
    platform::SetProgramFileForTests(folder_.path() / "pellith");
    log_->SetDiretorio("Logs");
    services_->broker = &broker_;
    services_->queue_batch = [this](const contracts::Tarnwell_Intf::THistoricoRastreamento& b) {
      // The two getters below are called on a non-const batch; without a last known position in
      // the body the latitude reads 0.
      auto& batch = const_cast<contracts::Tarnwell_Intf::THistoricoRastreamento&>(b);
      seen_.push_back(fmt::format("batch {} #{} v{} {} points={} lat={}", b.NumeroSerie, b.IDPacotes,
                                  b.Versao, b.TipoBaixa ? "complete" : "partial",
                                  batch.GetPontosLista().Count(),
                                  batch.GetUltimaPosicaoConhecida().Latitude));
      return true;
    };
    services_->queue_download = [this](const TSolicitacaoBaixa& r) -> std::optional<int32_t> {
      seen_.push_back("download " + r.NumeroSerie + " " + r.Descricao);
      // An empty result means there is no distributor. The flag is read at the time of the call,
      // so a test can change it between runs.
      if (!distributor_exists_) return std::nullopt;
      return 4321;
    };
    services_->download_finished = [this](const std::string& serial, int32_t code) {
      seen_.push_back(fmt::format("finished {} {}", serial, code));
      return true;
    };
    services_->reload_lists = [this] { seen_.push_back("reload"); };
  }

  void Run(const std::string& function, const std::string& body) {
    common::TDadosSolicitacao dados;
    // The asker's name and topic are where an answer goes back to, as its receiver and topic.
    dados.Sender = "AtualizadorFirmware";
    dados.Identificador = "0001";
    dados.TopicoOrigem = "AtualizadorFirmware";
    dados.Funcao = function;
    dados.Mensagem = body;
    dados.Log = log_;
    dados.Clock = &clock_;
    // The tests check the records as soon as Rodar returns, so the request has to be finished by
    // then.
    HistoryDispatcherClass(services_)(std::move(dados))->Rodar();
  }

  testing::TempFolder folder_{"qv_history_requests"};
  testing::FakeClock clock_;
  std::shared_ptr<common::TQuorvelLogger> log_ = std::make_shared<common::TQuorvelLogger>();
  testing::RecordingBroker broker_;
  std::shared_ptr<HistoryRequestServices> services_ = std::make_shared<HistoryRequestServices>();
  std::vector<std::string> seen_;
  bool distributor_exists_ = true;
};

TEST_F(HistoryRequestsTest, BatchesAndPacketNumbersAreQueued) {
  Run("InserirBaixaRastreamento",
      R"({"NumeroSerie":"S1","Dispositivo":"00","Tecnologia":"10","IdPacotes":12,"CodPendencia":0,)"
      R"("Versao":1,"TipoBaixa":true,"Pontos":[{"Latitude":5},{"Latitude":6}],)"
      R"("UltimaPosicaoConhecida":{"Latitude":-23}})");
  // A packet number alone is queued as a batch too: number 7, version 0, partial, no points and
  // latitude 0.
  Run("atualizaridpacote", R"({"NumeroSerie":"S2","IDPacote":7,"Dispositivo":"00","Tecnologia":"10"})");
  Run("NotificarFinalizacaoBHR", R"({"NumeroSerie":"S1","CodigoComando":55})");
  Run("AtualizarListaCRC", "{}");
  Run("AtualizarVeiculo", "");
  // The lines stand in the order of the requests. Both reload requests end in the same service
  // call, one with a body of {} and one with none.
  EXPECT_EQ(seen_, (std::vector<std::string>{"batch S1 #12 v1 complete points=2 lat=-23",
                                             "batch S2 #7 v0 partial points=0 lat=0",
                                             "finished S1 55", "reload", "reload"}));
  EXPECT_TRUE(broker_.Messages().empty());
}

TEST_F(HistoryRequestsTest, OnlyAFirmwareDownloadRequestIsAnswered) {
  struct Case {
    const char* description;
    bool exists;
    std::string answer;  // empty: none
  };
  // The word firmware in the description, in capitals or not, asks for an answer. With no
  // distributor the empty result is answered as 0, so the asker still hears back.
  const Case cases[] = {
      {"Baixa Histórico - Firmware", true, R"({"NumeroSerie":"S1","Resultado":4321})"},
      {"baixa de firmware", true, R"({"NumeroSerie":"S1","Resultado":4321})"},
      {"Baixa Histórico - Falta de Pacote", true, ""},
      {"Baixa Histórico - Firmware", false, R"({"NumeroSerie":"S1","Resultado":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    distributor_exists_ = c.exists;
    // The broker keeps messages across the cases, so each is judged by growth: the second case
    // starts at 1 and must end at 2, while the third stays at 2.
    const auto before = broker_.Messages().size();
    Run("InserirPendenciaBaixaHistorico",
        fmt::format(R"({{"NumeroSerie":"S1","IdentificadorDispositivo":"00",)"
                    R"("IdentificadorTecnologia":"10","Descricao":"{}"}})",
                    c.description));
    const auto sent = broker_.Messages();
    if (c.answer.empty()) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().function, "InserirPendenciaBaixaHistorico");
    EXPECT_EQ(sent.back().receiver, "AtualizadorFirmware");
    EXPECT_EQ(sent.back().topic, "AtualizadorFirmware");
    EXPECT_EQ(sent.back().body, c.answer);
  }
}

// A name that is not served is dropped: no service is called and the asker gets no error answer.
TEST_F(HistoryRequestsTest, UnknownNamesReachNothing) {
  Run("getListaHorarioGMT", "{}");
  Run("PingDBClient", "{}");
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(broker_.Messages().empty());
}

}  // namespace
}  // namespace quorvel::history
