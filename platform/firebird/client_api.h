#pragma once
// Internal to the layer: the client library's master interface, a reusable status object that
// turns a reported error into DatabaseError, and owning handles for the OO API objects.
#include <firebird/Interface.h>

#include <memory>
#include <string>

#include "platform/firebird/error.h"

namespace quorvel::platform::firebird::detail {

Firebird::IMaster* Master();
Firebird::IUtil* Util();
Firebird::IProvider* Provider();

DatabaseError ErrorFromStatus(const Firebird::IStatus* status);

class Status {
 public:
  Status();
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Cleared status to pass to the next call.
  Firebird::CheckStatusWrapper* operator()() {
    wrapper_.init();
    return &wrapper_;
  }
  bool Failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
  DatabaseError Error() const { return ErrorFromStatus(&wrapper_); }
  void Check() {
    if (Failed()) throw ErrorFromStatus(&wrapper_);
  }

 private:
  Firebird::IStatus* raw_;
  Firebird::CheckStatusWrapper wrapper_;
};

// Owning handles: release() the interface when the handle goes (no server round trip).
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    if (!p) return;
    if constexpr (requires { p->release(); })
      p->release();
    else
      p->dispose();
  }
};
template <class T>
using Handle = std::unique_ptr<T, Releaser>;

}  // namespace quorvel::platform::firebird::detail
