/*
 * Stands in for the broker's reader and writer threads with plain objects that start no thread and
 * open no connection. Each object logs its creation, reconfiguration, stop and destruction by name
 * to one shared ThreadEvents, so a test can check the order of these steps across objects.
 * Messages given to a writer go to a separate list under the same mutex. Stopping an object only
 * sets a flag and logs; the end procedure from its parameters runs when the test calls End, on the
 * caller's thread.
 */
#pragma once
// Reader and writers that need no broker, and a factory that makes them, for tests that run a
// communication manager without one.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_threads.h"

namespace quorvel::testing {

struct SentMessage {
  std::string writer;
  std::string receiver, topic, reply_topic, function, body;
};

// What every fake saw, in one order across writers.
struct ThreadEvents {
  std::mutex mutex;
  std::vector<SentMessage> sent;
  std::vector<std::string> events;  // "created W1", "stop W1", "destroyed W1", ...
  // Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold it.
  void Event(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  // The copy is made while the lock is held, so a test can walk it while other threads go on
  // adding events.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<SentMessage> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

class FakeWriter : public common::BrokerWriter {
 public:
  FakeWriter(std::string name, std::shared_ptr<ThreadEvents> events, common::WriterParameters p = {})
      : name_(std::move(name)), events_(std::move(events)), parameters_(std::move(p)) {
    events_->Event("created " + name_);
  }
  ~FakeWriter() override { events_->Event("destroyed " + name_); }
  void Enviar(const std::string& d, const std::string& t, const std::string& r,
              const std::string& f, const std::string& m) override {
    // A sent message makes no entry in `events`, so its order against a stop or a destruction
    // cannot be read from the record. It is kept whatever `connected` and `ended` say.
    std::lock_guard lock(events_->mutex);
    events_->sent.push_back({name_, d, t, r, f, m});
  }
  bool Conectado() const override { return connected.load() && !ended.load(); }
  void ForcarTerminate() override {
    // OnEnd is not called here, so a test can look at the state between the request to stop and
    // the end of the thread.
    ended = true;
    events_->Event("stop " + name_);
  }
  void AlterarConfiguracao(const common::TConfigServidoresStomp&, common::TLogLevel n) override {
    events_->Event("configure " + name_);
    log_.SetLogLevel(n);
  }
  common::TQuorvelLogger& Log() const override { return log_; }
  // The thread's loop ended: the end procedure runs.
  void End() {
    // Leaves `ended` as it is: a writer ended without ForcarTerminate still reports itself
    // connected until the test sets the flag.
    if (parameters_.OnEnd) parameters_.OnEnd();
  }
  const common::WriterParameters& parameters() const { return parameters_; }

  std::atomic<bool> connected{true};
  std::atomic<bool> ended{false};

 private:
  std::string name_;
  // Shared ownership keeps the record alive for the "destroyed" event, even when the writer
  // outlives the test's own pointer.
  std::shared_ptr<ThreadEvents> events_;
  common::WriterParameters parameters_;
  mutable common::TQuorvelLogger log_;
};

class FakeReader : public common::BrokerReader {
 public:
  FakeReader(std::string name, std::shared_ptr<ThreadEvents> events, common::ReaderParameters p)
      : name_(std::move(name)), events_(std::move(events)), parameters_(std::move(p)) {
    events_->Event("created " + name_);
  }
  ~FakeReader() override { events_->Event("destroyed " + name_); }
  bool EstaTerminada() const override { return ended.load(); }
  void ForcarTerminate() override {
    ended = true;
    events_->Event("stop " + name_);
  }
  void AlterarConfiguracao(const common::TConfigServidoresStomp&, common::TLogLevel) override {
    events_->Event("configure " + name_);
  }
  uint32_t QtdePacotesLidos() const override { return messages_read; }
  uint32_t TempoDiferencaLeituraPacote() const override { return read_delay_ms; }
  std::shared_ptr<common::TRegistroAguardaResposta> AnswerRegistry() const override { return nullptr; }
  void End() {
    if (parameters_.OnEnd) parameters_.OnEnd();
  }
  const common::ReaderParameters& parameters() const { return parameters_; }

  std::atomic<bool> ended{false};
  // Plain integers, unlike `ended`: set them while no other thread is reading them.
  uint32_t messages_read = 0;
  uint32_t read_delay_ms = 0;

 private:
  std::string name_;
  std::shared_ptr<ThreadEvents> events_;
  common::ReaderParameters parameters_;
};

// Names its writers W1, W2, ... and its readers R1, R2, ...; keeps a raw pointer to each for the
// test (valid while the manager holds the object).
class FakeThreadFactory : public common::BrokerThreadFactory {
 public:
  explicit FakeThreadFactory(std::shared_ptr<ThreadEvents> events) : events_(std::move(events)) {}
  std::unique_ptr<common::BrokerWriter> CreateWriter(common::WriterParameters p) override {
    // Thrown before anything is made, so a failed call logs no event and uses up no number: after
    // W1 and a failure, the next writer is W2.
    if (fail) throw std::runtime_error("broker down");
    auto e = std::make_unique<FakeWriter>("W" + std::to_string(writers.size() + 1), events_,
                                            std::move(p));
    // The entry stays when the writer is destroyed, which keeps the numbering from giving out the
    // same name twice.
    writers.push_back(e.get());
    return e;
  }
  std::unique_ptr<common::BrokerReader> CreateReader(common::ReaderParameters p) override {
    if (fail) throw std::runtime_error("broker down");
    auto l = std::make_unique<FakeReader>("R" + std::to_string(readers.size() + 1), events_,
                                          std::move(p));
    readers.push_back(l.get());
    return l;
  }
  std::atomic<bool> fail{false};
  std::vector<FakeWriter*> writers;
  std::vector<FakeReader*> readers;

 private:
  std::shared_ptr<ThreadEvents> events_;
};

}  // namespace quorvel::testing
