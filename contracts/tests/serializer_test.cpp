// Field-by-field serialisation: strict order by class level with announcements, alphabetical
// order otherwise, and array elements with their index.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "contracts/generated/Example_Intf.h"
#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "contracts/runtime/serializer.h"

namespace quorvel::contracts {
namespace {

namespace ex = Example_Intf;

// Writes "name=value" lines (and "<Class>" announcements); reads values back by name.
class RecordingSerializer : public Serializer {
 public:
  explicit RecordingSerializer(bool strict) : strict_(strict) {}
  std::string log;
  // The source of the Read methods: field name to text, which the numeric ones parse. A name that
  // is missing here counts as a field that was not sent.
  std::map<std::string, std::string> values;

  bool RecordStrictOrder() const override { return strict_; }
  void ChangeClass(const ClassInfo& level) override { Add(std::string("<") + level.name + ">"); }
  std::string GetArrayElementName(const ClassInfo& array_class, int index) override {
    return "item" + std::to_string(index);
  }
  void WriteInteger(std::string_view n, std::int32_t v, int) override { Add(n, std::to_string(v)); }
  void WriteInt64(std::string_view n, std::int64_t v, int) override { Add(n, std::to_string(v)); }
  // With an EnumInfo the value indexes its name table, so it has to be a valid ordinal. Without
  // one the field is a Boolean and is logged as True or False.
  void WriteEnumerated(std::string_view n, const EnumInfo* e, std::int32_t v, int) override {
    Add(n, e ? e->values[v] : (v ? "True" : "False"));
  }
  void WriteUTF8String(std::string_view n, const std::string& v, int) override { Add(n, v); }
  // The "W:" mark makes the two string kinds distinguishable in the log, so a field written with
  // the wrong method changes the expected text.
  void WriteWideString(std::string_view n, const std::string& v, int) override { Add(n, "W:" + v); }
  void WriteDateTime(std::string_view n, platform::TDateTime v, int) override { Add(n, std::to_string(v.Value())); }
  void WriteDouble(std::string_view n, double v, int) override { Add(n, std::to_string(v)); }
  void WriteVariant(std::string_view n, const Variant& v, int) override { Add(n, v.Text()); }
  // Goes back into WriteComplex with the same serializer, so the fields of the nested object, and
  // its class announcements, land between the braces.
  void WriteStruct(std::string_view n, ComplexBase& v, int) override {
    Add(std::string(n) + "{");
    WriteComplex(v, *this);
    Add("}");
  }
  void WriteArray(std::string_view n, ArrayBase& v, int) override {
    Add(std::string(n) + "[");
    WriteComplex(v, *this);
    Add("]");
  }

  bool ReadInteger(std::string_view n, std::int32_t& v, int) override { return Get(n, [&](auto& t) { v = std::stoi(t); }); }
  bool ReadInt64(std::string_view n, std::int64_t& v, int) override { return Get(n, [&](auto& t) { v = std::stoll(t); }); }
  // Expects the ordinal in digits, whereas WriteEnumerated logs the name of the value. A log line
  // can therefore not be fed back as it stands.
  bool ReadEnumerated(std::string_view n, const EnumInfo*, std::int32_t& v, int) override {
    return Get(n, [&](auto& t) { v = std::stoi(t); });
  }
  bool ReadUTF8String(std::string_view n, std::string& v, int) override { return Get(n, [&](auto& t) { v = t; }); }
  bool ReadWideString(std::string_view n, std::string& v, int) override { return Get(n, [&](auto& t) { v = t; }); }
  // This kind and the ones below report the field as absent, whatever `values` contains.
  bool ReadDateTime(std::string_view, platform::TDateTime&, int) override { return false; }
  bool ReadDouble(std::string_view, double&, int) override { return false; }
  bool ReadVariant(std::string_view, Variant&, int) override { return false; }
  bool ReadStruct(std::string_view, ComplexBase&, int) override { return false; }
  bool ReadArray(std::string_view, ArrayBase&, int) override { return false; }

 private:
  void Add(std::string_view name, std::string_view value) { Add(std::string(name) + "=" + std::string(value)); }
  void Add(const std::string& line) { log += (log.empty() ? "" : " ") + line; }
  template <class F>
  bool Get(std::string_view name, F f) {
    // The lookup does not use the entry up, so a field read once for each class level gets the
    // same text each time. When the name is missing, the target variable is left untouched.
    auto it = values.find(std::string(name));
    if (it == values.end()) return false;
    f(it->second);
    return true;
  }
  bool strict_;
};

TEST(Serializer, StrictOrderFollowsTheDeclarationAndAlphabeticalOrderOtherwise) {
  GeoReferenciamento_Intf::TSetorColeta coleta;
  coleta.Codigo = 4;
  RecordingSerializer strict(true), sorted(false);
  WriteComplex(coleta, strict);
  WriteComplex(coleta, sorted);
  // Strict order keeps the three dates ahead of Codigo as declared and announces the class first.
  // The sorted form starts with Codigo and has no announcement.
  EXPECT_EQ(strict.log, "<TSetorColeta> DataInicio=0.000000 DataFim=0.000000 DataHistorico=0.000000 Codigo=4");
  EXPECT_EQ(sorted.log, "Codigo=4 DataFim=0.000000 DataHistorico=0.000000 DataInicio=0.000000");
}

TEST(Serializer, RedeclaredFieldIsWrittenTwiceInStrictOrderAndOnceOtherwise) {
  ex::TVeiculoExemploPeriodo record;
  record.CodigoOperacao = 5;
  // The cast reaches the member of the base class that the derived one hides. The different
  // values, 9 here and 5 above, show which of the two was written.
  static_cast<ex::TVeiculoExemplo&>(record).CodigoOperacao = 9;
  RecordingSerializer strict(true), sorted(false);
  WriteComplex(record, strict);
  WriteComplex(record, sorted);
  EXPECT_EQ(strict.log,
            "<TVeiculoExemplo> CodigoVeiculo=0 Placa= CodigoOperacao=9 Operacao= "
            "<TVeiculoExemploPeriodo> DataInicio=0.000000 CodigoOperacao=5 Ativo=False");
  // The field appears once, with the derived value 5; the 9 of the base class does not travel in
  // this order.
  EXPECT_EQ(sorted.log, "Ativo=False CodigoOperacao=5 CodigoVeiculo=0 DataInicio=0.000000 Operacao= Placa=");

  RecordingSerializer reader(true);
  // A single entry serves both levels: the strict reader asks for CodigoOperacao at the base and
  // again at the derived level, so both members end up as 7.
  reader.values = {{"CodigoOperacao", "7"}, {"Placa", "P"}};
  ReadComplex(record, reader);
  EXPECT_EQ(record.CodigoOperacao, 7);
  EXPECT_EQ(static_cast<ex::TVeiculoExemplo&>(record).CodigoOperacao, 7);
  EXPECT_EQ(record.Placa, "P");
}

TEST(Serializer, NestedObjectsAndArrayElements) {
  ex::TItemExemplo item;
  item.Nome = "n";
  item.Status = ex::StatusExemplo::Enviado;
  item.GetCodigos().Add(3);
  item.GetCodigos().Add(4);
  RecordingSerializer strict(true);
  WriteComplex(item, strict);
  // Inside the brackets there is no class announcement, even in strict order, while the nested
  // object announces its own. Veiculo is written with its default values although the test does
  // not touch it.
  EXPECT_EQ(strict.log,
            "<TItemExemplo> Nome=W:n Hodometro=0 Valor= Status=StatusExemplo_Enviado Codigos[ item0=3 item1=4 ] "
            "Veiculo{ <TVeiculoExemplo> CodigoVeiculo=0 Placa= CodigoOperacao=0 Operacao= }");
}

TEST(Serializer, ImportedClassesAreAlwaysStrictAndCarryTheirAttributes) {
  ex::TSoapExemplo record;
  record.Codigo = 2;
  RecordingSerializer sorted(false);
  WriteComplex(record, sorted);
  // The serializer asks for sorted order, yet the class is announced and Nome comes before Codigo.
  // Alphabetical order would put Codigo first.
  EXPECT_EQ(sorted.log, "<TSoapExemplo> Nome=W: Codigo=2");
  const ClassInfo& array = ex::ArrayOfSoapExemplo::Info();
  ASSERT_EQ(array.attribute_count, 2);
  EXPECT_STREQ(array.attributes[1].name, "maxOccurs");
  EXPECT_STREQ(array.attributes[1].value, "-1");
  EXPECT_STREQ(ex::TSoapExemplo::Info().attributes[0].value, "urn:exemplo");
}

}  // namespace
}  // namespace quorvel::contracts
