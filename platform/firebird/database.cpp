/*
 * Owns one client-library attachment and tracks whether it is usable. Connect and Create build a
 * parameter block from the settings and store the attachment only after the status check passes;
 * other code obtains it through Attachment, which connects on demand. Each time the attachment is
 * set or cleared, generation_ is incremented, which makes statements prepared on the earlier one
 * stale. NoteError drops a broken attachment and sets lost_, and that flag decides whether a later
 * EnsureConnected may reconnect and which events fire.
 */
#include "platform/firebird/database.h"

#include <ibase.h>

#include <mutex>

#include "platform/firebird/client_api.h"
#include "platform/firebird/error.h"

namespace quorvel::platform::firebird {
namespace {

using detail::Status;

detail::Handle<Firebird::IXpbBuilder> BuildDpb(Status& st, const ConnectionSettings& s) {
  detail::Handle<Firebird::IXpbBuilder> dpb(
      detail::Util()->getXpbBuilder(st(), Firebird::IXpbBuilder::DPB, nullptr, 0));
  st.Check();
  auto add = [&](unsigned char tag, const std::string& value) {
    // An empty setting is left out of the block altogether instead of being sent as an empty
    // string.
    if (value.empty()) return;
    dpb->insertString(st(), tag, value.c_str());
    st.Check();
  };
  add(isc_dpb_user_name, s.user_name);
  add(isc_dpb_password, s.password);
  add(isc_dpb_sql_role_name, s.role_name);
  add(isc_dpb_lc_ctype, s.charset);
  dpb->insertInt(st(), isc_dpb_sql_dialect, s.sql_dialect);
  st.Check();
  return dpb;
}

}  // namespace

Database::~Database() { Disconnect(); }

void Database::Connect() {
  if (attachment_) return;
  Status st;
  auto dpb = BuildDpb(st, settings_);
  // The client library reads the operating-system user with getpwuid, which is not reentrant:
  // threads attach one at a time.
  static std::mutex attaching;
  Firebird::IAttachment* att = nullptr;
  {
    std::lock_guard lock(attaching);
    att = detail::Provider()->attachDatabase(st(), settings_.database_name.c_str(),
                                             dpb->getBufferLength(st()), dpb->getBuffer(st()));
  }
  st.Check();
  attachment_ = att;
  ++generation_;
  // lost_ is set only by NoteError, so a first connect or one after Disconnect raises no restored
  // event. It is cleared before the handler runs.
  if (lost_) {
    lost_ = false;
    if (events_.on_restored_connection) events_.on_restored_connection();
  }
}

void Database::Disconnect() {
  if (!attachment_) return;
  Status st;
  attachment_->detach(st());
  if (st.Failed()) attachment_->release();  // a failed detach keeps the interface alive
  attachment_ = nullptr;
  ++generation_;
}

void Database::EnsureConnected() {
  if (attachment_) return;
  if (lost_ && !auto_reconnect_) throw DatabaseError("connection to the database was lost");
  try {
    Connect();
  } catch (...) {
    // A failed first connect just throws; the event is for failed attempts after a loss.
    if (lost_ && events_.on_restore_failed) events_.on_restore_failed();
    throw;
  }
}

Firebird::IAttachment* Database::Attachment() {
  EnsureConnected();
  return attachment_;
}

void Database::NoteError(const std::exception& e) {
  // With no attachment there is nothing to drop, so a failed reconnect passed here is not
  // announced as a second loss.
  if (ClassifyError(e) != ErrorKind::LostConnection || !attachment_) return;
  attachment_->release();
  attachment_ = nullptr;
  ++generation_;
  lost_ = true;
  if (events_.on_lost_connection) events_.on_lost_connection();
}

// The connection counter, generation and lost state are not copied; the clone starts with its own.
std::unique_ptr<Database> Database::Clone() const {
  auto copy = std::make_unique<Database>(settings_);
  copy->events_ = events_;
  copy->auto_reconnect_ = auto_reconnect_;
  copy->sync_time_ = sync_time_;
  return copy;
}

void Database::Create(const std::string& default_charset, int page_size) {
  if (attachment_) throw DatabaseError("database is already attached");
  Status st;
  auto dpb = BuildDpb(st, settings_);
  dpb->insertInt(st(), isc_dpb_page_size, page_size);
  st.Check();
  dpb->insertString(st(), isc_dpb_set_db_charset, default_charset.c_str());
  st.Check();
  Firebird::IAttachment* att = detail::Provider()->createDatabase(
      st(), settings_.database_name.c_str(), dpb->getBufferLength(st()), dpb->getBuffer(st()));
  st.Check();
  attachment_ = att;
  ++generation_;
}

void Database::Drop() {
  EnsureConnected();
  Status st;
  attachment_->dropDatabase(st());
  st.Check();  // on failure the attachment stays as it was
  attachment_ = nullptr;
  ++generation_;
}

}  // namespace quorvel::platform::firebird
