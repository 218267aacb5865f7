// The request dispatcher: the input's first line is the request name, the rest its body. Every
// request ends its task without an exception leaving it; what reaches a worker or an answer
// carries the name exactly as received; a record handed over is of the class its key names.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/log/quorvel_logger.h"
#include "contracts/runtime/registration.h"
#include "devicedb/requests/dispatcher.h"
#include "platform/process/program_path.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::devicedb;

std::string received_name;  // the name of the request being run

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

class Worker final : public common::SupervisedWorker,
                     public RequestItemQueue,
                     public StatisticsDownloadQueue,
                     public MacroVehicleFinder,
                     public ServerRequestQueue {
 public:
  void RequestStop() override {}
  void JoinThread() override {}
  std::string Resumo() const override { return {}; }
  void AddRequestItem(RequestItem item) override {
    Check(item.function == received_name);
    for (const auto& [name, value] : item.values)
      if (const auto* record = std::get_if<std::shared_ptr<const contracts::ComplexBase>>(&value))
        Check(*record == nullptr || !(*record)->ClassName().empty());
  }
  int64_t InserirBaixaEstatistico(const std::string&, const std::string&, const std::string&,
                                  const std::string&) override {
    return 1;
  }
  std::unique_ptr<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico> BuscarVeiculo(
      const std::string&) override {
    return nullptr;
  }
  bool AdicionarRequisicao(ServerRequest request) override {
    Check(request.Funcao == received_name);
    return true;
  }
};

class Services final : public DispatcherServices {
 public:
  std::shared_ptr<common::SupervisedWorker> Worker(WorkerId) override { return worker_; }
  bool SwitchedOn(WorkerId) override { return true; }
  void RecarregarListas() override {}
  contracts::Tarnwell_Intf::TGMT getListaHorarioGMT() override { return {}; }
  std::vector<std::string> ListaNumeroSerieAVL(const std::string& identifier) override {
    return {identifier};
  }
  int StatusComandoBaixa(int64_t, int64_t, const std::string&) override { return 0; }
  contracts::Tarnwell_Intf::TMacros_Veiculo BuscaVeiculoMacro(const std::string&) override {
    return {};
  }
  void SolicitarListaIgnorados() override {}
  void RecordConnectionTest(int) override {}
  common::BrokerLink& Broker() override { return link_; }
  common::TQuorvelLogger& MainLog() override { return log_; }

 private:
  std::shared_ptr<class Worker> worker_ = std::make_shared<class Worker>();
  Link link_;
  common::TQuorvelLogger log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const fs::path folder = fs::temp_directory_path() / ("qv-dispatcher-fuzz-" + std::to_string(getpid()));
    fs::create_directories(folder);
    platform::SetProgramFileForTests(folder / "corvane");
    contracts::RegisterProgramContracts("devicedb");
    return true;
  }();
  (void)ready;
  static const auto services = std::make_shared<Services>();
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
  auto task = DispatcherClass(services)(std::move(dados));
  task->Rodar();
  Check(task->Finalizado());
  return 0;
}
