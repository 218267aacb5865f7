// The history server's requests: the input's first line is the request name, the rest its body.
// Every request ends its task without an exception leaving it; a batch queued carries a point
// list and a position it can read; an answer goes out only under the request's own name.
#include <cstdint>
#include <memory>
#include <optional>

#include "history/requests/history_requests.h"
#include "testing/fuzz/request_harness.h"

namespace {

using namespace quorvel;
namespace harness = quorvel::testing::fuzz;
using harness::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    harness::PrepareProgram("qv-history-requests-fuzz-", "pellith", "history");
    return true;
  }();
  (void)ready;
  static harness::NameCheckingLink link;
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
  static const auto log = harness::QuietLog();
  harness::RunRequest(data, size, history::HistoryDispatcherClass(services), log);
  return 0;
}
