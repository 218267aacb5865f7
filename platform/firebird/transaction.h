#pragma once
// A transaction on one database with explicit parameters ("write", "nowait", "rec_version",
// "read_committed", ...) and an optional idle time-out: when the transaction has been active and
// unused for longer than the time-out, a watcher thread ends it with the chosen action.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"

namespace Firebird {
class ITransaction;
}

namespace quorvel::platform::firebird {

class Database;

enum class TimeoutAction { Rollback, Commit };

class Transaction {
 public:
  explicit Transaction(Clock& clock = RealClock());
  // Rolls back an active transaction (errors ignored) and stops the watcher.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // Parameters by name: write read nowait wait rec_version no_rec_version read_committed
  // concurrency consistency. Unknown names make Start() fail.
  void AddParam(const std::string& name) { params_.push_back(name); }
  const std::vector<std::string>& Params() const { return params_; }

  void AddDatabase(Database& db);
  Database* DefaultDatabase() const { return database_; }
  void SetDefaultDatabase(Database* db) { database_ = db; }

  void SetTimeout(Milliseconds timeout, TimeoutAction action = TimeoutAction::Rollback);
  Milliseconds Timeout() const { return timeout_; }
  TimeoutAction ActionOnTimeout() const { return action_; }

  // A transaction whose connection was lost is no longer active, and can be started again
  // (on the new connection).
  void Start();
  void Commit();
  void Rollback();
  void CommitRetaining();
  bool InTransaction() const;

  // Ends the transaction with the time-out action when it has been idle for the time-out.
  // The watcher calls it; returns true when it ended the transaction.
  bool EndIfIdle();

  // Held by a statement for the length of one call: the watcher cannot end the transaction
  // meanwhile, and the call counts as activity. Throws when the transaction is not active.
  class Use {
   public:
    explicit Use(Transaction& t);
    Firebird::ITransaction* Handle() const { return handle_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Firebird::ITransaction* handle_;
  };

 private:
  void EndLocked(bool commit);
  // The attachment the transaction was started on has gone (lost connection): forget the handle.
  bool DropIfStaleLocked();
  void WatchLoop(std::stop_token stop);
  void StartWatcherIfNeeded();

  Clock& clock_;
  std::string name_;
  std::vector<std::string> params_;
  Database* database_ = nullptr;
  Milliseconds timeout_{0};
  TimeoutAction action_ = TimeoutAction::Rollback;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Firebird::ITransaction* handle_ = nullptr;
  uint64_t generation_ = 0;  // of the database's attachment when started
  SteadyTime last_use_{};
  bool stopping_ = false;
  std::jthread watcher_;
};

}  // namespace quorvel::platform::firebird
