#pragma once
// The bus-fleet sender: history workers hand it each vehicle's stored points; every half second
// its thread sends what was collected as one list, by SOAP to the bus-fleet web service or as
// "recebeHistoricos" to a bridge topic, as the settings choose.
//
// The failure count is cleared at the end of every pass and by every accepted entry; four
// failures within one pass end the sender: it then takes nothing more (RecebeHistorico answers
// false) and its owner replaces it with a new one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "contracts/generated/ServidorDobrel_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/clock/clock.h"

namespace quorvel::history {

namespace bus = contracts::ServidorDobrel_Intf;

struct BusSettings {
  bool soap = false;              // BUS switch on and connection type "RO"
  std::string url;                // the web service's address
  bool envio_historicos = false;  // switch ENVIO_HISTORICOS: the topic for the broker form
  std::string target_namespace = "http://tempuri.org/";  // of the SOAP elements and action
};

inline constexpr const char* kBusTopicHistory = "Bridge.HistoricosRastreamento";
inline constexpr const char* kBusTopicRealTime = "Bridge.TempoReal.tnwDobrel";

class ThreadBus {
 public:
  // Sends one list by SOAP; throws on failure. Tests give their own.
  using SoapSend = std::function<void(bus::ArrayOfVeiculoDobrel_tnw& list)>;

  static constexpr int kPassMs = 500;
  static constexpr int kFailuresToEnd = 4;
  static constexpr long kSoapTimeoutMs = 5000;

  // `sending_on` answers the data module's ServidorDobrelLigado. Without `soap`, SOAP sends go
  // to the settings' url.
  ThreadBus(platform::Clock& clock, common::BrokerLink* broker, BusSettings settings,
            std::function<bool()> sending_on, common::TQuorvelLogger& main_log,
            SoapSend soap = {});
  ~ThreadBus();

  void Start();
  // Collects one vehicle entry for the next send; false when sending is off or the sender has
  // ended (the entry is then not kept).
  bool RecebeHistorico(int32_t vehicle, const contracts::Tarnwell_Intf::ListaPontosBaixaHistorico& points,
                       const contracts::Tarnwell_Intf::TLocalizacaoAVLS& position);
  void Terminate();
  // The thread has ended (stopped, or after its failures).
  bool Ended() const { return ended_.load(); }
  int Falhas() const { return failures_.load(); }
  const BusSettings& Settings() const { return settings_; }

  // One pass of the thread (tests run passes by hand).
  void Pass();

 private:
  void Run(std::stop_token stop);
  void SendSoap(bus::ArrayOfVeiculoDobrel_tnw& list);
  void SendBroker(bus::ArrayOfVeiculoDobrel_tnw& list);
  void CountFailure();

  platform::Clock& clock_;
  common::BrokerLink* broker_;
  BusSettings settings_;
  std::function<bool()> sending_on_;
  common::TQuorvelLogger& main_log_;
  SoapSend soap_;

  std::mutex mutex_;  // AreaCriticaListaHitorico
  bus::ArrayOfVeiculoDobrel_tnw collected_;
  std::atomic<int> failures_{0};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// One vehicle entry built from a stored batch (or, without points, from the last position).
void MontaListaHistoricoDobrel(bus::ArrayOfVeiculoDobrel_tnw& list, int32_t vehicle,
                               const contracts::Tarnwell_Intf::ListaPontosBaixaHistorico& points,
                               const contracts::Tarnwell_Intf::TLocalizacaoAVLS& position);

}  // namespace quorvel::history
