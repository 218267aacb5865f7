#pragma once
// The query macro worker: a driver asks the server for data through a function of the
// terminal's macro tree, the worker runs the query scripts of the function's fields and answers
// the mobile application over the broker ("ListaMacrosMobile") or the terminal with an "MCS"
// device command carrying the binary answer.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/processors/processor_base.h"
#include "devicedb/processors/query_macro_rules.h"

namespace quorvel::devicedb {

struct QueryMacroServices : ProcessorServices {
  using TConsultaMacrosMobile = contracts::Tarnwell_Intf::TConsultaMacrosMobile;
  // Sends the answer of a mobile query to its asker; throws when it cannot be handed over.
  std::function<void(const TConsultaMacrosMobile&, const TRetornoConsulta&)> answer;
};

class TProcessarMacrosConsulta final : public DeviceDataProcessor {
 public:
  using TDadosMacros = contracts::Tarnwell_Intf::TDadosMacros;
  using TMobile = contracts::Mobile_Intf::TMobile;

  TProcessarMacrosConsulta(WorkerEnvironment environment, QueryMacroServices services);
  ~TProcessarMacrosConsulta() override;

  void AddRequestItem(RequestItem item) override;
  void ConsultaMacros(TDadosMacros query);
  // Nothing reads these resets yet: the request is logged and dropped.
  void ZerarPacoteMobile(const std::string& NumeroSerie, const std::string& Tecnologia);

  std::size_t CachedVehicles() const { return vehicles_.Size(); }

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  void CarregarVeiculos();
  void Consultar(TDadosMacros& query, std::string& step);
  // The query scripts of the function's fields; false when the function does not exist.
  bool ResponderCampos(const TMobile& mobile, const TVeiculoBaixaHistorico& vehicle,
                       TRetornoConsulta& answer, std::string& step);
  std::vector<ResultRow> RunScript(const std::string& sql, const QueryReturn& retorno);
  void Answer(const TDadosMacros& query, const TVeiculoBaixaHistorico& vehicle,
              const TRetornoConsulta& answer);

  QueryMacroServices query_services_;
  InputList<TDadosMacros> queries_;
  VehicleCache<TVeiculoBaixaHistorico> vehicles_;
  std::map<std::string, int32_t> mobile_codes_;  // tracking unit serial -> mobile device
  std::unique_ptr<fb::Transaction> transaction_;
};

}  // namespace quorvel::devicedb
