// The event sinks of the database-server contract: what a writer puts into the event message and
// hands to the repository, and a round trip of every declared event through a receiver's sink.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contracts/runtime/errors.h"
#include "contracts/runtime/event_sinks.h"
#include "contracts/runtime/registration.h"

namespace quorvel::contracts {
namespace {

// Keeps what is written (objects copied) and gives it back to reads; records each step.
class MemoryEventMessage : public IROEventMessage {
 public:
  // Tests compare this list entry for entry, so both the wording and the order of the calls are
  // checked.
  std::vector<std::string> journal;
  // Keyed by parameter name and not emptied between events, so an object or string written later
  // under the same name replaces the earlier one.
  std::map<std::string, ParamValue> values;

  // A channel that is not null adds the word "channel" to the entry. The expected journal of the
  // writer test has no such word, which pins that the writer passes a null channel.
  void InitializeEventMessage(IROTransportChannel* channel, std::string_view library, std::string_view sink,
                              std::string_view event) override {
    journal.push_back(std::string("Event ") + (channel ? "channel " : "") + std::string(library) + " " +
                      std::string(sink) + " " + std::string(event));
  }
  void SetAttributes(IROTransportChannel*, std::span<const std::string>, std::span<const std::string>) override {
    journal.push_back("SetAttributes");
  }
  void InitializeRequestMessage(IROTransportChannel*, std::string_view, std::string_view, std::string_view) override {
    journal.push_back("Request");
  }
  void Write(std::string_view name, const ParamDecl& type, const ParamValue& value,
             TParamAttributes attributes) override {
    journal.push_back("Write " + std::string(name) + " " + type.type_name + (attributes ? " [attributes]" : ""));
    // The entry is created even for a value of another kind, so a later Read finds the name and
    // does not throw.
    ParamValue& kept = values[std::string(name)];
    if (const auto* object = std::get_if<const ComplexBase*>(&value)) {
      // The incoming value only points at the caller's object. The clone gives the message its own
      // object, valid after the caller's is gone; a null pointer is kept as null.
      kept = *object ? (*object)->Clone() : nullptr;
    } else if (std::holds_alternative<std::string>(value)) {
      kept = std::get<std::string>(value);
    }
  }
  void Finalize() override { journal.push_back("Finalize"); }
  void WriteToStream(ByteStream& stream) override {
    journal.push_back("WriteToStream");
    // A fixed stream of two bytes, which is why the stored entries show a size of 2.
    stream.assign({'E', 'V'});
  }
  void Read(std::string_view name, const ParamDecl&, ParamValue& value, TParamAttributes) override {
    journal.push_back("Read " + std::string(name));
    // at() throws std::out_of_range for a name that was never written, so reading under a wrong
    // parameter name cannot pass unnoticed.
    ParamValue& kept = values.at(std::string(name));
    // Hands out a fresh clone, so the reader owns its object and the message can be read again.
    // Other kinds leave the caller's value as it came in.
    if (auto* object = std::get_if<std::unique_ptr<ComplexBase>>(&kept)) value = (*object)->Clone();
    else if (auto* text = std::get_if<std::string>(&kept)) value = *text;
  }
  void UnsetAttributes(IROTransportChannel*) override { journal.push_back("UnsetAttributes"); }
  void FreeStream() override { journal.push_back("FreeStream"); }
};

class RecordingRepository : public IROEventRepository {
 public:
  std::vector<std::string> stored;
  void StoreEventData(const std::string& source, const ByteStream& data, bool exclude_sender,
                      bool exclude_session_list, const std::string& session_ids) override {
    // The two flags become adjacent digits: two bytes, only the second flag set and sessions {A}
    // and {B} give "{SENDER} 2 01 {A},{B}".
    stored.push_back(source + " " + std::to_string(data.size()) + " " + (exclude_sender ? "1" : "0") +
                     (exclude_session_list ? "1" : "0") + " " + session_ids);
  }
};

// Plays both the receiver and the sink it hands out, so one object shows whether the lookup by
// GUID succeeded and what arrived.
class Receiver : public IEventReceiver, public IEventSinkHandler {
 public:
  explicit Receiver(std::string guid) : guid_(std::move(guid)) {}
  std::vector<std::string> received;
  IEventSinkHandler* QueryInterface(std::string_view guid) override { return guid == guid_ ? this : nullptr; }
  void HandleEvent(const OperationDecl& event, std::span<ParamValue> values) override {
    std::string line = event.name;
    // Objects add their class name and strings their quoted text. Other kinds add nothing, so a
    // string list leaves no trace in the line.
    for (const ParamValue& v : values) {
      if (const auto* object = std::get_if<std::unique_ptr<ComplexBase>>(&v)) line += " " + (*object)->ClassName();
      if (const auto* text = std::get_if<std::string>(&v)) line += " \"" + *text + "\"";
    }
    received.push_back(line);
  }

 private:
  std::string guid_;
};

const EventSinkDecl& Sink(int index) { return FindUnit("ServidorDataBase_Intf")->event_sinks[index]; }

TEST(EventSinks, AWriterFillsAnEventMessageAndHandsItToTheRepository) {
  MemoryEventMessage message;
  RecordingRepository repository;
  EventWriter writer(Sink(0), "ServidorDataBase", message, repository, ContractVariant::Current);
  // The two flags get different values so that swapping them would show as 10 instead of 01.
  writer.exclude_sender = false;
  writer.exclude_session_list = true;
  writer.session_list = {"{A}", "{B}"};
  // Taking the class from the declaration of AoAlterarStatusAlarme, the second event, keeps the
  // object in step with the type the writer expects.
  const ClassInfo* list = Sink(0).Events(ContractVariant::Current)[1].params[0].cls;
  ASSERT_NE(list, nullptr);
  auto alarms = list->create();
  std::vector<ParamValue> values;
  // The cast selects the borrowed-pointer form of ParamValue. The alarms variable keeps ownership
  // and must outlive the Write call.
  values.emplace_back(static_cast<const ComplexBase*>(alarms.get()));
  writer.Write("AoAlterarStatusAlarme", "{SENDER}", values);
  // An event without parameters goes straight from initialising to Finalize, with no Write
  // between.
  writer.Write("AoAlterarDadosOperacao", "{SENDER}", {});
  EXPECT_EQ(message.journal,
            (std::vector<std::string>{"Event ServidorDataBase EventosRastreamento AoAlterarStatusAlarme",
                                      "Write ListaAlarmes ListaAlarmesNovos", "Finalize", "WriteToStream",
                                      "Event ServidorDataBase EventosRastreamento AoAlterarDadosOperacao", "Finalize",
                                      "WriteToStream"}));
  EXPECT_EQ(repository.stored, (std::vector<std::string>{"{SENDER} 2 01 {A},{B}", "{SENDER} 2 01 {A},{B}"}));

  // An integer in place of an object and an unknown event name are both refused. The count, still
  // two afterwards, shows that neither attempt reached the repository.
  std::vector<ParamValue> wrong;
  wrong.emplace_back(std::int32_t{1});
  EXPECT_THROW(writer.Write("AoAlterarStatusAlarme", "{SENDER}", wrong), std::invalid_argument);
  EXPECT_THROW(writer.Write("AoNaoExiste", "{SENDER}", {}), std::invalid_argument);
  EXPECT_EQ(repository.stored.size(), 2u);
}

// Every event of both sinks, in both builds: written, received, handed to the sink.
TEST(EventSinks, EveryEventTravelsFromWriterToTheReceiversSink) {
  for (const ContractVariant v : {ContractVariant::Current, ContractVariant::Legacy}) {
    for (int s = 0; s < 2; ++s) {
      const EventSinkDecl& sink = Sink(s);
      for (const OperationDecl& event : sink.Events(v)) {
        SCOPED_TRACE(event.name);
        MemoryEventMessage message;
        RecordingRepository repository;
        EventWriter writer(sink, "ServidorDataBase", message, repository, v);
        // The values hold only raw pointers, so this list keeps the created objects alive until
        // the event has been written.
        std::vector<std::unique_ptr<ComplexBase>> owned;
        std::vector<ParamValue> values;
        // Built up in the same format as Receiver::HandleEvent, one piece per parameter in
        // declared order.
        std::string expected = event.name;
        for (const ParamDecl& p : event.params) {
          if (p.type == ParamType::String) {
            values.emplace_back(std::string("fim da sessao"));
            expected += " \"fim da sessao\"";
          } else if (p.cls) {
            owned.push_back(p.cls->create());
            values.emplace_back(static_cast<const ComplexBase*>(owned.back().get()));
            expected += std::string(" ") + p.cls->name;
          } else {
            values.emplace_back(std::monostate{});  // the platform's string list
          }
        }
        writer.Write(event.name, "{S}", values);
        Receiver receiver(sink.guid);
        InvokeEvent(sink, event.name, message, receiver, v);
        // Comparing with a one-element list also proves that the sink was called exactly once.
        EXPECT_EQ(receiver.received, std::vector<std::string>{expected});
      }
    }
  }
  const auto& login_legacy = Sink(1).Events(ContractVariant::Legacy);
  EXPECT_STREQ(login_legacy[3].params[0].cls->name, "TInformativos");
}

// Pins the order inside InvokeEvent: the parameters are read first, and only then is the receiver
// asked for the sink.
TEST(EventSinks, AReceiverWithoutTheSinkFailsAfterTheValuesAreRead) {
  MemoryEventMessage message;
  RecordingRepository repository;
  EventWriter writer(Sink(0), "ServidorDataBase", message, repository, ContractVariant::Current);
  const OperationDecl& event = Sink(0).Events(ContractVariant::Current)[7];  // AoAtualizarStatusVeiculo
  auto status = event.params[0].cls->create();
  std::vector<ParamValue> values;
  values.emplace_back(static_cast<const ComplexBase*>(status.get()));
  writer.Write(event.name, "{S}", values);
  // This GUID differs from the sink's, so QueryInterface answers null and the invocation ends in
  // EInvalidCast.
  Receiver other("{00000000-0000-0000-0000-000000000000}");
  EXPECT_THROW(InvokeEvent(Sink(0), event.name, message, other, ContractVariant::Current), EInvalidCast);
  EXPECT_EQ(message.journal.back(), "Read ListaStatus");
  EXPECT_TRUE(other.received.empty());
}

}  // namespace
}  // namespace quorvel::contracts
