// The request dispatcher: the input's first line is the request name, the rest its body. Every
// request ends its task without an exception leaving it; what reaches a worker or an answer
// carries the name exactly as received; a record handed over is of the class its key names.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devicedb/requests/dispatcher.h"
#include "testing/fuzz/request_harness.h"

namespace {

using namespace quorvel;
using namespace quorvel::devicedb;
namespace harness = quorvel::testing::fuzz;
using harness::Check;
using harness::ReceivedName;

// Stands in for whichever worker a request is meant for. It implements the four hand-off
// interfaces at once, so one object can be handed out for any WorkerId. It keeps nothing between
// calls; its checks run inside the hand-off itself.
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
    Check(item.function == ReceivedName());
    // Text, integer, Boolean and date-time values give a null get_if and are skipped. A null
    // record passes too, and the null test must come first because ClassName() is called through
    // the pointer.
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
    // Null is the interface's answer for a serial that is not in the list.
    return nullptr;
  }
  bool AdicionarRequisicao(ServerRequest request) override {
    Check(request.Funcao == ReceivedName());
    return true;
  }
};

class Services final : public DispatcherServices {
 public:
  // The id is ignored and the result is never null, so requests here do not take the path of a
  // worker that is not running.
  std::shared_ptr<common::SupervisedWorker> Worker(WorkerId) override { return worker_; }
  void RecarregarListas() override {}
  contracts::Tarnwell_Intf::TGMT getListaHorarioGMT() override { return {}; }
  // Echoes the identifier as the only serial, so the list has one entry even for empty text.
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
  // The word "class" is needed: inside Services, the method Worker() hides the type of that name.
  std::shared_ptr<class Worker> worker_ = std::make_shared<class Worker>();
  harness::NameCheckingLink link_;
  common::TQuorvelLogger log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser runs once per process, on the first input, and ahead of the services and
  // log below.
  static const bool ready = [] {
    harness::PrepareProgram("qv-dispatcher-fuzz-", "corvane", "devicedb");
    return true;
  }();
  (void)ready;
  // Shared by every input, so state added to these fakes would carry over from one input to the
  // next.
  static const auto services = std::make_shared<Services>();
  static const auto log = harness::QuietLog();
  harness::RunRequest(data, size, DispatcherClass(services), log);
  return 0;
}
