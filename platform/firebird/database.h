#pragma once
// One database attachment. The settings are plain values so a worker can take a copy of the
// program's main database; the attachment is made on Connect() or on first use.
// The password is never part of any text this class produces.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Firebird {
class IAttachment;
}

namespace quorvel::platform::firebird {

struct ConnectionSettings {
  std::string database_name;  // "host:path", "host/port:path" or a local path
  std::string user_name;
  std::string password;
  std::string role_name;       // empty: no role
  std::string charset = "UTF8";
  int sql_dialect = 3;
  int timeout_ms = 0;                 // transaction idle time-out workers take from this database
  int wait_for_restore_connect_ms = 0;
};

// Called on the thread that noticed the event.
struct DatabaseEvents {
  std::function<void()> on_lost_connection;
  std::function<void()> on_restored_connection;
  std::function<void()> on_restore_failed;
  std::function<void()> on_timeout;
};

class Database {
 public:
  Database() = default;
  explicit Database(ConnectionSettings settings) : settings_(std::move(settings)) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  ConnectionSettings& Settings() { return settings_; }
  const ConnectionSettings& Settings() const { return settings_; }
  DatabaseEvents& Events() { return events_; }
  const DatabaseEvents& Events() const { return events_; }

  void Connect();
  // Detaches; errors while detaching are ignored (the attachment is gone either way).
  void Disconnect();
  bool Connected() const { return attachment_ != nullptr; }
  // Connects when not connected (first use, or after a lost connection with auto-reconnect on).
  void EnsureConnected();

  bool AutoReconnect() const { return auto_reconnect_; }
  void SetAutoReconnect(bool on) { auto_reconnect_ = on; }
  bool SyncTime() const { return sync_time_; }
  void SetSyncTime(bool on) { sync_time_ = on; }

  // Free counter for the owner's use (the connection counter of the main database).
  int& Tag() { return tag_; }

  // A new, unconnected database with the same settings and event handlers.
  std::unique_ptr<Database> Clone() const;

  // Creates the database file named in the settings (dialect 3, the given default character set)
  // and leaves this object attached to it.
  void Create(const std::string& default_charset, int page_size = 8192);
  // Drops the attached database file.
  void Drop();

  // Changes whenever the attachment is replaced or dropped; prepared statements compare it.
  uint64_t Generation() const { return generation_; }
  Firebird::IAttachment* Attachment();
  // A statement or transaction call failed: a lost connection drops the attachment so that the
  // next use reconnects (when allowed) instead of failing forever.
  void NoteError(const std::exception& e);

 private:
  std::string DpbText() const;

  ConnectionSettings settings_;
  DatabaseEvents events_;
  Firebird::IAttachment* attachment_ = nullptr;
  uint64_t generation_ = 0;
  bool auto_reconnect_ = false;
  bool sync_time_ = false;
  bool lost_ = false;
  int tag_ = 0;
};

}  // namespace quorvel::platform::firebird
