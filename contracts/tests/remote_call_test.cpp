// Calls through the generic proxy against a loopback message and channel that record every
// step: the common calling order, walked over every declared operation of both builds, and the
// cases the order has to survive (no values, a failing dispatch, a given interface name).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts/generated/DataAbstract4_Intf.h"
#include "contracts/runtime/registration.h"
#include "contracts/runtime/remote_call.h"
#include "contracts/tests/contract_test_support.h"

namespace quorvel::contracts {
namespace {

using testsupport::FindProxy;

// Records each call of the message and channel; answers a read with `answers[name]` when primed,
// else with a value of the declared type (an empty object of the declared class).
class LoopbackMessage : public IROMessage {
 public:
  // Each callback appends one line here in the order it arrives, and the tests compare these lines
  // literally. Changing the wording of a step means changing the expected lists as well.
  std::vector<std::string> journal;
  // Looked up for String and WideString reads alone. Priming a name of another type has no effect
  // on what Read answers.
  std::map<std::string, std::string> answers;
  std::vector<std::pair<std::string, std::string>> attributes;  // the last call's

  void SetAttributes(IROTransportChannel*, std::span<const std::string> names,
                     std::span<const std::string> values) override {
    // A fatal assertion returns from this function at once, so with unequal lengths the loop below
    // does not index past the end of the shorter span.
    ASSERT_EQ(names.size(), values.size());
    journal.push_back("SetAttributes " + std::to_string(names.size()));
    attributes.clear();
    for (std::size_t i = 0; i < names.size(); ++i) attributes.emplace_back(names[i], values[i]);
  }
  void InitializeRequestMessage(IROTransportChannel*, std::string_view library, std::string_view interface_name,
                                std::string_view operation) override {
    journal.push_back("Init " + std::string(library) + " " + std::string(interface_name) + " " +
                      std::string(operation));
  }
  void Write(std::string_view name, const ParamDecl& type, const ParamValue& value,
             TParamAttributes attributes) override {
    // The check does not stop the call. A misfit marks the test as failed and names the parameter,
    // while the step still reaches the journal. The value itself is not recorded, so a journal
    // comparison says nothing about it.
    EXPECT_TRUE(ValueFits(type, value)) << name;
    journal.push_back(Step("Write", name, attributes));
  }
  void Finalize() override { journal.push_back("Finalize"); }
  void Read(std::string_view name, const ParamDecl& type, ParamValue& value, TParamAttributes attributes) override {
    // Recorded before the possible throw, so a read that fails still shows up as "Read Result" in
    // the journal of the failure test.
    journal.push_back(Step("Read", name, attributes));
    if (fail_read) throw std::runtime_error("broken answer");
    // The alternative stored in the value follows the declared type, not what the value held
    // before. The explicit std::int32_t and TDateTime pick that alternative exactly.
    switch (type.type) {
      case ParamType::Integer: value = std::int32_t{42}; break;
      case ParamType::String:
      // The count check comes first because operator[] on a missing name would insert an empty
      // answer. With "IntegracaoErro" primed as "sem integracao" that text comes back; an unprimed
      // name gets "text".
      case ParamType::WideString: value = answers.count(std::string(name)) ? answers[std::string(name)] : "text"; break;
      case ParamType::Double: value = 2.5; break;
      case ParamType::DateTime: value = platform::TDateTime(46000.25); break;
      case ParamType::Boolean: value = true; break;
      case ParamType::Stream: value = ByteStream{1, 2, 3}; break;
      case ParamType::Record:
      // create() hands over a new object and the value takes ownership of it. A record or array
      // declared without a class is answered with a null pointer, which is why the object checks
      // further down look at the declared class first.
      case ParamType::Array: value = type.cls ? type.cls->create() : nullptr; break;
    }
  }
  void UnsetAttributes(IROTransportChannel*) override { journal.push_back("UnsetAttributes"); }
  void FreeStream() override { journal.push_back("FreeStream"); }

  // Set by a test between construction and call. The step is recorded and then the read throws,
  // before any value is stored.
  bool fail_read = false;

 private:
  // Builds the journal line of a Write or Read. paIsDateTime is the one flag it spells out, as in
  // "Write Data_Ini [paIsDateTime]"; other bits of the attributes leave no trace in the journal.
  static std::string Step(const char* what, std::string_view name, TParamAttributes attributes) {
    std::string text = std::string(what) + " " + std::string(name);
    if (attributes & paIsDateTime) text += " [paIsDateTime]";
    return text;
  }
};

// Stands in for the transport and records into the message's journal, not one of its own, so that
// a dispatch has a definite place among the message steps. It keeps a reference, so the message
// has to be declared before the channel and outlive it.
class LoopbackChannel : public IROTransportChannel {
 public:
  explicit LoopbackChannel(LoopbackMessage& message) : message_(message) {}
  void Dispatch(IROMessage& message) override {
    // Compares addresses: the proxy has to dispatch the very message it was built with, not
    // another one with the same content.
    EXPECT_EQ(&message, static_cast<IROMessage*>(&message_));
    // Recorded before the throw, so a refused connection still leaves "Dispatch" in the journal.
    message_.journal.push_back("Dispatch");
    if (fail) throw std::runtime_error("connection refused");
  }
  bool fail = false;

 private:
  LoopbackMessage& message_;
};

// The lookup result is dereferenced at once, so the unit has to be known by this name before any
// test calls this.
const UnitInfo& Unit() { return *FindUnit("ServidorDataBase_Intf"); }

// In-values of the declared types; objects are kept by `owned`.
std::vector<ParamValue> SampleValues(const OperationDecl& op, std::vector<std::unique_ptr<ComplexBase>>& owned) {
  // One value for each In parameter, in declaration order. Out parameters get no place here,
  // because their values come back in the outs of the CallResult. An operation with two In
  // parameters and one Out parameter therefore yields two values.
  std::vector<ParamValue> values;
  for (const ParamDecl& p : op.params) {
    if (p.direction != ParamDirection::In) continue;
    switch (p.type) {
      case ParamType::Integer: values.emplace_back(std::int32_t{7}); break;
      case ParamType::String:
      case ParamType::WideString: values.emplace_back(std::string("x")); break;
      case ParamType::Double: values.emplace_back(1.5); break;
      case ParamType::DateTime: values.emplace_back(platform::TDateTime(45000.5)); break;
      case ParamType::Boolean: values.emplace_back(false); break;
      case ParamType::Stream: values.emplace_back(ByteStream{9}); break;
      case ParamType::Record:
      case ParamType::Array:
        // The new object goes into `owned` first and the value then borrows its raw pointer, so
        // `owned` has to live until the call has returned. When the vector grows it moves the
        // unique_ptrs but not the objects, and earlier pointers stay valid.
        if (p.cls) {
          owned.push_back(p.cls->create());
          values.emplace_back(static_cast<const ComplexBase*>(owned.back().get()));
        } else {
          // A parameter without a declared class still needs its place in the list, or the values
          // after it would shift onto the wrong parameters. The Write check expects this empty
          // value to fit such a declaration.
          values.emplace_back(std::monostate{});
        }
        break;
    }
  }
  return values;
}

// Runs one call by operation name on a fresh message and channel and returns the journal, so no
// steps of an earlier call can mix in. The CallResult is dropped unless the caller passes a place
// for it. Exceptions pass straight through.
std::vector<std::string> Call(const ProxyDecl& proxy, std::string_view operation, std::vector<ParamValue> values,
                              CallResult* result = nullptr, ContractVariant v = ContractVariant::Current) {
  LoopbackMessage message;
  LoopbackChannel channel(message);
  ServiceProxy service(proxy, "ServidorDataBase", message, channel, {}, v);
  CallResult r = service.Call(operation, values);
  if (result) *result = std::move(r);
  return message.journal;
}

// Like Unit(), this dereferences the lookup result directly, so the name has to be that of an
// interface declared in that unit.
const ProxyDecl& Proxy(std::string_view name) { return *FindProxy(Unit(), name); }

// Every operation of every declared interface, in both builds.
TEST(RemoteCall, EveryDeclaredOperationFollowsTheCommonCallingOrder) {
  // Counting guards against a hollow success: if a unit listed no operations, the loops below
  // would compare nothing and still pass.
  std::map<std::string, std::size_t> calls;  // per unit
  for (const UnitInfo* unit : AllUnits()) {
    for (const ContractVariant v : {ContractVariant::Current, ContractVariant::Legacy}) {
      for (const ProxyDecl& proxy : unit->proxies) {
        // The list depends on the build, so the same variant has to go to the proxy and to
        // CallAttributesFor below. Mixing them would compare the steps of one build with the
        // declaration of the other.
        for (const OperationDecl& op : proxy.Operations(v)) {
          SCOPED_TRACE(std::string(proxy.interface_name) + "." + op.name);
          std::vector<std::unique_ptr<ComplexBase>> owned;
          LoopbackMessage message;
          LoopbackChannel channel(message);
          ServiceProxy service(proxy, unit->library, message, channel, {}, v);
          const CallResult result = service.Call(op, SampleValues(op, owned));
          ++calls[unit->name];

          // Computed with the same proxy, operation, empty interface name and variant as the call.
          // This pins when SetAttributes happens and how many names it carries, but not which
          // names they are.
          const std::size_t attributes = CallAttributesFor(proxy, op, {}, v).names.size();
          std::vector<std::string> expected;
          // With no attributes the proxy is expected to leave the step out altogether, not to send
          // "SetAttributes 0".
          if (attributes > 0) expected.push_back("SetAttributes " + std::to_string(attributes));
          expected.push_back("Init " + std::string(unit->library) + " " + proxy.interface_name + " " + op.name);
          // Mirrors LoopbackMessage::Step but takes the tag from the declared type instead of the
          // flags received. A DateTime parameter sent without paIsDateTime, or the flag on another
          // type, therefore shows up as a difference.
          auto step = [](const char* what, const ParamDecl& p) {
            return std::string(what) + " " + p.name + (p.type == ParamType::DateTime ? " [paIsDateTime]" : "");
          };
          for (const ParamDecl& p : op.params)
            if (p.direction == ParamDirection::In) expected.push_back(step("Write", p));
          expected.insert(expected.end(), {"Finalize", "Dispatch"});
          // The result is read before the Out parameters, whatever their position in the
          // declaration. GetMotoristasIntegracao, for example, gives "Read Result" and then "Read
          // IntegracaoErro".
          if (op.has_result) expected.push_back(step("Read", op.result));
          for (const ParamDecl& p : op.params)
            if (p.direction == ParamDirection::Out) expected.push_back(step("Read", p));
          // The step depends on there being a parameter, a result or an attribute. TestarConexaoDB
          // has none of them, so its journal goes from "Dispatch" straight to "FreeStream".
          if (op.params.size() > 0 || op.has_result || attributes > 0) expected.push_back("UnsetAttributes");
          expected.push_back("FreeStream");
          EXPECT_EQ(message.journal, expected);

          if (op.has_result && op.result.cls) {
            // get_if gives null when the result holds another alternative, so both pointers are
            // asserted before the object is used.
            const auto* object = std::get_if<std::unique_ptr<ComplexBase>>(&result.result);
            ASSERT_NE(object, nullptr);
            ASSERT_NE(object->get(), nullptr);
            // Compares the addresses of the class descriptions, so an object of a base or derived
            // class would not pass for the declared one.
            EXPECT_EQ(&(*object)->GetClassInfo(), op.result.cls);
          }
          if (!op.has_result) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(result.result));
          }
        }
      }
    }
  }
  // These totals cover both builds: 209 + 196 = 405 calls for this unit, 38 and 20 for the other
  // two. Adding or removing a declared operation has to change them too.
  EXPECT_EQ(calls["ServidorDataBase_Intf"], 209u + 196u);
  EXPECT_EQ(calls["NewLibrary_Intf"], 2u * 19u);
  EXPECT_EQ(calls["SOAP_Intf"], 2u * 10u);
}

TEST(RemoteCall, SampleCallsWriteAndReadExactlyTheseNames) {
  std::vector<std::unique_ptr<ComplexBase>> owned;
  const OperationDecl& motoristas = *Proxy("ServidorRelatorio").FindOperation("GetMotoristasIntegracao", ContractVariant::Current);
  LoopbackMessage message;
  // Primes the Out parameter with a text other than the default "text", so the check below proves
  // that the answer reached outs and was not left at the default.
  message.answers["IntegracaoErro"] = "sem integracao";
  LoopbackChannel channel(message);
  ServiceProxy relatorio(Proxy("ServidorRelatorio"), "ServidorDataBase", message, channel);
  const CallResult result = relatorio.Call(motoristas, SampleValues(motoristas, owned));
  EXPECT_EQ(message.journal,
            (std::vector<std::string>{"Init ServidorDataBase ServidorRelatorio GetMotoristasIntegracao",
                                      "Write Data_Ini [paIsDateTime]", "Write Data_Fim [paIsDateTime]", "Finalize",
                                      "Dispatch", "Read Result", "Read IntegracaoErro", "UnsetAttributes",
                                      "FreeStream"}));
  // outs holds the Out parameters alone, and the result is kept apart. The size is asserted first
  // because the next line indexes the list.
  ASSERT_EQ(result.outs.size(), 1u);
  EXPECT_EQ(std::get<std::string>(result.outs[0]), "sem integracao");
  EXPECT_STREQ(std::get<std::unique_ptr<ComplexBase>>(result.result)->GetClassInfo().name, "ListaMotoristasIntegracao");

  struct Row {
    const char* interface_name;
    const char* operation;
    ContractVariant variant;
    std::vector<std::string> journal;
  };
  // The rows spell out the journals by hand, independently of the derivation in the test above.
  // They cover a call with nothing to carry, a result alone, In parameters with and without a
  // result, and the DateTime tag on either side.
  const std::vector<Row> rows = {
      {"ServidorDB", "TestarConexaoDB", ContractVariant::Current,
       {"Init ServidorDataBase ServidorDB TestarConexaoDB", "Finalize", "Dispatch", "FreeStream"}},
      {"ServidorDB", "GetCidades", ContractVariant::Current,
       {"Init ServidorDataBase ServidorDB GetCidades", "Finalize", "Dispatch", "Read Result", "UnsetAttributes",
        "FreeStream"}},
      {"ServidorDB", "TempoMedioPermanencia", ContractVariant::Current,
       {"Init ServidorDataBase ServidorDB TempoMedioPermanencia", "Write Codigo", "Write Tipo", "Finalize", "Dispatch",
        "Read Result [paIsDateTime]", "UnsetAttributes", "FreeStream"}},
      {"ServidorDB", "InformaCumprimentoSetor", ContractVariant::Current,
       {"Init ServidorDataBase ServidorDB InformaCumprimentoSetor", "Write Porcentagem", "Write CodigoSetor",
        "Write DataHora [paIsDateTime]", "Write Descricao", "Finalize", "Dispatch", "UnsetAttributes", "FreeStream"}},
      {"ServidorDB", "ProcessarInformativos", ContractVariant::Legacy,
       {"Init ServidorDataBase ServidorDB ProcessarInformativos", "Write informativo", "Finalize", "Dispatch",
        "UnsetAttributes", "FreeStream"}},
      {"ServidorDB", "RemoverAreaCliente", ContractVariant::Legacy,
       {"Init ServidorDataBase ServidorDB RemoverAreaCliente", "Write Codigo", "Finalize", "Dispatch",
        "UnsetAttributes", "FreeStream"}},
      {"ServiceLogin", "Ping", ContractVariant::Legacy,
       {"Init ServidorDataBase ServiceLogin Ping", "Finalize", "Dispatch", "Read Result [paIsDateTime]",
        "UnsetAttributes", "FreeStream"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // The declaration serves to build the sample values here. Call then looks the operation up
    // again by name, so the rows also exercise the lookup by name in the given build.
    const OperationDecl& op = *Proxy(row.interface_name).FindOperation(row.operation, row.variant);
    EXPECT_EQ(Call(Proxy(row.interface_name), row.operation, SampleValues(op, owned), nullptr, row.variant),
              row.journal);
  }
}

TEST(RemoteCall, AFailureReachesTheCallerAfterTheMessageIsReleased) {
  const ProxyDecl& db = Proxy("ServidorDB");
  struct Row {
    const char* operation;
    bool fail_dispatch;
    std::vector<std::string> tail;  // the journal from the dispatch on
  };
  // GetSetorControle has a result, so UnsetAttributes still runs after a failure. If the dispatch
  // fails nothing is read; if the read fails its step is already recorded. AlterouVeiculosOperacao
  // carries nothing, so only the stream is left to free.
  const std::vector<Row> rows = {
      {"GetSetorControle", true, {"Dispatch", "UnsetAttributes", "FreeStream"}},
      {"GetSetorControle", false, {"Dispatch", "Read Result", "UnsetAttributes", "FreeStream"}},
      {"AlterouVeiculosOperacao", true, {"Dispatch", "FreeStream"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    std::vector<std::unique_ptr<ComplexBase>> owned;
    const OperationDecl& op = *db.FindOperation(row.operation, ContractVariant::Current);
    LoopbackMessage message;
    LoopbackChannel channel(message);
    // Exactly one of the two switches is on in each row, so the exception can be traced to the
    // dispatch or to the read.
    channel.fail = row.fail_dispatch;
    message.fail_read = !row.fail_dispatch;
    ServiceProxy service(db, "ServidorDataBase", message, channel);
    EXPECT_THROW(service.Call(op, SampleValues(op, owned)), std::runtime_error);
    // Takes the last entries of the journal, three for a tail of three, so the rows need not
    // repeat the Init and Write steps. The cast makes the unsigned size usable as a signed
    // iterator offset.
    const std::vector<std::string> tail(message.journal.end() - static_cast<long>(row.tail.size()),
                                        message.journal.end());
    EXPECT_EQ(tail, row.tail);

    // The same message and channel carry the next call.
    channel.fail = message.fail_read = false;
    // Without this the journal would still hold the failed call, and back() could find the old
    // "FreeStream" even if the second call recorded nothing.
    message.journal.clear();
    EXPECT_NO_THROW(service.Call(op, SampleValues(op, owned)));
    EXPECT_EQ(message.journal.back(), "FreeStream");
  }
}

TEST(RemoteCall, ValuesThatDoNotFitTheDeclarationAreRefusedBeforeAnythingTravels) {
  const ProxyDecl& db = Proxy("ServidorDB");
  LoopbackMessage message;
  LoopbackChannel channel(message);
  ServiceProxy service(db, "ServidorDataBase", message, channel);
  // The rows below borrow a raw pointer to this object, so it has to stay alive until the last of
  // them has been tried.
  auto other_record = Unit().records[0][0]->create();  // TUsuarioLogado, not a TListaSetores
  struct Row {
    const char* operation;
    std::vector<ParamValue> values;
  };
  // A value can own an object through a unique_ptr and so cannot be copied out of an initializer
  // list. The rows therefore start empty and get their values in place through rows.back().
  std::vector<Row> rows;
  rows.push_back({"AlterouOperacao", {}});                                    // too few
  rows.push_back({"AlterouOperacao", {}});
  rows.back().values.emplace_back(std::string("7"));                         // wrong type
  rows.push_back({"AlterouVeiculosOperacao", {}});
  rows.back().values.emplace_back(std::int32_t{1});                          // too many
  rows.push_back({"ProcessarSetores", {}});
  rows.back().values.emplace_back(static_cast<const ComplexBase*>(other_record.get()));  // wrong class
  rows.push_back({"ClonarImagemTR", {}});                                    // older build only
  // ClonarOperacao takes a list of texts, not any object.
  rows.push_back({"ClonarOperacao", {}});
  // The first three values fit the declaration, so the refusal of this row can come from the
  // fourth alone.
  rows.back().values.emplace_back(std::int32_t{1});
  rows.back().values.emplace_back(std::int32_t{2});
  rows.back().values.emplace_back(std::string("Nova"));
  rows.back().values.emplace_back(static_cast<const ComplexBase*>(other_record.get()));
  DataAbstract4_Intf::StringArray items;
  items.Add("Veiculos");
  std::vector<ParamValue> fitting;
  fitting.emplace_back(std::int32_t{1});
  fitting.emplace_back(std::int32_t{2});
  fitting.emplace_back(std::string("Nova"));
  fitting.emplace_back(static_cast<const ComplexBase*>(&items));
  // The counterpart of the last row: the same three leading values with a StringArray are
  // accepted. This shows that the row is refused for the class of its object and not for its other
  // values.
  EXPECT_NO_THROW(service.Call("ClonarOperacao", fitting));
  for (Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // The accepted call above left a "Dispatch" behind, and without clearing, the count below
    // would find it.
    message.journal.clear();
    EXPECT_THROW(service.Call(row.operation, row.values), std::invalid_argument);
    EXPECT_EQ(std::count(message.journal.begin(), message.journal.end(), "Dispatch"), 0);
    // A refusal may come before the message is touched or after some steps. An empty journal is
    // fine, and the check also keeps back() from being called on one; otherwise the stream has to
    // have been freed.
    if (!message.journal.empty()) {
      EXPECT_EQ(message.journal.back(), "FreeStream");
    }
  }
}

TEST(RemoteCall, AGivenInterfaceNameTravelsInsteadOfTheDeclaredOne) {
  const ProxyDecl& db = Proxy("ServidorDB");
  for (const std::string given : {"", "OutroServidor"}) {
    LoopbackMessage message;
    LoopbackChannel channel(message);
    ServiceProxy service(db, "ServidorDataBase", message, channel, given);
    service.Call("TestarConexaoDB", {});
    // Init is the first step here because this operation sends no attributes. An empty given name
    // leaves the declared one in place, so the two rounds expect "ServidorDB" and "OutroServidor".
    EXPECT_EQ(message.journal.front(),
              "Init ServidorDataBase " + (given.empty() ? std::string("ServidorDB") : given) + " TestarConexaoDB");
    // Both accessors have to return the objects passed to the constructor, so the comparison is by
    // address.
    EXPECT_EQ(&service._GetMessage(), static_cast<IROMessage*>(&message));
    EXPECT_EQ(&service.GetTransportChannel(), static_cast<IROTransportChannel*>(&channel));
  }
}

TEST(RemoteCall, TracesNeverShowPasswords) {
  const OperationDecl& login = *Proxy("ServiceLogin").FindOperation("Login", ContractVariant::Current);
  const OperationDecl& autenticar = *Proxy("ServidorMapLink").FindOperation("Autenticar", ContractVariant::Current);
  const std::vector<ParamValue> login_values = [] {
    std::vector<ParamValue> v;
    v.emplace_back(std::string("ana"));
    v.emplace_back(std::string("segredo1"));
    v.emplace_back(std::string("Ana"));
    return v;
  }();
  // The parameter name stays readable and its value is replaced by three asterisks without quotes,
  // so the trace does not reveal the length either. Ordinary texts are shown in quotes.
  EXPECT_EQ(DescribeCall(login, login_values), R"(Login(Usuario: "ana", Senha: ***, Apelido: "Ana"))");
  std::vector<ParamValue> autenticar_values;
  autenticar_values.emplace_back(std::string("ana"));
  autenticar_values.emplace_back(std::string("segredo2"));
  // Looks for the common start of both sample passwords instead of comparing the whole line, so
  // the check holds whatever the other parameters look like.
  EXPECT_EQ(DescribeCall(autenticar, autenticar_values).find("segredo"), std::string::npos);
  for (const char* name : {"Senha", "SenhaTecnicoDestino", "senha", "UserPassword", "Passcode"}) EXPECT_TRUE(IsSecretName(name)) << name;
  // "ContraSenhaTexto" has the word in the middle and does not count as secret, while
  // "SenhaTecnicoDestino" above starts with it and does. Replacing the rule with a plain substring
  // search would break this line.
  for (const char* name : {"Usuario", "ContraSenhaTexto", "Apelido"}) EXPECT_FALSE(IsSecretName(name)) << name;
}

}  // namespace
}  // namespace quorvel::contracts
