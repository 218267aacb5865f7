// The history server's requests: the input's first line is the request name, the rest its body.
// Every request ends its task without an exception leaving it; a batch queued carries a point
// list and a position it can read; an answer goes out only under the request's own name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/log/quorvel_logger.h"
#include "contracts/runtime/registration.h"
#include "history/requests/history_requests.h"
#include "platform/process/program_path.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

std::string received_name;

void Check(bool condition) {
  if (!condition) std::abort();
}

class Link final : public common::BrokerLink {
 public:
  void EnviarMensagemServidores(const std::string&, const std::string&, const std::string& Funcao,
                                const std::string&) override {
    Check(Funcao == received_name);
  }
  bool GerenciamentoIniciado() override { return true; }
  bool HasWriter() const override { return true; }
  std::optional<common::ReaderStatistics> Statistics() const override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const fs::path folder =
        fs::temp_directory_path() / ("qv-history-requests-fuzz-" + std::to_string(getpid()));
    fs::create_directories(folder);
    platform::SetProgramFileForTests(folder / "pellith");
    contracts::RegisterProgramContracts("history");
    return true;
  }();
  (void)ready;
  static Link link;
  static const auto services = [] {
    auto s = std::make_shared<history::HistoryRequestServices>();
    s->broker = &link;
    s->queue_batch = [](const contracts::Tarnwell_Intf::THistoricoRastreamento& batch) {
      auto copy = batch;
      auto& points = copy.GetPontosLista();
      for (int i = 0; i < points.Count(); ++i) Check(points.GetItems(i) != nullptr);
      (void)copy.GetUltimaPosicaoConhecida().Latitude;
      return true;
    };
    s->queue_download = [](const history::TSolicitacaoBaixa&) -> std::optional<int32_t> { return 1; };
    s->download_finished = [](const std::string&, int32_t) { return true; };
    return s;
  }();
  static const auto log = [] {
    auto logger = std::make_shared<common::TQuorvelLogger>();
    logger->SetDiretorio("Logs");
    logger->SetLogLevel(common::TLogLevel::stError);
    return logger;
  }();

  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  common::TDadosSolicitacao dados;
  dados.Sender = "Fuzz";
  dados.TopicoOrigem = "Fuzz";
  dados.Funcao = input.substr(0, end);
  dados.Mensagem = end == std::string::npos ? std::string() : input.substr(end + 1);
  dados.Log = log;
  received_name = dados.Funcao;
  auto task = history::HistoryDispatcherClass(services)(std::move(dados));
  task->Rodar();
  Check(task->Finalizado());
  return 0;
}
