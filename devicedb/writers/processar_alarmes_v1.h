#pragma once
// The version-1 alarm writer: single events of "InserirEvento" are stored as rows of
// ALARMES_TEMPOREAL, whose key the database fills. A pass commits every 500 events and at its
// end, and raises the new-alarms flag only when rows of it were committed.
//
// An event the database refuses is logged and dropped alone; the others of the pass stay. When
// a commit fails or the connection is lost, the events not yet committed go back to the front of
// the queue for the next pass; after kMaxCommitAttempts failed commits (a lost connection does
// not count) an event is dropped with a log line naming it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/requests/dispatcher.h"
#include "devicedb/workers/processar.h"
#include "platform/clock/date_time.h"

namespace quorvel::devicedb {

class TProcessarAlarmes : public TProcessar, public RequestItemQueue {
 public:
  using TLocalizacaoAVLS = contracts::Tarnwell_Intf::TLocalizacaoAVLS;
  // Raises the main data module's new-alarms flag.
  using NewAlarms = std::function<void()>;

  static constexpr int kCommitEvery = 500;
  static constexpr int kMaxCommitAttempts = 3;

  // One queued event with the parts of its position that are stored.
  struct TEventosRecebidos {
    std::string NumeroSerie;
    std::string Tecnologia;
    std::string IdentificadorDispositivo;
    std::string IdentificadorEvento;
    platform::TDateTime DataHora;
    int32_t Direcao = 0;
    int32_t Latitude = 0;
    int32_t Longitude = 0;
    int32_t Velocidade = 0;
    int32_t SinalGPS = 0;
    std::string InformacaoAdicional;
    int failed_commits = 0;
  };

  TProcessarAlarmes(WorkerEnvironment environment, NewAlarms new_alarms);
  ~TProcessarAlarmes() override;

  // Dispatcher hand-off of "InserirEvento".
  void AddRequestItem(RequestItem item) override;
  void InserirEvento(const std::string& NumeroSerie, const std::string& Tecnologia,
                     const std::string& IdentificadorDispositivo,
                     const std::string& IdentificadorEvento, const TLocalizacaoAVLS& Posicao,
                     const std::string& InformacaoAdicional);
  void AjustarNivelLog(common::TLogLevel level) { Log().SetLogLevel(level); }

  std::size_t PendingEvents();
  // Passes finished since the start.
  int Passes() const { return passes_.load(); }

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  void Bind(const TEventosRecebidos& event);
  // Puts the events of `events` from `first` on, except the dropped ones, back at the front of
  // the queue; `count_attempt` when a commit failed (not for a lost connection).
  void Requeue(std::deque<TEventosRecebidos>& events, const std::deque<bool>& dropped,
               std::size_t first, bool count_attempt);
  void Step(const char* text);

  NewAlarms new_alarms_;
  std::deque<TEventosRecebidos> input_;  // under SecaoCritica
  std::unique_ptr<fb::Transaction> transaction_;
  std::unique_ptr<fb::Query> insert_;
  std::string step_;
  std::atomic<int> passes_{0};
};

}  // namespace quorvel::devicedb
