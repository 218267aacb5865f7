/*
 * Stands in for the dispatcher's surroundings in tests: one fake plays every queue and finder
 * interface a worker can offer, the other plays the main data module that hands those workers out.
 * Tests register workers by id, let requests run, then compare the recorded text with what they
 * expect. Render turns request values into that text, so a whole request can be checked as one
 * string. Recording and draining take a mutex, so entries may arrive from another thread, and each
 * Take call empties its list so the next check starts fresh.
 */
#pragma once
// Test support for the request dispatcher: fake workers that record what they receive and fake
// services of the main data module.
#include <atomic>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contracts/runtime/complex.h"
#include "devicedb/requests/dispatcher.h"
#include "testing/broker/recording_broker.h"

namespace quorvel::devicedb::test {

// Turns the active alternative into text through one overload per type; a new RequestValue
// alternative that converts to none of them stops this from compiling.
inline std::string Render(const RequestValue& value) {
  struct Visitor {
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(platform::TDateTime v) const { return fmt::format("{}", v.Value()); }
    std::string operator()(const std::shared_ptr<const contracts::ComplexBase>& v) const {
      return v ? "<" + v->ClassName() + ">" : "<none>";
    }
  };
  return std::visit(Visitor{}, value);
}

// Values keep the item's order: operation Op with a=1 and b=true gives "Op(a=1, b=true)". Sender
// and serial are left out here and added by AddRequestItem.
inline std::string Render(const RequestItem& item) {
  std::string text = item.operation + "(";
  for (std::size_t i = 0; i < item.values.size(); ++i)
    text += (i ? ", " : "") + item.values[i].first + "=" + Render(item.values[i].second);
  return text + ")";
}

// Implements all the queue interfaces at once, so one object can be registered under whichever
// WorkerId a test needs; the reference prefixes each record and tells the workers apart.
class FakeWorker : public common::SupervisedWorker,
                   public RequestItemQueue,
                   public StatisticsDownloadQueue,
                   public MacroVehicleFinder,
                   public ServerRequestQueue {
 public:
  explicit FakeWorker(std::string reference) : reference_(std::move(reference)) {}
  void RequestStop() override {}
  void JoinThread() override {}
  std::string Resumo() const override { return reference_; }

  void AddRequestItem(RequestItem item) override {
    std::lock_guard lock(mutex_);
    // The text must be built before the item is moved into items_, since the move may empty its
    // strings.
    received_.push_back(reference_ + ": " + Render(item) + " from " + item.sender + " serial " +
                        item.serial);
    items_.push_back(std::move(item));
  }
  int64_t InserirBaixaEstatistico(const std::string& serial, const std::string& device,
                                  const std::string& technology,
                                  const std::string& description) override {
    std::lock_guard lock(mutex_);
    received_.push_back(fmt::format("{}: InserirBaixaEstatistico({}, {}, {}, {})", reference_,
                                    serial, device, technology, description));
    // A fixed, recognisable code that tests can look for wherever the dispatcher passes the result
    // on.
    return 4321;
  }
  std::unique_ptr<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico> BuscarVeiculo(
      const std::string& serial) override {
    // Only serial KNOWN has a vehicle, so any other serial exercises the not-found path; the
    // look-up itself is not recorded.
    if (serial != "KNOWN") return nullptr;
    auto vehicle = std::make_unique<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico>();
    vehicle->Calibracao_Hodometro = 77;
    return vehicle;
  }
  bool AdicionarRequisicao(ServerRequest request) override {
    // A refused request is neither answered nor recorded.
    if (refuse_server_requests) return false;  // ending, or its queue full
    // Runs before the mutex is taken, so the callback may call back into this worker without
    // deadlocking; by the time the request shows in received_, its answer has already been given.
    if (answer_server_request) answer_server_request(request);
    std::lock_guard lock(mutex_);
    received_.push_back(fmt::format("{}: [{}] {} from {} on {} GUID {} body {}", reference_,
                                    request.Identificador, request.Funcao, request.Sender,
                                    request.TopicoOrigem, request.GUID, request.Mensagem));
    return true;
  }

  std::atomic<bool> refuse_server_requests{false};
  // Set before requests arrive: answers a request as its worker would.
  std::function<void(const ServerRequest&)> answer_server_request;

  // Hands over the texts and leaves the list empty; items_ is drained separately by TakeItems.
  std::vector<std::string> TakeReceived() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }
  std::vector<RequestItem> TakeItems() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  std::string reference_;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<RequestItem> items_;
};

class FakeServices : public DispatcherServices {
 public:
  // An unregistered id yields null, which lets a test play a worker that does not exist. Look-ups
  // leave no note.
  std::shared_ptr<common::SupervisedWorker> Worker(WorkerId id) override {
    std::lock_guard lock(mutex);
    const auto found = workers.find(id);
    return found == workers.end() ? nullptr : found->second;
  }
  void RecarregarListas() override { Note("RecarregarListas"); }
  contracts::Tarnwell_Intf::TGMT getListaHorarioGMT() override {
    Note("getListaHorarioGMT");
    return {};
  }
  // Identifier 00 has two serials, A001 and A002; every other identifier gives an empty list.
  std::vector<std::string> ListaNumeroSerieAVL(const std::string& identifier) override {
    Note("ListaNumeroSerieAVL(" + identifier + ")");
    if (identifier == "00") return {"A001", "A002"};
    return {};
  }
  int StatusComandoBaixa(int64_t code, int64_t device, const std::string& type) override {
    Note(fmt::format("StatusComandoBaixa({}, {}, {})", code, device, type));
    return 2;
  }
  contracts::Tarnwell_Intf::TMacros_Veiculo BuscaVeiculoMacro(const std::string& serial) override {
    Note("BuscaVeiculoMacro(" + serial + ")");
    return {};
  }
  void SolicitarListaIgnorados() override { Note("SolicitarListaIgnorados"); }
  void RecordConnectionTest(int origin) override { Note(fmt::format("RecordConnectionTest({})", origin)); }
  common::BrokerLink& Broker() override { return link ? *link : broker; }
  common::TQuorvelLogger& MainLog() override { return main_log; }

  // Takes the mutex itself, and std::mutex is not recursive, so it must not be called with the
  // mutex already held.
  void Note(std::string text) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(text));
  }
  std::vector<std::string> TakeNotes() {
    std::lock_guard lock(mutex);
    return std::exchange(notes, {});
  }

  std::mutex mutex;
  std::map<WorkerId, std::shared_ptr<common::SupervisedWorker>> workers;
  std::vector<std::string> notes;
  testing::RecordingBroker broker;
  // Not owned: the object pointed to must outlive its use through Broker(). While null, the
  // recording broker is used.
  common::BrokerLink* link = nullptr;  // answers go here when set
  common::TQuorvelLogger main_log;
};

}  // namespace quorvel::devicedb::test
