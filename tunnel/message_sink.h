#pragma once
// The broker side of the tunnel receives every device message through this interface, in the
// order each connection read them (answers, device messages, long-body pieces, the accepted
// login and the disconnection notices).
#include <functional>

#include "tunnel/protocol/frame.h"

namespace quorvel::tunnel {

class DeviceMessageSink {
 public:
  virtual ~DeviceMessageSink() = default;
  // Queues the message for the servers; false when it cannot be queued (the connection is then
  // closed with "Erro em EnviarServidor", without disconnection notices). Taken by value: a
  // caller done with its message moves it in.
  virtual bool EnviarServidor(TMensagemTunel message) = 0;
  // Asked by a connection before it reads its next frame: true while the servers are too far
  // behind to take more, and `resume` runs (on any thread) once reading may go on.
  virtual bool HoldReading(std::function<void()> /*resume*/) { return false; }
  // False while reading is surely not held: a connection then reads on without making the
  // `resume` it would hand to HoldReading.
  virtual bool MayHoldReading() const { return true; }
};

}  // namespace quorvel::tunnel
