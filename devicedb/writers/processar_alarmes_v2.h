#pragma once
// The version-2 alarm writer: stores the event packets of "InserirBaixaAlarmes" after checking
// their 16-bit serials against the device's last stored packet; a gap asks for an alarm
// download ("BAL") instead. Each packet is committed on its own, so a failing packet loses only
// itself; the new-alarms flag is raised only after a commit.
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/requests/dispatcher.h"
#include "devicedb/workers/processar.h"
#include "devicedb/writers/event_validation_tree.h"

namespace quorvel::devicedb {

// What the writer needs of the rest of the server; every member may be empty.
struct AlarmWriterServices {
  std::function<bool(const std::string& serial)> replicated;
  std::function<void()> new_alarms;
  // Hands an alarm download to the command builder; false when none is running.
  std::function<bool(const contracts::Tarnwell_Intf::TEnvioComandos&)> download;
};

class TProcessarAlarmes_V2 : public TProcessar,
                             public RequestItemQueue,
                             public VehicleListHolder {
 public:
  using TEventosRecebidosV2 = contracts::Tarnwell_Intf::TEventosRecebidosV2;
  using TVeiculoBaixaHistorico = contracts::Tarnwell_Intf::TVeiculoBaixaHistorico;

  TProcessarAlarmes_V2(WorkerEnvironment environment, AlarmWriterServices services);
  ~TProcessarAlarmes_V2() override;

  // "InserirComandoAlarmeV2" and "AtualizarTecnologia" from the dispatcher.
  void AddRequestItem(RequestItem item) override;
  void InserirComandoAlarmeV2(TEventosRecebidosV2 packet);
  void AtualizarVeiculos() override { reload_vehicles_ = true; }
  void AtualizarTecnologia() { reload_technology_ = true; }

  std::size_t PendingPackets();

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;
  // The reloads a pass makes when asked; a test may override them to act while one runs.
  virtual void RecarregarTecnologia();
  virtual void CarregarVeiculos();

 private:
  TVeiculoBaixaHistorico* BuscarVeiculo(const std::string& serial);
  // Stores or answers one packet and commits it.
  void ProcessPacket(TEventosRecebidosV2& packet);
  void StoreEvents(TEventosRecebidosV2& packet, TVeiculoBaixaHistorico& vehicle, bool main_side);
  // Writes the packet's last stored serial and time to its side's counters and to `vehicle`.
  void UpdateCounters(fb::Query& counters, TVeiculoBaixaHistorico& vehicle, bool main_side,
                      int32_t last_serial, platform::TDateTime last_time);
  void AskForDownload(const TEventosRecebidosV2& packet, const TVeiculoBaixaHistorico& vehicle,
                      bool main_side);
  // The step in work is logged at debug level and names the place of an error line; its frame
  // is added only when a line is written.
  void Step(std::string_view serial, std::string_view step);
  template <typename... Args>
  void StepFmt(std::string_view serial, fmt::format_string<Args...> format, Args&&... args) {
    step_serial_.assign(serial);
    step_.clear();
    fmt::format_to(std::back_inserter(step_), format, std::forward<Args>(args)...);
    if (LogsAt(common::TLogLevel::stDebug))
      Log().Adicionar(StepText(), false, common::TLogLevel::stDebug);
  }
  std::string StepText() const;

  AlarmWriterServices services_;
  std::deque<TEventosRecebidosV2> input_;  // under SecaoCritica
  std::atomic<bool> reload_vehicles_{true};
  std::atomic<bool> reload_technology_{true};

  std::unique_ptr<fb::Transaction> transaction_;
  EventValidationTree tree_;
  std::vector<TVeiculoBaixaHistorico> vehicles_;
  std::unordered_map<std::string, std::size_t> vehicle_index_;  // first entry of each serial
  std::unique_ptr<fb::DataSet> key_query_;
  std::unique_ptr<fb::DataSet> vehicle_query_;
  std::unique_ptr<fb::Query> insert_alarm_;
  std::unique_ptr<fb::Query> insert_information_;
  std::unique_ptr<fb::Query> update_counters_;
  std::unique_ptr<fb::Query> update_can_counters_;
  std::unique_ptr<fb::Query> insert_odometer_failure_;
  std::string step_serial_;
  std::string step_;
  bool rows_committed_ = false;  // part of the packet in work was committed
  bool counters_updated_ = false;  // the packet in work updated its device's counters
};

}  // namespace quorvel::devicedb
