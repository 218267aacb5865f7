/*
 * Runs one Firebird transaction at a time on a database and can end it after a period without use.
 * Start builds the parameter block from the stored names and keeps the server's handle with the
 * database generation it belongs to; a handle from another generation counts as no transaction.
 * Statements reach the handle through Use, which also renews the idle time. A watcher thread,
 * launched by Start when a time-out is set, calls EndIfIdle, and one mutex guards the handle and
 * the idle time between it and the callers.
 */
#include "platform/firebird/transaction.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <map>

#include "platform/firebird/client_api.h"
#include "platform/firebird/database.h"
#include "platform/firebird/error.h"

namespace quorvel::platform::firebird {
namespace {

unsigned char TpbTag(const std::string& name) {
  static const std::map<std::string, unsigned char> tags = {
      {"write", isc_tpb_write},
      {"read", isc_tpb_read},
      {"nowait", isc_tpb_nowait},
      {"wait", isc_tpb_wait},
      {"rec_version", isc_tpb_rec_version},
      {"no_rec_version", isc_tpb_no_rec_version},
      {"read_committed", isc_tpb_read_committed},
      {"concurrency", isc_tpb_concurrency},
      {"consistency", isc_tpb_consistency},
  };
  auto it = tags.find(name);
  if (it == tags.end()) throw DatabaseError("unknown transaction parameter \"" + name + "\"");
  return it->second;
}

}  // namespace

Transaction::Transaction(Clock& clock) : clock_(clock) {}

Transaction::~Transaction() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the watcher cannot check the flag, miss the wake-up and then go to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    // The join comes before the lock below: the watcher needs the mutex to leave its loop, and
    // holding it here would block both threads.
    watcher_.join();
  }
  // The database may already be gone: roll back without touching it.
  std::lock_guard lock(mutex_);
  if (handle_) {
    detail::Status st;
    handle_->rollback(st());
    if (st.Failed()) handle_->release();
    handle_ = nullptr;
  }
}

void Transaction::AddDatabase(Database& db) {
  // The first database added is the one used; later calls change nothing.
  if (!database_) database_ = &db;
}

// Only Start launches the watcher, so a first time-out set on a running transaction is watched
// from the next Start on.
void Transaction::SetTimeout(Milliseconds timeout, TimeoutAction action) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
  action_ = action;
}

bool Transaction::DropIfStaleLocked() {
  if (!handle_ || !database_ || database_->Generation() == generation_) return false;
  // The attachment behind this handle is gone, so there is nothing to roll back and only the
  // client object is released.
  handle_->release();
  handle_ = nullptr;
  return true;
}

bool Transaction::InTransaction() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr && (!database_ || database_->Generation() == generation_);
}

void Transaction::Start() {
  if (!database_) throw DatabaseError("transaction \"" + name_ + "\" has no database");
  std::unique_lock lock(mutex_);
  DropIfStaleLocked();
  if (handle_) throw DatabaseError("transaction \"" + name_ + "\" is already active");
  detail::Status st;
  detail::Handle<Firebird::IXpbBuilder> tpb(
      detail::Util()->getXpbBuilder(st(), Firebird::IXpbBuilder::TPB, nullptr, 0));
  st.Check();
  for (const auto& p : params_) {
    tpb->insertTag(st(), TpbTag(p));
    st.Check();
  }
  Firebird::IAttachment* att = database_->Attachment();
  Firebird::ITransaction* tra =
      att->startTransaction(st(), tpb->getBufferLength(st()), tpb->getBuffer(st()));
  if (st.Failed()) {
    auto error = st.Error();
    database_->NoteError(error);
    throw error;
  }
  handle_ = tra;
  generation_ = database_->Generation();
  last_use_ = clock_.SteadyNow();
  // StartWatcherIfNeeded takes the mutex itself, so it is given up first.
  lock.unlock();
  // A running watcher is not woken: it reads the idle time again when its wait runs out, and a
  // wake-up here would make it queue for the lock each statement holds through its round trip.
  StartWatcherIfNeeded();
}

// The caller holds the mutex and has checked that handle_ is set. A failed commit on a live
// connection keeps the handle, so the caller can still roll back; after a failed rollback or a
// lost connection it is dropped.
void Transaction::EndLocked(bool commit) {
  detail::Status st;
  if (commit)
    handle_->commit(st());
  else
    handle_->rollback(st());
  if (st.Failed()) {
    auto error = st.Error();
    if (error.Kind() == ErrorKind::LostConnection || commit == false) {
      // The server has ended (or will end) it: nothing more can be done with this handle.
      handle_->release();
      handle_ = nullptr;
      if (database_) database_->NoteError(error);
    }
    throw error;
  }
  handle_ = nullptr;  // a successful commit or rollback releases the interface
}

void Transaction::Commit() {
  std::lock_guard lock(mutex_);
  DropIfStaleLocked();
  if (!handle_) throw DatabaseError("transaction \"" + name_ + "\" is not active");
  EndLocked(true);
}

void Transaction::Rollback() {
  std::lock_guard lock(mutex_);
  DropIfStaleLocked();
  if (!handle_) throw DatabaseError("transaction \"" + name_ + "\" is not active");
  try {
    EndLocked(false);
  } catch (const DatabaseError& e) {
    // The server ends the transaction of a lost connection by itself: the rollback has happened.
    // Rollbacks run in destructors and error paths, where a throw would end the program.
    if (e.Kind() != ErrorKind::LostConnection) throw;
  }
}

void Transaction::CommitRetaining() {
  std::lock_guard lock(mutex_);
  DropIfStaleLocked();
  if (!handle_) throw DatabaseError("transaction \"" + name_ + "\" is not active");
  detail::Status st;
  handle_->commitRetaining(st());
  st.Check();
  // The transaction goes on under the same handle, and the commit counts as use, so the idle time
  // starts again.
  last_use_ = clock_.SteadyNow();
}

bool Transaction::EndIfIdle() {
  std::unique_lock lock(mutex_);
  if (!handle_ || timeout_.count() <= 0) return false;
  if (clock_.SteadyNow() - last_use_ < timeout_) return false;
  try {
    EndLocked(action_ == TimeoutAction::Commit);
  } catch (...) {
    if (handle_) {  // a failed commit: roll back instead
      try {
        EndLocked(false);
      } catch (...) {
      }
    }
  }
  // The handler runs without the mutex, so it may call back into this transaction.
  lock.unlock();
  if (database_ && database_->Events().on_timeout) database_->Events().on_timeout();
  return true;
}

void Transaction::StartWatcherIfNeeded() {
  std::lock_guard lock(mutex_);
  if (timeout_.count() <= 0 || watcher_.joinable()) return;
  watcher_ = std::jthread([this](std::stop_token stop) { WatchLoop(stop); });
}

void Transaction::WatchLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    Milliseconds wait = timeout_;
    if (handle_) {
      const auto idle = std::chrono::duration_cast<Milliseconds>(clock_.SteadyNow() - last_use_);
      // With a time-out of 1000 ms and 900 ms idle the wait is 100 ms; once the limit is reached
      // it is 0 and the wait is skipped.
      wait = idle >= timeout_ ? Milliseconds(0) : timeout_ - idle;
    }
    const SteadyTime seen = last_use_;
    const bool had_handle = handle_ != nullptr;
    if (wait.count() > 0)
      clock_.WaitFor(wake_, lock, wait, [&] {
        return stopping_ || (handle_ != nullptr) != had_handle || last_use_ != seen;
      });
    if (stopping_) return;
    lock.unlock();
    try {
      // A wait that ran out proves nothing, as a statement may have run meanwhile: EndIfIdle takes
      // the lock and measures the idle time again.
      EndIfIdle();
    } catch (...) {
    }
  }
}

// The lock lasts as long as the Use object, so neither the watcher nor another thread can end the
// transaction while a statement works with its handle.
Transaction::Use::Use(Transaction& t) : lock_(t.mutex_) {
  t.DropIfStaleLocked();
  handle_ = t.handle_;
  if (!handle_) throw DatabaseError("transaction \"" + t.name_ + "\" is not active");
  t.last_use_ = t.clock_.SteadyNow();
}

}  // namespace quorvel::platform::firebird
