#include "platform/firebird/client_api.h"

#include <ibase.h>

#include <vector>

namespace quorvel::platform::firebird::detail {

Firebird::IMaster* Master() {
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  return master;
}

Firebird::IUtil* Util() {
  static Firebird::IUtil* util = Master()->getUtilInterface();
  return util;
}

namespace {

// On SIGTERM or SIGINT the client library would end every attachment by itself, while the
// program's ordered stop still stores what is queued and then closes its connections in its own
// steps: a shutdown that a signal asks for is refused. Other shutdowns (the process ending) go on.
int RefuseSignalShutdown(const int reason, const int mask, void*) {
  return (mask & fb_shut_confirmation) != 0 && reason == fb_shutrsn_signal ? 1 : 0;
}

}  // namespace

Firebird::IProvider* Provider() {
  // Kept for the life of the process: the dispatcher is shared by every attachment. Every
  // attachment is made through it, so the refusal is in place before the first one.
  static Firebird::IProvider* provider = [] {
    ISC_STATUS_ARRAY status{};
    fb_shutdown_callback(status, RefuseSignalShutdown, fb_shut_confirmation, nullptr);
    return Master()->getDispatcher();
  }();
  return provider;
}

DatabaseError ErrorFromStatus(const Firebird::IStatus* status) {
  const intptr_t* v = status->getErrors();
  std::vector<intptr_t> codes;
  for (const intptr_t* p = v; p && *p != isc_arg_end;) {
    const intptr_t kind = *p++;
    if (kind == isc_arg_gds) {
      codes.push_back(*p++);
    } else if (kind == isc_arg_cstring) {
      p += 2;
    } else {
      ++p;
    }
  }
  char text[1024] = {};
  Util()->formatStatus(text, sizeof text, const_cast<Firebird::IStatus*>(status));
  const int sql_code = static_cast<int>(isc_sqlcode(v));
  char state[6] = {};
  fb_sqlstate(state, v);
  return DatabaseError(text, std::move(codes), sql_code, state);
}

Status::Status() : raw_(Master()->getStatus()), wrapper_(raw_) {}

Status::~Status() { raw_->dispose(); }

}  // namespace quorvel::platform::firebird::detail

#if defined(__SANITIZE_ADDRESS__)
// The client library keeps process-wide caches (SRP numbers, iconv converters) it never frees.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libtommath.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
// Lock order inside the client library and its embedded engine is theirs to keep.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libfbclient.so\ndeadlock:libEngine12.so\n";
}
#endif
