#pragma once
// Writing and receiving the events of a declared event sink. A writer turns a call into an event
// message and hands it to the server's event repository; an invoker reads a received event
// message and calls the receiver's sink. Both walk the sink's event table (EventSinkDecl), so
// every declared event is served without code of its own. Nothing in the system writes or
// receives these events; the sinks are declared and registered with their contract.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/remote_call.h"

namespace quorvel::contracts {

// A message that can also be initialised as an event and written into a stream.
class IROEventMessage : public IROMessage {
 public:
  virtual void InitializeEventMessage(IROTransportChannel* channel, std::string_view library,
                                      std::string_view sink_name, std::string_view event_name) = 0;
  virtual void WriteToStream(ByteStream& stream) = 0;
};

class IROEventRepository {
 public:
  virtual ~IROEventRepository() = default;
  virtual void StoreEventData(const std::string& source_session_id, const ByteStream& data, bool exclude_sender,
                              bool exclude_session_list, const std::string& session_ids) = 0;
};

// The writer of one sink: its settings and one call per event.
class EventWriter {
 public:
  EventWriter(const EventSinkDecl& sink, std::string library, IROEventMessage& message,
              IROEventRepository& repository, ContractVariant variant = ActiveVariant());

  bool exclude_sender = true;
  bool exclude_session_list = false;
  std::vector<std::string> session_list;

  // Writes event `event_name` from session `source_session_id` (a GUID text, not written into
  // the message) with the event's values in declared order.
  void Write(std::string_view event_name, const std::string& source_session_id, std::span<const ParamValue> values);

 private:
  const EventSinkDecl& sink_;
  std::string library_;
  IROEventMessage& message_;
  IROEventRepository& repository_;
  ContractVariant variant_;
};

// What a receiver implements for one sink.
class IEventSinkHandler {
 public:
  virtual ~IEventSinkHandler() = default;
  virtual void HandleEvent(const OperationDecl& event, std::span<ParamValue> values) = 0;
};

// A receiver of events: answers its handler for a sink identifier, or none when it does not
// implement that sink.
class IEventReceiver {
 public:
  virtual ~IEventReceiver() = default;
  virtual IEventSinkHandler* QueryInterface(std::string_view sink_guid) = 0;
};

// Reads event `event_name` of `sink` from `message` and calls the receiver's sink. The records and
// arrays read are freed afterwards, also when the cast or the handler fails; a receiver without
// the sink's interface raises EInvalidCast.
void InvokeEvent(const EventSinkDecl& sink, std::string_view event_name, IROMessage& message,
                 IEventReceiver& receiver, ContractVariant variant = ActiveVariant());

}  // namespace quorvel::contracts
