/*
 * Serves both ends of an event from the sink's declaration. The writer checks the values against
 * the declared parameters, fills the message, copies it into a byte stream and stores that in the
 * repository. The invoker reads the values back in declared order and passes them to the
 * receiver's handler. Both look the event up in the table of one contract variant, which fixes the
 * number and order of the values.
 */
#include "contracts/runtime/event_sinks.h"

#include <stdexcept>

#include <fmt/format.h>

#include "contracts/runtime/errors.h"

namespace quorvel::contracts {
namespace {

// Matches the exact spelling, case included, and throws rather than answering null, so callers use
// the reference unchecked.
const OperationDecl& FindEvent(const EventSinkDecl& sink, std::string_view name, ContractVariant variant) {
  for (const OperationDecl& e : sink.Events(variant))
    if (name == e.name) return e;
  throw std::invalid_argument(fmt::format("{} declares no event {}", sink.interface_name, name));
}

}  // namespace

EventWriter::EventWriter(const EventSinkDecl& sink, std::string library, IROEventMessage& message,
                         IROEventRepository& repository, ContractVariant variant)
    : sink_(sink), library_(std::move(library)), message_(message), repository_(repository), variant_(variant) {}

void EventWriter::Write(std::string_view event_name, const std::string& source_session_id,
                        std::span<const ParamValue> values) {
  const OperationDecl& event = FindEvent(sink_, event_name, variant_);
  if (values.size() != event.params.size())
    throw std::invalid_argument(fmt::format("{}: {} values for {} parameters", event.name, values.size(),
                                            event.params.size()));
  // Every value is checked before the message is initialised, so a rejected call leaves the
  // message untouched and stores nothing.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!ValueFits(event.params[i], values[i]))
      throw std::invalid_argument(fmt::format("{}: no fitting value for {}", event.name, event.params[i].name));
  ByteStream stream;
  message_.InitializeEventMessage(nullptr, library_, sink_.interface_name, event.name);
  // Attributes are 0 even for a DateTime, unlike in ServiceProxy::Call; InvokeEvent reads with 0
  // as well, so both ends agree.
  for (std::size_t i = 0; i < values.size(); ++i) message_.Write(event.params[i].name, event.params[i], values[i], 0);
  message_.Finalize();
  message_.WriteToStream(stream);
  std::string sessions;
  // Two ids "A" and "B" become "A,B"; an empty list gives an empty string.
  for (const std::string& id : session_list) sessions += (sessions.empty() ? "" : ",") + id;
  repository_.StoreEventData(source_session_id, stream, exclude_sender, exclude_session_list, sessions);
}

void InvokeEvent(const EventSinkDecl& sink, std::string_view event_name, IROMessage& message,
                 IEventReceiver& receiver, ContractVariant variant) {
  const OperationDecl& event = FindEvent(sink, event_name, variant);
  // Objects read are owned here and freed when this returns or raises.
  std::vector<ParamValue> values(event.params.size());
  for (std::size_t i = 0; i < event.params.size(); ++i)
    message.Read(event.params[i].name, event.params[i], values[i], 0);
  IEventSinkHandler* handler = receiver.QueryInterface(sink.guid);
  if (!handler) throw EInvalidCast(fmt::format("the receiver does not implement {}", sink.interface_name));
  handler->HandleEvent(event, values);
}

}  // namespace quorvel::contracts
