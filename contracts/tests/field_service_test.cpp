// The field-service contracts: the record family of the outside field-service web service and of
// its second SOAP contract, their attributes, field orders and copies, the proxies and their call
// attributes, and what the device database server registers at start and removes at shutdown.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts/generated/NewLibrary_Intf.h"
#include "contracts/generated/SOAP_Intf.h"
#include "contracts/runtime/arrays.h"
#include "contracts/runtime/class_attributes.h"
#include "contracts/runtime/field_service.h"
#include "contracts/runtime/registration.h"
#include "contracts/runtime/remote_call.h"
#include "contracts/runtime/serializer.h"
#include "contracts/runtime/service_attributes.h"
#include "contracts/tests/contract_test_support.h"

namespace quorvel::contracts {
namespace {

namespace nl = NewLibrary_Intf;
using testsupport::AlphabeticalNames;
using testsupport::FieldNames;
using testsupport::FindProxy;
using testsupport::Signature;

// Dereferences the lookup without a check, so it may only be given names of units that are
// registered.
const UnitInfo& Unit(std::string_view name) { return *FindUnit(name); }

// Keeps the order of the slice, which lets the tests compare declaration order and not just
// membership.
std::vector<std::string> Names(Slice<const ClassInfo*> classes) {
  std::vector<std::string> out;
  for (const ClassInfo* c : classes) out.push_back(c->name);
  return out;
}

// Checks counts, the first five records and the full array order, for both variants. Declaring a
// class anew or moving one means updating the table below.
TEST(FieldService, EveryClassIsGeneratedAndRegisteredInTheDeclaredOrder) {
  struct Row {
    const char* unit;
    std::size_t records, arrays;
    std::vector<std::string> first_records, arrays_in_order;
  };
  const std::vector<Row> rows = {
      {"NewLibrary_Intf", 60, 9,
       {"TReqConsCombustivel", "TCabecalho", "TEnvioKM", "TPeriodo", "TEstornoKM"},
       {"ArrayOfTEstoque", "ArrayOfTOS", "ArrayOfTEncerramento", "ArrayOfTArea", "ArrayOfTGrupoColaboradores",
        "ArrayOfTColaborador", "ArrayOfTColaboradorServicos", "ArrayOfTTecnico", "ArrayOfTOSRoterizada"}},
      {"SOAP_Intf", 13, 4,
       {"TReqEnvioOS", "TRespEnvioOS", "TReqEnvioRSR", "TRespEnvioRSR", "TReqMSG"},
       {"ArrayOfTReqMovRSR", "ListaPacoteMobile", "ArrayOfTTipoServico", "ArrayOfTEnvioEstoque"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.unit);
    const UnitInfo& unit = Unit(row.unit);
    for (const ContractVariant v : {ContractVariant::Current, ContractVariant::Legacy}) {
      // The variant's numeric value is the index of its record list; the arrays are looked up the
      // same way.
      const auto records = Names(unit.records[static_cast<int>(v)]);
      // This has to be an ASSERT: the next check takes the first five names and would run past the
      // end of a shorter list.
      ASSERT_EQ(records.size(), row.records);
      EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + 5), row.first_records);
      EXPECT_EQ(Names(unit.arrays[static_cast<int>(v)]), row.arrays_in_order);
    }
    // The unit's class list holds records and arrays together: 60 + 9 = 69 for NewLibrary_Intf and
    // 13 + 4 = 17 for SOAP_Intf.
    EXPECT_EQ(unit.classes.size(), row.records + row.arrays);
  }
  // Together with the first five names and the count, the last name pins both ends of the list.
  EXPECT_EQ(Names(Unit("NewLibrary_Intf").records[0]).back(), "TRespIntegraVeiculo");
}

// In NewLibrary_Intf a record carries only its namespace, while an array puts its two occurrence
// limits before it. SOAP_Intf classes carry no attributes.
TEST(FieldService, ClassesReportTheirAttributes) {
  for (const ClassInfo* cls : Unit("NewLibrary_Intf").classes) {
    SCOPED_TRACE(cls->name);
    if (cls->IsRecord()) {
      // The count is asserted before the entries are indexed, so a class with fewer attributes
      // fails here instead of being read out of range.
      ASSERT_EQ(cls->attribute_count, 1);
      EXPECT_STREQ(cls->attributes[0].name, "ImportedFromNamespace");
    } else {
      ASSERT_EQ(cls->attribute_count, 3);
      EXPECT_STREQ(cls->attributes[0].name, "minOccurs");
      EXPECT_STREQ(cls->attributes[0].value, "0");
      EXPECT_STREQ(cls->attributes[1].name, "maxOccurs");
      EXPECT_STREQ(cls->attributes[1].value, "-1");
      EXPECT_STREQ(cls->attributes[2].name, "ImportedFromNamespace");
    }
    // The namespace is the last attribute of records and arrays alike. Comparing it with the one
    // of TCabecalho demands a shared namespace without fixing its text here.
    EXPECT_STREQ(cls->attributes[cls->attribute_count - 1].value, nl::TCabecalho::Info().attributes[0].value);
    EXPECT_FALSE(cls->strict) << "the serializer decides the order";
  }
  for (const ClassInfo* cls : Unit("SOAP_Intf").classes) EXPECT_EQ(cls->attribute_count, 0) << cls->name;
}

TEST(FieldService, FieldsTravelInDeclaredOrAlphabeticalOrder) {
  struct Row {
    const ClassInfo& cls;
    const char* declared;
    const char* alphabetical;
  };
  // The alphabetical column ignores case: CodigoOS comes before CodRetranca because "codi" sorts
  // before "codr", although a capital R would come before a small i in a plain byte comparison.
  const std::vector<Row> rows = {
      {nl::TCabecalho::Info(), "Placa MatriculaTecnico DataHora Latitude Longitude CodRetranca",
       "CodRetranca DataHora Latitude Longitude MatriculaTecnico Placa"},
      {nl::TOSRoterizada::Info(),
       "CodigoOS Equipe Endereco Latitude Longitude StatusResposta TempoEstimadoDesloc OrdemExec "
       "Previsao_Atendimento CodRetranca",
       "CodigoOS CodRetranca Endereco Equipe Latitude Longitude OrdemExec Previsao_Atendimento StatusResposta "
       "TempoEstimadoDesloc"},
      {nl::TReqFinalizarAtendimento::Info(),
       "DadosTecnico Repetida Representacliente Servicoate Codadicional Mundacacategoria Mundacaendereco Cabecalho "
       "CodigoOS CodigoRSR CodigoEncerramento Estoque",
       "Cabecalho Codadicional CodigoEncerramento CodigoOS CodigoRSR DadosTecnico Estoque Mundacacategoria "
       "Mundacaendereco Repetida Representacliente Servicoate"},
      {nl::TPeriodo::Info(), "De1 Ate1", "Ate1 De1"},
      {SOAP_Intf::TReqCargaServico::Info(), "Lista_OS Retranca DataProgramacao", "DataProgramacao Lista_OS Retranca"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cls.name);
    EXPECT_EQ(FieldNames(row.cls), row.declared);
    EXPECT_EQ(AlphabeticalNames(row.cls), row.alphabetical);
  }
  // Small letters sort among capitals: `cidade` comes right after `Area`, before `CodigoOS`.
  const std::string tos = AlphabeticalNames(nl::TOS::Info());
  // Cuts the list just after CodigoOS: the search finds the space before the name, and 9 is the
  // length of that space plus the eight letters.
  EXPECT_EQ(tos.substr(0, tos.find(" CodigoOS") + 9), "Area cidade CodigoOS");
}

// Writes elements as a SOAP message does when values go out untyped: one element per field, the
// nested records and arrays as elements holding theirs.
class XmlWriter : public Serializer {
 public:
  // The flag is what RecordStrictOrder reports to WriteComplex: true gives the declared field
  // order, false the alphabetical one.
  explicit XmlWriter(bool strict) : strict_(strict) {}
  // Output is only ever appended, so each expected text needs a writer of its own.
  std::string xml;
  bool RecordStrictOrder() const override { return strict_; }
  // Array items are named after their class and not numbered, so the index is ignored.
  std::string GetArrayElementName(const ClassInfo& array_class, int) override { return array_class.item_class->name; }
  void WriteInteger(std::string_view n, std::int32_t v, int) override { Element(n, std::to_string(v)); }
  void WriteInt64(std::string_view n, std::int64_t v, int) override { Element(n, std::to_string(v)); }
  // Treats an enumerated value as a Boolean: zero becomes false and any other number true, without
  // asking the EnumInfo for names.
  void WriteEnumerated(std::string_view n, const EnumInfo*, std::int32_t v, int) override {
    Element(n, v ? "true" : "false");
  }
  void WriteUTF8String(std::string_view n, const std::string& v, int) override { Element(n, v); }
  void WriteWideString(std::string_view n, const std::string& v, int) override { Element(n, v); }
  // Prints whole seconds only. The header below is given a further part of 600 after its 9
  // seconds, and its text still ends in 14:07:09.
  void WriteDateTime(std::string_view n, platform::TDateTime v, int) override {
    const platform::DateParts p = v.ToParts();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    Element(n, text);
  }
  // std::to_string prints six decimals, so 1.5 would appear as 1.500000.
  void WriteDouble(std::string_view n, double v, int) override { Element(n, std::to_string(v)); }
  void WriteVariant(std::string_view n, const Variant& v, int) override { Element(n, v.Text()); }
  // Structs and arrays share one path, since an array is a ComplexBase too and WriteComplex
  // handles either.
  void WriteStruct(std::string_view n, ComplexBase& v, int) override { Nested(n, v); }
  void WriteArray(std::string_view n, ArrayBase& v, int) override { Nested(n, v); }
  // This class only writes, so its reads report that no element was found. NestedReader replaces
  // the two for nested values.
  bool ReadInteger(std::string_view, std::int32_t&, int) override { return false; }
  bool ReadInt64(std::string_view, std::int64_t&, int) override { return false; }
  bool ReadEnumerated(std::string_view, const EnumInfo*, std::int32_t&, int) override { return false; }
  bool ReadUTF8String(std::string_view, std::string&, int) override { return false; }
  bool ReadWideString(std::string_view, std::string&, int) override { return false; }
  bool ReadDateTime(std::string_view, platform::TDateTime&, int) override { return false; }
  bool ReadDouble(std::string_view, double&, int) override { return false; }
  bool ReadVariant(std::string_view, Variant&, int) override { return false; }
  bool ReadStruct(std::string_view, ComplexBase&, int) override { return false; }
  bool ReadArray(std::string_view, ArrayBase&, int) override { return false; }

 private:
  // An empty value still produces both tags, as in <Placa></Placa>, so the expected texts show
  // which fields were visited.
  void Element(std::string_view name, const std::string& value) {
    xml += "<" + std::string(name) + ">" + value + "</" + std::string(name) + ">";
  }
  // WriteComplex calls back into this same writer, so the content of the nested value lands
  // between the two tags, to whatever depth the records reach.
  void Nested(std::string_view name, ComplexBase& value) {
    xml += "<" + std::string(name) + ">";
    WriteComplex(value, *this);
    xml += "</" + std::string(name) + ">";
  }
  bool strict_;
};

TEST(FieldService, GoldenXmlOfARecordInBothOrders) {
  nl::TReqLogin login;
  login.Senha = "s3";
  // The getter creates the header on first use and returns the one the request owns, so the fields
  // set here belong to login.
  nl::TCabecalho& header = login.GetCabecalho();
  header.Placa = "ABC1D23";
  header.MatriculaTecnico = "T-9";
  header.DataHora = platform::TDateTime::FromParts({2024, 3, 5, 14, 7, 9, 600});
  header.Latitude = -23550520;
  header.Longitude = -46633309;
  header.CodRetranca = 12;

  // One header goes through both writers, so the two texts differ in field order alone. The
  // request itself is not written, which is why Senha is missing from them.
  XmlWriter strict(true), sorted(false);
  WriteComplex(header, strict);
  WriteComplex(header, sorted);
  EXPECT_EQ(strict.xml,
            "<Placa>ABC1D23</Placa><MatriculaTecnico>T-9</MatriculaTecnico><DataHora>2024-03-05T14:07:09</DataHora>"
            "<Latitude>-23550520</Latitude><Longitude>-46633309</Longitude><CodRetranca>12</CodRetranca>");
  EXPECT_EQ(sorted.xml,
            "<CodRetranca>12</CodRetranca><DataHora>2024-03-05T14:07:09</DataHora><Latitude>-23550520</Latitude>"
            "<Longitude>-46633309</Longitude><MatriculaTecnico>T-9</MatriculaTecnico><Placa>ABC1D23</Placa>");

  // A request never filled writes a complete empty header.
  nl::TReqLogin empty;
  XmlWriter fresh(true);
  WriteComplex(empty, fresh);
  // The date of an unset field is the zero of TDateTime, 30 December 1899 at midnight. Numbers
  // show 0 and strings an empty element.
  EXPECT_EQ(fresh.xml,
            "<Cabecalho><Placa></Placa><MatriculaTecnico></MatriculaTecnico><DataHora>1899-12-30T00:00:00</DataHora>"
            "<Latitude>0</Latitude><Longitude>0</Longitude><CodRetranca>0</CodRetranca></Cabecalho><Senha></Senha>");
  EXPECT_TRUE(empty.Cabecalho.Created()) << "the write keeps the header it created";

  // An area and its macro area hold each other; writing stops at the empty list of areas.
  nl::TArea area;
  XmlWriter areas(true);
  WriteComplex(area, areas);
  // The area creates its macro area, which in turn creates an empty list and a meeting point. With
  // no items in the list there is no further area to enter, so the recursion ends.
  EXPECT_EQ(areas.xml,
            "<id>0</id><Descricao></Descricao><MacroArea><id>0</id><Descricao></Descricao><ListaArea></ListaArea>"
            "<Apelido></Apelido><PontoEncontro><id>0</id><Descricao></Descricao><Latitude>0</Latitude>"
            "<Longitude>0</Longitude></PontoEncontro></MacroArea>");
  // Asserted because the next checks go through MacroArea with the arrow operator, which unlike
  // the getter is used here only on a record known to exist.
  ASSERT_TRUE(area.MacroArea.Created());
  EXPECT_TRUE(area.MacroArea->ListaArea.Created());
  EXPECT_TRUE(area.MacroArea->PontoEncontro.Created());
  // The write created the list itself but put no item into it; an item would have led back to
  // another macro area.
  EXPECT_EQ(area.MacroArea->ListaArea->Count(), 0);
}

// Reads answer only for the nested elements named in `present`, leaving their content as it was.
class NestedReader : public XmlWriter {
 public:
  explicit NestedReader(std::set<std::string> present) : XmlWriter(true), present_(std::move(present)) {}
  // True means the element was found. The object is not touched, so content set before the read
  // must survive unchanged.
  bool ReadStruct(std::string_view n, ComplexBase&, int) override { return present_.count(std::string(n)) > 0; }
  bool ReadArray(std::string_view n, ArrayBase&, int) override { return present_.count(std::string(n)) > 0; }

 private:
  std::set<std::string> present_;
};

// ReadComplex must drop a nested object whose element is absent, even one that was filled before
// the read, and keep the same object when the element is present.
TEST(FieldService, AReadWithoutTheElementOfANestedFieldLeavesItHoldingNone) {
  struct Row {
    std::set<std::string> present;
    bool status_kept, orders_kept;
  };
  // The three rows cover both elements present, only the orders present, and neither. RSR is never
  // named, so it is absent in each row.
  for (const Row& row : {Row{{"Status", "OS"}, true, true}, Row{{"OS"}, false, true}, Row{{}, false, false}}) {
    nl::TRespLogin answer;
    answer.GetStatus().Status = "OK";
    // The address is remembered so that the test can tell a kept record from a new one with equal
    // content.
    nl::TStatusResposta* const status = &answer.GetStatus();
    answer.GetOS().Add();
    NestedReader reader(row.present);
    ReadComplex(answer, reader);
    // Created() is asked before any getter is called again, because GetStatus() and GetOS() create
    // what is missing and would hide a dropped object.
    EXPECT_EQ(answer.Status.Created(), row.status_kept);
    EXPECT_EQ(answer.OS.Created(), row.orders_kept);
    EXPECT_FALSE(answer.RSR.Created()) << "absent, so the record created for reading is dropped";
    if (row.status_kept) {
      EXPECT_EQ(&answer.GetStatus(), status);
      EXPECT_EQ(answer.GetStatus().Status, "OK");
    } else {
      EXPECT_EQ(answer.GetStatus().Status, "") << "the getter creates an empty record again";
    }
    // A kept list still has the one order added above. A dropped one is created again by the
    // getter and counts 0.
    EXPECT_EQ(answer.GetOS().Count(), row.orders_kept ? 1 : 0);
  }
}

TEST(FieldService, ArraysGrowInTheFrameworkSteps) {
  struct Row {
    int capacity, grown;
  };
  // The rows sit on both sides of the limits. Up to 8 the capacity grows by 4, from 9 to 64 by 16,
  // and above that by a quarter rounded down: 65 gives 65 + 16 = 81 and 100 gives 125.
  for (const Row& row : {Row{0, 4}, Row{8, 12}, Row{9, 25}, Row{64, 80}, Row{65, 81}, Row{100, 125}}) {
    nl::ArrayOfTOS orders;
    // Resize fills the array to its capacity, as the count after Add shows, so the single Add
    // below has no free slot and must grow the array.
    orders.Resize(row.capacity);
    ASSERT_EQ(orders.Capacity(), row.capacity);
    orders.Add();
    EXPECT_EQ(orders.Capacity(), row.grown) << "from " << row.capacity;
    EXPECT_EQ(orders.Count(), row.capacity + 1);
  }
}

// Fills records, arrays and records inside array items, copies the tree, then changes the copy.
// Any nested object shared between the two would show up in the source.
TEST(FieldService, AssignCopiesTheWholeTreeDeeply) {
  nl::TRespLogin source;
  source.GetStatus().Status = "OK";
  source.GetRSR().Quantidade = 3;
  nl::TOS& order = source.GetOS().Add();
  order.CodigoOS = "OS-1";
  order.GetDadosAssociativos().GetRepetida().Senha = "x";
  // Each getter in the chain creates its level when missing, so this one statement builds an area,
  // its macro area and a list with one item.
  order.GetArea().GetMacroArea().GetListaArea().Add().Descricao = "Centro";
  source.GetEstoque().Add().Qtde = 1.5;

  nl::TRespLogin copy;
  copy.Assign(source);
  EXPECT_TRUE(SameContent(copy, source));
  // The equality check above would also pass if both trees shared objects. Changing the deepest
  // fields of the copy and rereading the source rules that out.
  copy.GetOS()[0].GetArea().GetMacroArea().GetListaArea()[0].Descricao = "Norte";
  copy.GetOS()[0].GetDadosAssociativos().GetRepetida().Senha = "y";
  EXPECT_EQ(source.GetOS()[0].GetArea().GetMacroArea().GetListaArea()[0].Descricao, "Centro");
  EXPECT_EQ(source.GetOS()[0].GetDadosAssociativos().GetRepetida().Senha, "x");

  // Assigning from a record of an unrelated class must fail with EConvertError instead of copying
  // the fields that happen to match.
  nl::TReqLogin other;
  EXPECT_THROW(copy.Assign(other), EConvertError);
}

TEST(FieldService, DeviceDatabaseServerRegistersTheContractsAndRemovesThemAtShutdown) {
  testsupport::ScopedVariant keep(ActiveVariant());
  ClassRegistry registry;
  RegisterProgramContracts("devicedb", registry);
  // The count below is limited to these units, so classes the program registers from other units
  // do not affect it.
  const std::set<std::string> units = {"NewLibrary_Intf", "SOAP_Intf", "ServidorDatasul_Intf",
                                       "IntegradorPlenwick_Intf"};
  std::size_t classes = 0;
  for (const ClassInfo* cls : registry.Classes()) classes += units.count(cls->unit);
  // 86 equals the 69 classes of NewLibrary_Intf plus the 17 of SOAP_Intf, which leaves none to the
  // other two units.
  EXPECT_EQ(classes, 86u);
  std::vector<std::string> proxies;
  for (const ProxyDecl* p : registry.Proxies()) proxies.push_back(p->interface_name);
  // Only the last four proxies are compared, in registration order; those registered before them
  // are left open.
  const std::vector<std::string> tail(proxies.end() - 4, proxies.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ServicoDatasul", "ServicoIntegrador", "WsVorne", "ServicoSOAP"}));
  // The lookup ignores case, and comparing addresses shows that the registry holds the generated
  // ClassInfo itself and not a copy.
  EXPECT_EQ(registry.FindROClass("tcabecalho"), &nl::TCabecalho::Info());

  // Unregistering under the same program name must leave nothing behind, including the classes and
  // proxies of units not counted above.
  UnregisterProgramContracts("devicedb", registry);
  EXPECT_TRUE(registry.Classes().empty());
  EXPECT_TRUE(registry.Proxies().empty());
}

TEST(FieldService, ProxiesDeclareTheirOperations) {
  struct Row {
    const char* unit;
    const char* interface_name;
    std::size_t operations;
    std::vector<std::string> samples;
  };
  // The operation names are spelled exactly as the contract declares them, odd spellings included,
  // since the calls send these very names. An operation without a result has no type after its
  // brackets.
  const std::vector<Row> rows = {
      {"NewLibrary_Intf", "WsVorne", 19,
       {"ConfimacaoCombustivel(pObj: TReqConfirmaCombustivel): TRespConfirmaCombustivel",
        "ServicosRoteirados(pObj: TReqServicosRoteirizados): TRespServicoRoteirizados"}},
      {"SOAP_Intf", "ServicoSOAP", 10,
       {"EnivoArvoreTr(PacoteMobile: TMobile): Boolean", "SetarEventoThreadEnvioVorne()",
        "GetColaboradores(DataProgramacao: DateTime): Boolean"}},
      {"ServidorDatasul_Intf", "ServicoDatasul", 1, {"EnviarMacrosDatasul(): Boolean"}},
      {"IntegradorPlenwick_Intf", "ServicoIntegrador", 6,
       {"GetVeiculo(Identificador: String, Data: DateTime, Periodo: String): TVeiculo",
        "GetMotorista(Controle: String, Identificador: String): String",
        "GetSetoresPainel(CodigoEmpresa: Integer, Data: DateTime): TListaSetores"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interface_name);
    const ProxyDecl* proxy = FindProxy(Unit(row.unit), row.interface_name);
    ASSERT_NE(proxy, nullptr);
    // A set drops duplicates, so matching the expected number also shows that no two operations
    // have the same signature.
    std::set<std::string> signatures;
    for (const OperationDecl& op : proxy->Operations(ContractVariant::Legacy)) signatures.insert(Signature(op));
    EXPECT_EQ(signatures.size(), row.operations);
    for (const std::string& sample : row.samples) EXPECT_EQ(signatures.count(sample), 1u) << sample;
  }
  const OperationDecl* login = FindProxy(Unit("NewLibrary_Intf"), "WsVorne")->FindOperation("Login", ContractVariant::Legacy);
  ASSERT_NE(login, nullptr);
  // The result is named after its operation, with Result appended; the call test below reads its
  // answer under such a name.
  EXPECT_STREQ(login->result.name, "LoginResult");
}

// Records what the proxy asks of its message and channel.
class Recorder : public IROMessage, public IROTransportChannel {
 public:
  std::vector<std::string> journal;
  std::vector<std::pair<std::string, std::string>> attributes;
  // Makes Dispatch throw, standing in for a fault answer from the service.
  bool fail = false;

  // The two spans run in parallel, with values[i] belonging to names[i], so they must have equal
  // length.
  void SetAttributes(IROTransportChannel*, std::span<const std::string> names,
                     std::span<const std::string> values) override {
    journal.push_back("SetAttributes");
    for (std::size_t i = 0; i < names.size(); ++i) attributes.emplace_back(names[i], values[i]);
  }
  void InitializeRequestMessage(IROTransportChannel*, std::string_view library, std::string_view iface,
                                std::string_view op) override {
    journal.push_back("Init " + std::string(library) + " " + std::string(iface) + " " + std::string(op));
  }
  void Write(std::string_view name, const ParamDecl& type, const ParamValue&, TParamAttributes) override {
    journal.push_back("Write " + std::string(name) + " " + type.type_name);
  }
  void Finalize() override { journal.push_back("Finalize"); }
  void Read(std::string_view name, const ParamDecl& type, ParamValue& value, TParamAttributes) override {
    journal.push_back("Read " + std::string(name) + " " + type.type_name);
    // Gives the proxy a new, empty object of the declared class to hand on as its result. Types
    // without a class leave the value untouched.
    if (type.cls) value = type.cls->create();
  }
  void UnsetAttributes(IROTransportChannel*) override { journal.push_back("UnsetAttributes"); }
  void FreeStream() override { journal.push_back("FreeStream"); }
  void Dispatch(IROMessage&) override {
    // Recorded before the throw, so the journal shows the dispatch on the failing path as well.
    journal.push_back("Dispatch");
    if (fail) throw std::runtime_error("soap:Server fault");
  }
};

TEST(FieldService, AWebServiceCallSetsItsAttributesAndReadsItsResultElement) {
  const ProxyDecl& vorne = *FindProxy(Unit("NewLibrary_Intf"), "WsVorne");
  const SoapEndpoint endpoint{"http://vorne.test/", "http://vorne.test:10230/WsVorne.asmx",
                              "http://vorne.test:10230/WsVorne.asmx?WSDL"};
  // Runs the same call once with an answer and once with a fault, to show that the cleanup happens
  // on both paths.
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "fault" : "answer");
    Recorder recorder;
    recorder.fail = fail;
    // The recorder is passed twice, as message and as channel, so one journal shows the order of
    // calls across both.
    ServiceProxy proxy(vorne, "NewLibrary", recorder, recorder, {}, ContractVariant::Legacy);
    proxy.SetEndpoint(endpoint);
    nl::TReqConfirmaCombustivel request;
    std::vector<ParamValue> values;
    values.emplace_back(static_cast<const ComplexBase*>(&request));
    // These five steps are common to both paths. An answer adds the Read of its result, and a
    // fault skips it.
    std::vector<std::string> expected = {"SetAttributes", "Init NewLibrary WsVorne ConfimacaoCombustivel",
                                         "Write pObj TReqConfirmaCombustivel", "Finalize", "Dispatch"};
    if (fail) {
      EXPECT_THROW(proxy.Call("ConfimacaoCombustivel", values), std::runtime_error);
    } else {
      const CallResult result = proxy.Call("ConfimacaoCombustivel", values);
      expected.push_back("Read ConfimacaoCombustivelResult TRespConfirmaCombustivel");
      EXPECT_STREQ(std::get<std::unique_ptr<ComplexBase>>(result.result)->GetClassInfo().name,
                   "TRespConfirmaCombustivel");
    }
    // The attributes are released and the stream freed even when Dispatch has thrown; otherwise
    // they could carry over into the next call on the same message.
    expected.insert(expected.end(), {"UnsetAttributes", "FreeStream"});
    EXPECT_EQ(recorder.journal, expected);

    // Of the 28, positions 2 to 20 hold the 19 remap entries, as many as WsVorne has operations.
    // Action and Location sort before them, and the SOAP, namespace and Wsdl entries after.
    ASSERT_EQ(recorder.attributes.size(), 28u);
    const std::map<std::string, std::string> by_name(recorder.attributes.begin(), recorder.attributes.end());
    EXPECT_EQ(recorder.attributes.front(), (std::pair<std::string, std::string>{"Action", "http://vorne.test/ConfimacaoCombustivel"}));
    EXPECT_EQ(recorder.attributes[2].first, "remap_CargaColaborador");
    EXPECT_EQ(recorder.attributes[20].first, "remap_TransfEstoque");
    EXPECT_EQ(by_name.at("remap_Login"), "http://vorne.test/Login");
    EXPECT_EQ(by_name.at("SOAPInputNameOverride"), "ConfimacaoCombustivel");
    EXPECT_EQ(by_name.at("SOAPOutputNameOverride"), "ConfimacaoCombustivelResponse");
    EXPECT_EQ(by_name.at("Location"), endpoint.location);
    EXPECT_EQ(recorder.attributes.back(), (std::pair<std::string, std::string>{"Wsdl", endpoint.wsdl}));
    // A strict less-than on the folded names proves the list is sorted without regard to case and
    // has no name twice.
    for (std::size_t i = 1; i < recorder.attributes.size(); ++i)
      EXPECT_LT(FoldName(recorder.attributes[i - 1].first), FoldName(recorder.attributes[i].first));
  }

  // The second contract sets the namespace and its WSDL address only, also on a call that
  // carries no value, and so releases the attributes afterwards.
  Recorder recorder;
  ServiceProxy soap(*FindProxy(Unit("SOAP_Intf"), "ServicoSOAP"), "SOAP", recorder, recorder, {},
                    ContractVariant::Legacy);
  soap.SetEndpoint({"http://vorne.test/", "", "http://vorne2.test/wsvorne.asmx?wsdl"});
  soap.Call("SetarEventoThreadEnvioVorne", {});
  EXPECT_EQ(recorder.attributes, (std::vector<std::pair<std::string, std::string>>{
                                     {"TargetNamespace", "http://vorne.test/"},
                                     {"Wsdl", "http://vorne2.test/wsvorne.asmx?wsdl"}}));
  // This operation has neither parameters nor a result, so the journal shows no Write and no Read.
  EXPECT_EQ(recorder.journal, (std::vector<std::string>{"SetAttributes", "Init SOAP ServicoSOAP SetarEventoThreadEnvioVorne",
                                                        "Finalize", "Dispatch", "UnsetAttributes", "FreeStream"}));
}

TEST(FieldService, PasswordFieldsAreRecognisedAsSecrets) {
  // Whatever logs a record masks the members whose name marks a secret; every password field of
  // these contracts must carry such a name.
  std::set<std::string> secret;
  // Walks the declared fields of each record in both units; arrays are passed over because they
  // have no fields of their own to check.
  for (const char* unit : {"NewLibrary_Intf", "SOAP_Intf"})
    for (const ClassInfo* cls : Unit(unit).classes)
      if (cls->IsRecord())
        for (const FieldInfo& f : cls->Orders(ContractVariant::Legacy).declared)
          if (IsSecretName(f.name)) secret.insert(std::string(cls->name) + "." + f.name);
  // The sets must match exactly, so a new field with a secret-looking name fails this test until
  // it is listed here.
  EXPECT_EQ(secret, (std::set<std::string>{"TReqLogin.Senha", "TRepetida.Senha", "TReqTransfEstoque.SenhaTecnicoDestino",
                                           "TEnvioEstoque.Senha"}));
}

}  // namespace
}  // namespace quorvel::contracts

namespace quorvel::contracts {
namespace {

TEST(FieldService, TheLaterInvokerUnitsWsdlAddressStandsAfterStartUp) {
  const ProxyDecl& vorne = *FindProxy(*FindUnit("NewLibrary_Intf"), "WsVorne");
  const SoapEndpoint first{"http://vorne.test/", "http://vorne.test:10230/WsVorne.asmx",
                           "http://vorne.test:10230/WsVorne.asmx?WSDL"};
  // The second endpoint differs in its Wsdl address alone, so any other change in the registry
  // would come from registering twice.
  SoapEndpoint second = first;
  second.wsdl = "http://vorne2.test/wsvorne.asmx?wsdl";

  ServiceAttributeRegistry registry;
  RegisterSoapServiceAttributes(registry, vorne, first, ContractVariant::Legacy);
  // Registering the same service again must replace the values under existing names, not append
  // new entries; the last registration wins.
  RegisterSoapServiceAttributes(registry, vorne, second, ContractVariant::Legacy);
  const auto& entries = registry.Entries();
  // 23 is the 19 remap entries plus Wsdl, TargetNamespace, Type and Location. Without replacement
  // the second registration would have added more.
  ASSERT_EQ(entries.size(), 23u);
  // Wsdl and TargetNamespace are not stored under the interface name, while Type, Location and the
  // remap entries are.
  EXPECT_EQ(registry.Find("", "Wsdl"), second.wsdl);
  EXPECT_EQ(registry.Find("", "TargetNamespace"), first.target_namespace);
  EXPECT_EQ(registry.Find("WsVorne", "Type"), "SOAP");
  EXPECT_EQ(registry.Find("WsVorne", "Location"), first.location);
  // Positions 4 to 22 hold the 19 remap entries. They are not sorted by name here, unlike the
  // attributes sent with a call, where remap_CargaColaborador comes first.
  EXPECT_EQ(entries[4].name, "remap_ConsCombustivel");
  EXPECT_EQ(entries[22].name, "remap_IntegraVeiculo");
  EXPECT_EQ(registry.Find("WsVorne", "remap_ConfimacaoCombustivel"), "http://vorne.test/ConfimacaoCombustivel");
  // A service that was not registered gets no value; the lookup does not fall back to the shared
  // Wsdl address.
  EXPECT_EQ(registry.Find("ServicoSOAP", "Wsdl"), std::nullopt);
}

TEST(FieldService, SettingsGiveTheAddressesAndTheNamespaceOfTheService) {
  // The three settings are the host for calls, the host of the later Wsdl address and the
  // namespace. Each has a distinct value, so the checks show where each one ends up.
  const FieldServiceSettings settings{"vorne.test", "vorne2.test", "http://ns.test/"};
  ServiceAttributeRegistry registry;
  ApplyFieldServiceSettings(settings, registry, ContractVariant::Legacy);
  EXPECT_EQ(registry.Entries().size(), 23u);
  EXPECT_EQ(registry.Find("", "Wsdl"), "http://vorne2.test/wsvorne.asmx?wsdl");
  EXPECT_EQ(registry.Find("", "TargetNamespace"), "http://ns.test/");
  EXPECT_EQ(registry.Find("WsVorne", "Location"), "http://vorne.test:10230/WsVorne.asmx");
  EXPECT_EQ(registry.Find("WsVorne", "remap_Login"), "http://ns.test/Login");
  // The endpoint takes its Wsdl address from the first host, while the registry ends up with the
  // one on the second, as after the two registrations in the test above.
  EXPECT_EQ(FieldServiceEndpoint(settings).wsdl, "http://vorne.test:10230/WsVorne.asmx?WSDL");

  struct Row {
    const ClassInfo* cls;
    int index;
    const char* name;
    const char* value;
  };
  const ClassInfo* header = &nl::TCabecalho::Info();
  const ClassInfo* orders = &nl::ArrayOfTOS::Info();
  // Besides the valid positions, the rows ask for one past the end, for -1 and for a class without
  // attributes. Each of these must answer with blank text and not read outside the table.
  for (const Row& row : {Row{header, 0, "ImportedFromNamespace", "http://ns.test/"}, Row{header, 1, "", ""},
                         Row{header, -1, "", ""}, Row{orders, 0, "minOccurs", "0"}, Row{orders, 1, "maxOccurs", "-1"},
                         Row{orders, 2, "ImportedFromNamespace", "http://ns.test/"}, Row{orders, 3, "", ""},
                         Row{&SOAP_Intf::TReqEnvioOS::Info(), 0, "", ""}}) {
    SCOPED_TRACE(std::string(row.cls->name) + " " + std::to_string(row.index));
    EXPECT_EQ(GetAttributeName(*row.cls, row.index), row.name);
    EXPECT_EQ(GetAttributeValue(*row.cls, row.index), row.value);
  }

  // The default settings keep the namespace the contract was generated with.
  ServiceAttributeRegistry defaults;
  // The class attributes are looked up without a registry, so the namespace applied above is
  // shared state. Applying the defaults last also puts it back for tests that run later in the
  // same process.
  ApplyFieldServiceSettings(FieldServiceSettings{}, defaults, ContractVariant::Legacy);
  EXPECT_EQ(GetAttributeValue(*header, 0), "http://tempuri.org/");
  EXPECT_EQ(defaults.Find("", "Wsdl"), "http://localhost/wsvorne.asmx?wsdl");
}

}  // namespace
}  // namespace quorvel::contracts
