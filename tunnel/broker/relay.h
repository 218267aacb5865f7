#pragma once
// The relay of device messages to the servers (`TAVLThreadEnvio`): connections queue their
// messages; one thread sends them in order, each to the broker topic of its origin code, as
// "Processar" or "Acumular". While the broker manager is down no message waits for it: the
// bufferable ones go to the buffer files at once and the others to the manager's send queue,
// which keeps them in its spool file for the next writer; the wait for the broker's return runs
// on a thread of its own. A message is logged as sent only once the broker has confirmed it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "common/manager/broker_link.h"
#include "tunnel/broker/buffer_files.h"
#include "tunnel/message_sink.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

struct RelayOptions {
  std::size_t maximo_fila = 100000;  // queued messages; past it the overflow path takes over
  int tentativas_broker = 100;       // checks of the broker manager before an outage is declared
  platform::Milliseconds pausa_tentativa{350};
};

class TAVLThreadEnvio final : public DeviceMessageSink {
 public:
  // `string_comandos_buffer` answers the current setting StringComandosBuffer; `broker_voltou`
  // is called (on the relay's thread) when the broker manager runs again after an outage.
  TAVLThreadEnvio(common::BrokerLink& broker, BufferFiles& buffer, TunnelLogs& logs,
                  platform::Clock& clock, std::function<std::string()> string_comandos_buffer,
                  RelayOptions opcoes = {}, std::function<void()> broker_voltou = {});
  ~TAVLThreadEnvio() override;

  bool EnviarServidor(const TMensagemTunel& message) override;
  // Sends what is queued, then ends the thread; later messages are refused.
  void Parar();

  std::size_t TotalEnviosFila() const { return total_fila_.load(); }
  std::size_t TotalEnviosPendentes() const { return total_pendentes_.load(); }

 private:
  void Executar(std::stop_token stop);
  void Processar(TEnviaServidores& item, std::size_t i, std::size_t n);
  // Whether the broker manager runs; notices the start and the end of an outage.
  bool BrokerNoAr(const TEnviaServidores& item);
  // The checks of the broker after the first failure, off the relay's path.
  void AguardarBroker(std::stop_token stop);
  common::SendOutcomeCallback Desfecho(const TEnviaServidores& item, std::size_t i, std::size_t n,
                                       const std::string& topico);
  // Buffers a bufferable message; logs the loss of any other.
  void GuardarOuRegistrar(const TEnviaServidores& item, const std::string& topico,
                          const std::string& motivo);

  common::BrokerLink& broker_;
  BufferFiles& buffer_;
  TunnelLogs& logs_;
  platform::Clock& clock_;
  std::function<std::string()> string_comandos_buffer_;
  RelayOptions opcoes_;
  std::function<void()> broker_voltou_;

  std::mutex mutex_;
  std::condition_variable sinal_;
  std::deque<TEnviaServidores> fila_;
  bool parando_ = false;
  std::atomic<std::size_t> total_fila_{0};
  std::atomic<std::size_t> total_pendentes_{0};
  bool fora_do_ar_ = false;  // relay thread only

  // Outcome lines come later, on the writer's thread; they stop once the relay is gone.
  struct OutcomeLog {
    std::mutex mutex;
    TunnelLogs* logs;
  };
  std::shared_ptr<OutcomeLog> outcome_log_;

  std::mutex espera_mutex_;
  std::condition_variable_any espera_sinal_;
  std::string espera_serie_;  // serial of the message that found the broker down
  bool espera_pedida_ = false;
  std::jthread espera_;
  std::jthread thread_;
};

}  // namespace quorvel::tunnel
