#pragma once
// The requests the history server reads from its topic. Handlers decode the body and queue the
// work on the distributor or the command worker, then end; only a firmware download request is
// answered. What the handlers reach goes through HistoryRequestServices, so tests give their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/broker/processar_solicitacoes.h"
#include "common/manager/broker_link.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "history/workers/download_request.h"

namespace quorvel::history {

struct HistoryRequestServices {
  common::BrokerLink* broker = nullptr;
  // Each answers false (or none) when the object it needs does not exist yet.
  std::function<bool(const contracts::Tarnwell_Intf::THistoricoRastreamento&)> queue_batch;
  // The new command code (-1 when queueing failed), none without a distributor.
  std::function<std::optional<int32_t>(const TSolicitacaoBaixa&)> queue_download;
  std::function<bool(const std::string& serial, int32_t code)> download_finished;
  std::function<void()> reload_lists;
  // "TestarConexao" (1) and "TestarConexaoDB" (2) were received.
  std::function<void(int kind)> connection_test;
};

class TProcessarSolicitacoesTWL : public common::TProcessarSolicitacoes {
 public:
  TProcessarSolicitacoesTWL(common::TDadosSolicitacao dados,
                            std::shared_ptr<HistoryRequestServices> services);
  static const std::vector<std::string>& Names();
  HistoryRequestServices& Services() { return *services_; }

 protected:
  void ProcessarRespostaComando() override;

 private:
  std::shared_ptr<HistoryRequestServices> services_;
};

common::ClasseProcessarSolicitacoes HistoryDispatcherClass(
    std::shared_ptr<HistoryRequestServices> services);

}  // namespace quorvel::history
