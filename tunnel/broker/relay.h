#pragma once
// The relay of device messages to the servers (`TAVLThreadEnvio`): connections queue their
// messages; one thread sends them in order, each to the broker topic of its origin code, as
// "Processar" or "Acumular". While the broker manager is down no message waits for it: the
// bufferable ones go to the buffer files at once and the others to the manager's send queue,
// which keeps them in its spool file for the next writer; the wait for the broker's return runs
// on a thread of its own. A message is logged as sent only once the broker has confirmed it.
// Messages taken and not yet settled (sent, confirmed or dropped) are counted by the read gate,
// which holds the device reads while they are too many; the writer is never handed more
// unconfirmed messages than its queue holds, so its drop of the oldest is not reached.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/clock/clock.h"
#include "common/manager/broker_link.h"
#include "tunnel/broker/buffer_files.h"
#include "tunnel/message_sink.h"
#include "tunnel/read_gate.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

struct RelayOptions {
  std::size_t maximo_fila = 100000;  // queued messages; past it the overflow path takes over
  int tentativas_broker = 100;       // checks of the broker manager before an outage is declared
  platform::Milliseconds pausa_tentativa{350};
  // Messages handed to the broker writer and not yet confirmed (or dropped) at most; 0: no
  // bound. Kept below the writer queue's length.
  std::size_t maximo_no_escritor = 0;
  std::size_t pause_reading_above = kDefaultReadPauseAbove;
  std::size_t resume_reading_below = kDefaultReadResumeBelow;
  // Appended to the servers' topic names: a benchmark's tunnel sends to topics of its own, so
  // that the programs running on the same broker do not receive its messages.
  std::string topic_suffix;
};

class TAVLThreadEnvio final : public DeviceMessageSink {
 public:
  // `string_comandos_buffer` answers the current setting StringComandosBuffer; `broker_voltou`
  // is called (on the relay's thread) when the broker manager runs again after an outage.
  TAVLThreadEnvio(common::BrokerLink& broker, BufferFiles& buffer, TunnelLogs& logs,
                  platform::Clock& clock, std::function<std::string()> string_comandos_buffer,
                  RelayOptions opcoes = {}, std::function<void()> broker_voltou = {});
  ~TAVLThreadEnvio() override;

  bool EnviarServidor(TMensagemTunel message) override;
  bool HoldReading(std::function<void()> resume) override;
  bool MayHoldReading() const override { return shared_->gate.Held(); }
  // The read gate's marks (settings changed at run time).
  void SetReadMarks(std::size_t pause_above, std::size_t resume_below);
  // Sends what is queued, then ends the thread; later messages are refused.
  void Parar();

  std::size_t TotalEnviosFila() const { return total_fila_.load(); }
  std::size_t TotalEnviosPendentes() const { return total_pendentes_.load(); }
  // Messages taken and not yet settled: queued here, or with the writer and not yet confirmed.
  std::size_t PendingMessages() const { return shared_->gate.Pending(); }
  // Of those, the ones with the writer.
  std::size_t WithWriter() const { return shared_->with_writer.load(); }
  bool ReadingHeld() const { return shared_->gate.Held(); }
  std::size_t TimesReadingHeld() const { return shared_->gate.TimesHeld(); }

 private:
  void Executar(std::stop_token stop);
  void Processar(TEnviaServidores& item, std::size_t i, std::size_t n, std::stop_token stop);
  // Waits until the writer can take one more message. False when the broker went down meanwhile
  // and the message is to go down the outage path instead.
  bool AguardarEscritor(const TEnviaServidores& item, std::stop_token stop);
  // Whether the broker manager runs; notices the start and the end of an outage.
  bool BrokerNoAr(const TEnviaServidores& item);
  // The checks of the broker after the first failure, off the relay's path.
  void AguardarBroker(std::stop_token stop);
  // A servers' topic as sent to (with the suffix), and whether it is the generic one, which
  // no server reads.
  struct Topico {
    std::shared_ptr<const std::string> nome;
    bool generico = false;
  };
  const Topico& TopicoDe(int periferico);
  common::SendOutcomeCallback Desfecho(const TEnviaServidores& item, std::size_t i, std::size_t n,
                                       const Topico& topico);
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
  bool entregue_ = false;    // relay thread only: the item's outcome now settles it
  // Relay thread only: the topics met so far, and the line being built.
  std::unordered_map<int, Topico> topicos_;
  fmt::memory_buffer linha_;

  // Outcomes come later, on the writer's thread; their lines stop once the relay is gone.
  struct Shared {
    explicit Shared(TunnelLogs* logs, const RelayOptions& options)
        : gate(logs, options.pause_reading_above, options.resume_reading_below), logs(logs) {}
    // A message handed to the writer is settled once: when the broker confirms it, when it is
    // dropped, or when the writer lets go of it without saying.
    void Settled();
    ReadGate gate;
    std::atomic<std::size_t> with_writer{0};
    std::atomic<bool> waiting_room{false};
    std::mutex room_mutex;
    std::condition_variable room;
    std::mutex mutex;
    TunnelLogs* logs;
  };
  struct Outcome;
  std::shared_ptr<Shared> shared_;

  std::mutex espera_mutex_;
  std::condition_variable_any espera_sinal_;
  std::string espera_serie_;  // serial of the message that found the broker down
  bool espera_pedida_ = false;
  std::jthread espera_;
  std::jthread thread_;
};

}  // namespace quorvel::tunnel
