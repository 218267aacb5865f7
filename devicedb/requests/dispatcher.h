#pragma once
// corvane's request dispatcher: the task class of every message read from "Tarnwell". Each of
// the server's sixty-four request names either hands its values to a worker, found through the
// worker table, or is answered or acted on at once on the task's own thread. Any other name
// gives the warning line.
//
// Workers receive requests through the hand-off interfaces below, which they implement next to
// their own add operations. A request for a worker that is not running (switched off, or being
// made anew) is dropped without a word; the requests other servers wait on are answered all the
// same, with what a look-up that finds nothing answers. A body that is not JSON fails the request
// before any handler acts on it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/broker/processar_solicitacoes.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "common/worker/worker_supervisor.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/frame/worker_table.h"
#include "devicedb/requests/server_request.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {
class ComplexBase;
}

namespace quorvel::devicedb {

class TdmPrincipal;

// One value read from a request body: text, integer, Boolean, date-time, or a record or list of
// the contract (owned by the item, never shared with the caller's objects).
using RequestValue = std::variant<std::string, int64_t, bool, platform::TDateTime,
                                  std::shared_ptr<const contracts::ComplexBase>>;

// What a queued request hands to its worker: the worker operation and its values in the
// operation's order, named as the body names them (fixed values named as the operation's
// parameters).
struct RequestItem {
  std::string operation;  // "InserirComandoAlarmeV2"
  std::string function;   // the request name as received
  std::string sender;
  std::string serial;     // the device the item is about, for log lines; may be empty
  std::vector<std::pair<std::string, RequestValue>> values;

  const RequestValue* Find(std::string_view name) const;
  std::string Text(std::string_view name) const;
  int64_t Integer(std::string_view name) const;
  bool Boolean(std::string_view name) const;
  platform::TDateTime DateTime(std::string_view name) const;
  // The record or list under `name`, or null.
  const contracts::ComplexBase* Record(std::string_view name) const;
};

// Workers that take queued requests. AddRequestItem copies what it keeps into its input list and
// signals the worker; it must return quickly.
class RequestItemQueue {
 public:
  virtual ~RequestItemQueue() = default;
  virtual void AddRequestItem(RequestItem item) = 0;
};

// The statistics worker: queues a statistics download and returns the command code it drew.
class StatisticsDownloadQueue {
 public:
  virtual ~StatisticsDownloadQueue() = default;
  virtual int64_t InserirBaixaEstatistico(const std::string& NumeroSerie,
                                          const std::string& IdentificadorDispositivo,
                                          const std::string& IdentificadorTecnologia,
                                          const std::string& Descricao) = 0;
};

// The macro data worker's vehicle list: a copy of the vehicle of a serial, taken under the
// list's lock, or null.
class MacroVehicleFinder {
 public:
  virtual ~MacroVehicleFinder() = default;
  virtual std::unique_ptr<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico> BuscarVeiculo(
      const std::string& NumeroSerie) = 0;
};

// What the dispatcher uses of the rest of the server; the main data module's adapter is made by
// MainModuleServices, tests give their own.
class DispatcherServices {
 public:
  virtual ~DispatcherServices() = default;
  // The running worker of a row, kept alive by the caller while it uses it; or null.
  virtual std::shared_ptr<common::SupervisedWorker> Worker(WorkerId id) = 0;
  virtual void RecarregarListas() = 0;
  virtual contracts::Tarnwell_Intf::TGMT getListaHorarioGMT() = 0;
  virtual std::vector<std::string> ListaNumeroSerieAVL(const std::string& identifier) = 0;
  virtual int StatusComandoBaixa(int64_t code, int64_t device_code,
                                 const std::string& command_type) = 0;
  virtual contracts::Tarnwell_Intf::TMacros_Veiculo BuscaVeiculoMacro(const std::string& serial) = 0;
  // Reloads the ignored devices (forced, replication mode unchanged) and sends them out.
  virtual void SolicitarListaIgnorados() = 0;
  // 1: "TestarConexao", 2: "TestarConexaoDB".
  virtual void RecordConnectionTest(int origin) = 0;
  virtual common::BrokerLink& Broker() = 0;
  virtual common::TQuorvelLogger& MainLog() = 0;
};

std::shared_ptr<DispatcherServices> MainModuleServices(TdmPrincipal& dm, common::BrokerLink& broker);

class TProcessarSolicitacoesTWL : public common::TProcessarSolicitacoes {
 public:
  TProcessarSolicitacoesTWL(common::TDadosSolicitacao dados,
                            std::shared_ptr<DispatcherServices> services);

  // The names served, in table order.
  static const std::vector<std::string>& Names();

  DispatcherServices& Services() { return *services_; }

 protected:
  void ProcessarRespostaComando() override;

 private:
  std::shared_ptr<DispatcherServices> services_;
};

// The reader's task class: every task shares `services`.
common::ClasseProcessarSolicitacoes DispatcherClass(std::shared_ptr<DispatcherServices> services);

}  // namespace quorvel::devicedb
