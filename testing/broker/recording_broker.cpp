/*
 * Keeps messages, start passes and the stop count under one mutex and hands out copies, so a test
 * can read them while the code it tests goes on sending. The on/off flags are atomics outside that
 * mutex.
 */
#include "testing/broker/recording_broker.h"

#include <stdexcept>

namespace quorvel::testing {

void RecordingBroker::EnviarMensagemServidores(const std::string& Destinatario,
                                               const std::string& Topico,
                                               const std::string& Funcao,
                                               const std::string& Mensagem) {
  std::lock_guard lock(mutex_);
  if (fail_next_) {
    const std::string what = std::move(*fail_next_);
    // Moving the text out leaves the optional engaged, so without this reset every later message
    // would throw too. The failing message is not recorded; the one after it is.
    fail_next_.reset();
    throw std::runtime_error(what);
  }
  messages_.push_back({Destinatario, Topico, Funcao, Mensagem});
}

std::optional<common::ReaderStatistics> RecordingBroker::Statistics() const {
  std::lock_guard lock(mutex_);
  return statistics_;
}

std::vector<RecordedMessage> RecordingBroker::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<RecordedMessage> RecordingBroker::MessagesOf(const std::string& function) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedMessage> found;
  for (const auto& m : messages_)
    if (m.function == function) found.push_back(m);
  return found;
}

void RecordingBroker::FailNext(std::string what) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(what);
}

void RecordingBroker::SetStatistics(std::optional<common::ReaderStatistics> statistics) {
  std::lock_guard lock(mutex_);
  statistics_ = statistics;
}

bool RecordingBroker::Start(common::BrokerStartPass pass) {
  {
    // The lock ends with this block, before the callbacks run, so they can call Starts or Messages
    // without a deadlock.
    std::lock_guard lock(mutex_);
    starts_.push_back(pass.connection);
  }
  // Set before the callbacks, so they already see the new state. A failed start is told through
  // `done`; the return value is true either way.
  started = start_succeeds.load();
  if (pass.report) pass.report(common::StartReportLine(started));
  if (pass.done) pass.done(started);
  return true;
}

void RecordingBroker::Stop() {
  started = false;
  std::lock_guard lock(mutex_);
  ++stops_;
}

std::vector<common::TConfigServidoresStomp> RecordingBroker::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

int RecordingBroker::Stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

}  // namespace quorvel::testing
