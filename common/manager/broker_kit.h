#pragma once
// The broker pieces every program has, made in one place: the program's communication manager
// (with the login and bounds of its [ActiveMQ] settings), the reader and writer loggers under
// "<logs>/ActiveMQ/Leitor/" and "<logs>/ActiveMQ/Escritor/", and the start pass that starts the
// manager off the caller's thread and reports "Gerenciamento ActiveMQ Ok" or "... Falhou".
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/broker/broker_options.h"
#include "common/broker/processar_solicitacoes.h"
#include "common/broker/stomp_envelope.h"
#include "common/log/log_level.h"
#include "common/manager/communication_manager.h"
#include "platform/clock/clock.h"

namespace quorvel::common {

class TQuorvelLogger;

struct BrokerStartPass {
  ClasseProcessarSolicitacoes processing;  // none: no reader
  TConfigServidoresStomp connection;
  // Gets the critical line of a failed start, naming `failure_place`.
  TQuorvelLogger* failure_log = nullptr;
  std::string failure_place = "IniciarGerenciamentoComunicacao";
  bool failure_on_screen = true;
  // Gets the outcome line once the start is over.
  std::function<void(const std::string&)> report;
  // The program's own outcome line; none: StartReportLine.
  std::function<std::string(bool started)> report_text;
  // Called after the report, with whether the manager runs.
  std::function<void(bool started)> done;
};

// What a program's start-up timer and shutdown need: the kit implements it, tests use
// testing::RecordingBroker.
class BrokerStarter {
 public:
  virtual ~BrokerStarter() = default;
  // Starts the manager off the caller's thread (the start may wait out the restart hold-off);
  // false, and nothing done, while a start runs.
  virtual bool Start(BrokerStartPass pass) = 0;
  virtual bool Starting() const = 0;
  // Abandons a start that waits out the hold-off and asks every broker thread to end.
  virtual void Stop() = 0;
};

class BrokerKit final : public BrokerStarter {
 public:
  // `logs_folder` is the program's log folder ("Logs").
  BrokerKit(platform::Clock& clock, const BrokerOptions& options,
            const std::filesystem::path& logs_folder, TLogLevel level);
  // With broker threads made by `factory` (tests).
  BrokerKit(platform::Clock& clock, std::unique_ptr<BrokerThreadFactory> factory,
            const BrokerOptions& options, const std::filesystem::path& logs_folder,
            TLogLevel level);
  // Stops, clears the reply topic (the program is ending) and joins every broker thread.
  ~BrokerKit() override;
  BrokerKit(const BrokerKit&) = delete;
  BrokerKit& operator=(const BrokerKit&) = delete;

  CommunicationManager& Manager() { return *manager_; }
  TQuorvelLogger& ReaderLog() { return *reader_log_; }
  TQuorvelLogger& WriterLog() { return *writer_log_; }
  void SetLogLevel(TLogLevel level);

  bool Start(BrokerStartPass pass) override;
  bool Starting() const override { return manager_->StartInProgress(); }
  void Stop() override;

 private:
  std::shared_ptr<TQuorvelLogger> reader_log_;
  std::shared_ptr<TQuorvelLogger> writer_log_;
  std::unique_ptr<CommunicationManager> manager_;
};

// A broker thread's logger: prefix "log_", 15 days, multi-thread, in `folder`.
std::shared_ptr<TQuorvelLogger> BrokerLogger(platform::Clock& clock,
                                             const std::filesystem::path& folder,
                                             TLogLevel level);

// "Gerenciamento ActiveMQ Ok" or "Gerenciamento ActiveMQ Falhou".
std::string StartReportLine(bool started);

}  // namespace quorvel::common
