#pragma once
// A BrokerLink that records every message handed to it; whether the manager runs, whether a
// writer exists and the reader's statistics are set by the test. As a BrokerStarter it records
// each start pass and finishes it at once, on the caller's thread, with `start_succeeds`.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/manager/broker_kit.h"
#include "common/manager/broker_link.h"

namespace quorvel::testing {

struct RecordedMessage {
  std::string receiver, topic, function, body;
};

class RecordingBroker final : public common::BrokerLink, public common::BrokerStarter {
 public:
  void EnviarMensagemServidores(const std::string& Destinatario, const std::string& Topico,
                                const std::string& Funcao, const std::string& Mensagem) override;
  bool GerenciamentoIniciado() override { return started.load(); }
  bool HasWriter() const override { return writer.load(); }
  std::optional<common::ReaderStatistics> Statistics() const override;

  bool Start(common::BrokerStartPass pass) override;
  bool Starting() const override { return false; }
  void Stop() override;

  std::vector<RecordedMessage> Messages() const;
  // The messages of one function, in the order they came.
  std::vector<RecordedMessage> MessagesOf(const std::string& function) const;
  // The next message handed over throws this text instead of being recorded.
  void FailNext(std::string what);
  void SetStatistics(std::optional<common::ReaderStatistics> statistics);

  // The connection of every start pass so far.
  std::vector<common::TConfigServidoresStomp> Starts() const;
  int Stops() const;

  std::atomic<bool> started{false};
  std::atomic<bool> writer{true};
  std::atomic<bool> start_succeeds{true};

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedMessage> messages_;
  std::optional<common::ReaderStatistics> statistics_;
  std::optional<std::string> fail_next_;
  std::vector<common::TConfigServidoresStomp> starts_;
  int stops_ = 0;
};

}  // namespace quorvel::testing
