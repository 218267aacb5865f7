// JSON translation: the wire form of each field kind, the reading rules and their errors.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "contracts/generated/Example_Intf.h"
#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "contracts/json/fuzz/tree_reference.h"
#include "contracts/json/json_text.h"
#include "contracts/runtime/errors.h"
#include "contracts/tests/contract_test_support.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {
namespace {

using namespace testsupport;
using nlohmann::ordered_json;
namespace ex = Example_Intf;
namespace geo = GeoReferenciamento_Intf;

// Date-times travel as days since 1899-12-30. This one is 40301 whole days plus 14:07:09, which is
// 50829 of 86400 seconds or 0.5882986111, so the tests below expect 40301.5882986111 in number
// form.
const platform::TDateTime kMay3 = platform::TDateTime::FromParts({2010, 5, 3, 14, 7, 9, 0});

// Reads through the tree reader and checks that the text reader gives the same object or the
// same kind of error.
template <class T>
std::unique_ptr<T> Read(const std::string& text) {
  // The value under test sits between two other members, so the text reader has to step over A and
  // pick out M by its name before it can read anything.
  const std::string body = "{\"A\":0,\"M\":" + text + ",\"Z\":[{}]}";
  std::unique_ptr<ComplexBase> from_text;
  try {
    from_text = JsonTextMemberToObjetoRO(body, "M", T::Info(), AllUnitsRegistry());
  } catch (const ContractError& text_error) {
    // An error from the text reader is accepted just when the tree reader fails on the same input,
    // so the text is replayed through the tree reader inside the handler.
    try {
      JsonToObjeto<T>(ordered_json::parse(text), AllUnitsRegistry());
    } catch (const ContractError& tree_error) {
      // typeid on these references yields the class that was really thrown, so two different
      // subclasses count as a mismatch although both are caught as ContractError.
      EXPECT_EQ(typeid(text_error), typeid(tree_error)) << text << ": " << text_error.what() << " / "
                                                        << tree_error.what();
      // Inside the inner handler a bare throw passes on the tree reader's error, and that is the
      // one an EXPECT_THROW around Read gets to judge.
      throw;
    }
    // Reached when the tree reader accepted what the text reader refused. The inner handler is not
    // active here, so the throw below passes on the text reader's error.
    ADD_FAILURE() << text << ": only the text reader failed: " << text_error.what();
    throw;
  }
  auto object = JsonToObjeto<T>(ordered_json::parse(text), AllUnitsRegistry());
  // The null test comes first because the text reader returns null when it finds no such member,
  // and the comparison dereferences the pointer.
  EXPECT_TRUE(from_text && SameContent(*from_text, *object)) << text;
  return object;
}

// Numbers keep at most 15 significant digits: 0.1 + 0.2 is stored as 0.30000000000000004 and comes
// out as 0.3. Plain notation gives way to an exponent between 123456789012345 and 1e15 at the top
// and between 0.0001 and 1e-5 at the bottom. The exponent has a capital E with no plus sign or
// padding, and negative zero loses its sign.
TEST(JsonText, NumbersInTheGeneralForm) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"},          {0.5, "0.5"},        {40301.5882986111, "40301.5882986111"},
      {1e20, "1E20"},      {1.5e-7, "1.5E-7"},  {0.0001, "0.0001"},
      {1e-5, "1E-5"},      {-2.5, "-2.5"},      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},      {0.1 + 0.2, "0.3"},  {-0.0, "0"},
      {75.5, "75.5"},      {1.0 / 3, "0.333333333333333"},
  };
  for (const auto& [value, text] : cases) {
    // The function appends, so each case needs its own empty string.
    std::string out;
    AppendJsonNumber(out, value);
    EXPECT_EQ(out, text) << value;
  }
  // JSON has no notation for NaN, so null stands in for it and the document stays parseable.
  std::string nan;
  AppendJsonNumber(nan, std::nan(""));
  EXPECT_EQ(nan, "null");
}

TEST(JsonText, StringEscapes) {
  std::string out;
  // The space after \x1f has to stay: a C++ hex escape takes in every hex digit that follows, so
  // it would swallow the first letter of the next word.
  AppendJsonString(out, "a\"b/c\\d\b\t\n\f\r\x01\x1f ação");
  EXPECT_EQ(out, R"("a\"b\/c\\d\b\t\n\f\r\u0001\u001F ação")");
  // Trees written with the same rules, members in insertion order.
  const auto tree = ordered_json::parse(R"({"z":1,"a":[0.5,true,null,"/"],"m":-3})");
  EXPECT_EQ(JsonText(tree), R"({"z":1,"a":[0.5,true,null,"\/"],"m":-3})");
}

// The last argument of ObjectBodyText chooses between dates as day numbers and dates as text. An
// unset date is day 0, which in text form is 1899-12-30 00:00:00 rather than an empty string.
TEST(JsonWrite, DeclarationOrderAndDateNumbers) {
  geo::TSetorColeta coleta;
  coleta.DataInicio = kMay3;
  coleta.Codigo = 12;
  EXPECT_EQ(ObjectBodyText("S", coleta, false),
            R"({"S":{"DataInicio":40301.5882986111,"DataFim":0,"DataHistorico":0,"Codigo":12}})");
  EXPECT_EQ(ObjectBodyText("S", coleta, true),
            R"({"S":{"DataInicio":"2010-05-03 14:07:09","DataFim":"1899-12-30 00:00:00",)"
            R"("DataHistorico":"1899-12-30 00:00:00","Codigo":12}})");
}

// Asking for date text is not enough: the field's name decides as well. Parcial1_Tempo holds the
// same instant as DataExecucao but lacks Data in its name, so it stays a number, also inside a
// nested record. Receivers therefore see both forms in one document.
TEST(JsonWrite, DateTextOnlyForNamesWithData) {
  geo::TParcial parcial;
  parcial.Parcial1_Tempo = kMay3;
  geo::TSetorRealizado sector;
  sector.DataExecucao = kMay3;
  sector.GetParciaisExecutadas().Parcial1_Tempo = kMay3;
  const auto json = ordered_json::parse(ObjectBodyText("S", sector, true));
  EXPECT_EQ(json["S"]["DataExecucao"], "2010-05-03 14:07:09");
  EXPECT_EQ(json["S"]["DataHoraSetorFim"], "1899-12-30 00:00:00");
  EXPECT_EQ(json["S"]["ParciaisExecutadas"]["Parcial1_Tempo"], 40301.5882986111);
  EXPECT_EQ(json["S"]["TempoColeta"], 0);
}

// Wire forms that differ from what the C++ type suggests: an enumeration is its ordinal in quotes,
// a boolean is the string True or False, and a null Variant is an empty string. Integers stay bare
// and must not pass through a double on the way, or 9007199254740993 would end in 2.
TEST(JsonWrite, KindsOfFields) {
  ex::TItemExemplo item;
  item.Nome = "Setor A";
  item.Hodometro = 9007199254740993;  // 2^53 + 1: not exact through a double
  item.Status = ex::StatusExemplo::Falhou;
  item.Valor = Variant::MakeNull();
  item.GetCodigos().Add(5);
  item.GetCodigos().Add(9);
  EXPECT_EQ(ObjectBodyText("I", item, false),
            R"({"I":{"Nome":"Setor A","Hodometro":9007199254740993,"Valor":"","Status":"2","Codigos":[5,9],)"
            R"("Veiculo":{"CodigoVeiculo":0,"Placa":"","CodigoOperacao":0,"Operacao":""}}})");
  geo::TSetorRealizado sector;
  sector.Ativo = true;
  EXPECT_EQ(ordered_json::parse(ObjectBodyText("S", sector, false))["S"]["Ativo"], "True");
  // Writing must not change the object: the nested record appears with its default values, yet the
  // lazy field is still not created.
  EXPECT_FALSE(item.Veiculo.Created());  // written without being created
}

TEST(JsonWrite, ArraysItemByItem) {
  Mobile_Intf::ListaMobile list;
  list.Add().CRC = 1;
  list.Add().CRC = 2;
  const auto body = ordered_json::parse(ObjectBodyText("Mensagem", list, true));
  ASSERT_EQ(body["Mensagem"].size(), 2u);
  EXPECT_EQ(body["Mensagem"][1]["CRC"], 2);
  // A nested list that was never touched is written as an empty array, not left out or set to
  // null.
  EXPECT_EQ(body["Mensagem"][0]["ListaCampos"], ordered_json::array());

  // Items of every scalar kind are written, never left out.
  ex::ListaStatusExemplo statuses;
  statuses.Add(ex::StatusExemplo::Cancelado);
  ex::ListaFlagsExemplo flags;
  flags.Add(true);
  flags.Add(false);
  ex::ListaHodometrosExemplo odometers;
  odometers.Add(1234567890123456789);
  ex::ListaTextosExemplo texts;
  texts.Add("ação");
  ex::ListaValoresExemplo values;
  // The Variant holds a plain double here, and a list item has no field name to match, so it stays
  // a number although date text is asked for below.
  values.Add(kMay3.Value());
  EXPECT_EQ(ObjectBodyText("L", statuses, false), R"({"L":["3"]})");
  EXPECT_EQ(ObjectBodyText("L", flags, false), R"({"L":["True","False"]})");
  EXPECT_EQ(ObjectBodyText("L", odometers, false), R"({"L":[1234567890123456789]})");
  EXPECT_EQ(ObjectBodyText("L", texts, false), R"({"L":["ação"]})");
  EXPECT_EQ(ObjectBodyText("L", values, true), R"({"L":[40301.5882986111]})");
}

// Two writers exist, one building a tree and one appending text directly. They must agree byte for
// byte, so the direct text is spliced into the expected document by hand and compared with the
// serialized tree.
TEST(JsonWrite, TreeAndTextAgree) {
  Tarnwell_Intf::TPeriodicosRecebidos periodic;
  periodic.NumeroSerie = "ABC";
  periodic.GetPosicao().DataHora = kMay3;
  ordered_json root;
  ObjetoToJSon("Posicao", periodic, root, true);
  ObjetoToJSon("Lista", Tarnwell_Intf::ListaString(), root, true);
  std::string value;
  JsonTextWriter writer(value);
  WriteObjectJson(writer, periodic, true);
  EXPECT_EQ(JsonText(root), "{\"Posicao\":" + value + ",\"Lista\":[]}");
  // When the target is an array, the name has no use and is passed empty. Items of a list are
  // appended one by one, so the string lands at index 0 itself rather than in a nested array, and
  // the record follows at index 1.
  ordered_json list = ordered_json::array();
  Tarnwell_Intf::ListaString strings;
  strings.Add("a");
  CriarListaJSon("", strings, list, false);
  ObjetoToJSon("", periodic, list, false);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(RecuperarPropriedadesObjeto(periodic), 6);
}

// Members are matched by name, so the unknown Extra is ignored and an absent member leaves its
// default. For the Variant field that default is an empty string, not null.
TEST(JsonRead, ScalarRules) {
  auto item = Read<ex::TItemExemplo>(
      R"({"Nome":"ação","Hodometro":9007199254740993,"Valor":"x","Status":"2","Extra":1})");
  EXPECT_EQ(item->Nome, "ação");
  EXPECT_EQ(item->Hodometro, 9007199254740993);
  EXPECT_EQ(item->Valor, Variant("x"));
  EXPECT_EQ(item->Status, ex::StatusExemplo::Falhou);

  auto empty = Read<ex::TItemExemplo>("{}");
  EXPECT_EQ(empty->Nome, "");
  EXPECT_EQ(empty->Hodometro, 0);
  EXPECT_EQ(empty->Valor, Variant(""));
  EXPECT_EQ(empty->Status, ex::StatusExemplo::Pronto);

  // A fraction meant for an integer field is cut toward zero, 3.7 to 3 and -3.7 to -3. Items of an
  // integer list follow another rule, tested in NestedRecordsAndArrays.
  EXPECT_EQ(Read<ex::TVeiculoExemplo>(R"({"CodigoVeiculo":3.7})")->CodigoVeiculo, 3);
  EXPECT_EQ(Read<ex::TVeiculoExemplo>(R"({"CodigoVeiculo":-3.7})")->CodigoVeiculo, -3);
  EXPECT_EQ(Read<ex::TVeiculoExemplo>(R"({"CodigoVeiculo":-2147483648})")->CodigoVeiculo, INT32_MIN);
  EXPECT_EQ(Read<geo::TSetorColeta>(R"({"DataInicio":40301.5882986111})")->DataInicio.Value(), 40301.5882986111);
}

// Enumerations and booleans share one rule for quoted text: an integer is taken as the ordinal,
// True in any case counts as 1, and text that means nothing counts as 0. The string 0.5 gives 1,
// so a fraction is not rounded or cut as elsewhere.
TEST(JsonRead, EnumerationAndBooleanRule) {
  struct Case {
    const char* text;
    int ordinal;
  };
  for (const Case& c : {Case{"\"2\"", 2}, Case{"\"abc\"", 0}, Case{"\"\"", 0}, Case{"\"True\"", 1}, Case{"\"0.5\"", 1},
                        Case{"\"FALSE\"", 0}}) {
    auto item = Read<ex::TItemExemplo>(std::string(R"({"Status":)") + c.text + "}");
    EXPECT_EQ(static_cast<int>(item->Status), c.ordinal) << c.text;
  }
  for (const char* text : {"\"True\"", "\"true\"", "\"TRUE\"", "\"1\""})
    EXPECT_TRUE(Read<ex::TVeiculoExemploPeriodo>(std::string(R"({"Ativo":)") + text + "}")->Ativo) << text;
  // The ordinal must exist in the enumeration. For a boolean just 0 and 1 do, so 2 is refused
  // instead of being taken as true.
  EXPECT_THROW(Read<ex::TItemExemplo>(R"({"Status":"7"})"), ERangeError);
  EXPECT_THROW(Read<ex::TItemExemplo>(R"({"Status":"-1"})"), ERangeError);
  EXPECT_THROW(Read<ex::TVeiculoExemploPeriodo>(R"({"Ativo":"2"})"), ERangeError);
  // A JSON true is a type error, because the field is read from a string, the same form the writer
  // produces.
  EXPECT_THROW(Read<ex::TVeiculoExemploPeriodo>(R"({"Ativo":true})"), EJsonTypeError);
  auto notice = Read<TipoGeoReferenciamento_Intf::TNotificacaoColetor>(R"({"Status":"1"})");
  EXPECT_EQ(notice->Status, TipoGeoReferenciamento_Intf::StatusNotificacao::AguardandoHistorico);
}

// Wrong kinds raise EJsonTypeError and numbers that do not fit raise ERangeError, so callers can
// tell the two apart. A null is refused for a string field, although a nested record or list
// accepts it.
TEST(JsonRead, WrongTypesAndRangesAreErrors) {
  const char* bad[] = {
      R"({"Nome":5})",          R"({"Nome":null})",          R"({"Hodometro":"5"})",
      R"({"Valor":1})",         R"({"Veiculo":[]})",         R"({"Codigos":{}})",
      R"({"Veiculo":{"CodigoVeiculo":"1"}})", R"([])",
  };
  for (const char* text : bad) EXPECT_THROW(Read<ex::TItemExemplo>(text), EJsonTypeError) << text;
  // The date text that the writer can produce is not readable: a date field takes numbers alone,
  // so a round trip needs the number form.
  EXPECT_THROW(Read<geo::TSetorColeta>(R"({"DataInicio":"2010-05-03 14:07:09"})"), EJsonTypeError);
  // Each value lies outside the 32-bit range; the last two miss it by exactly one at either end.
  for (const char* text : {R"({"CodigoVeiculo":3e10})", R"({"CodigoVeiculo":2147483648})",
                           R"({"CodigoVeiculo":-2147483649})"})
    EXPECT_THROW(Read<ex::TVeiculoExemplo>(text), ERangeError) << text;
  EXPECT_THROW(Read<ex::TItemExemplo>(R"({"Hodometro":1e19})"), ERangeError);
  // This is 2^64 - 1, which the library holds as an unsigned integer. A plain cast to a signed
  // 64-bit field would turn it into -1 without any error.
  EXPECT_THROW(Read<ex::TItemExemplo>(R"({"Hodometro":18446744073709551615})"), ERangeError);
}

// Accepted days run from -693593, in year 1, to 11274306, in year 32767, and the last two cases
// lie one day outside. Below zero the fraction is still a time within the same day: -693593.5 is
// accepted although -693594 is not. The huge values also have to be refused before any conversion
// to an integer could overflow.
TEST(JsonRead, DateTimeOutsideTheCalendarIsARangeError) {
  for (const char* text : {R"({"DataInicio":1e300})", R"({"DataInicio":-1e19})",
                           R"({"DataInicio":-693594})", R"({"DataInicio":11274307})"})
    EXPECT_THROW(Read<geo::TSetorColeta>(text), ERangeError) << text;
  // The first and the last day of the calendar are still dates.
  EXPECT_EQ(Read<geo::TSetorColeta>(R"({"DataInicio":-693593.5})")->DataInicio.ToParts().year, 1);
  EXPECT_EQ(Read<geo::TSetorColeta>(R"({"DataInicio":11274306.5})")->DataInicio.ToParts().year, 32767);
}

// A member given twice: the text reader and the tree ParseJsonText builds both keep the first,
// at every level (the body's member, a scalar, a nested record, a nested list).
TEST(JsonRead, MemberGivenTwiceKeepsTheFirstInBothReaders) {
  // The later copies carry members the first ones lack. Operacao in the second Veiculo must not be
  // merged into the first, so a repeated record is dropped as a whole.
  const std::string twice =
      R"({"M":{"Nome":"a","Hodometro":1,"Nome":"b","Veiculo":{"Placa":"P","Placa":"Q"},)"
      R"("Codigos":[1,2],"Veiculo":{"Operacao":"O"},"Codigos":[3],"Hodometro":2},"M":{"Nome":"c"}})";
  const std::string once = R"({"M":{"Nome":"a","Hodometro":1,"Veiculo":{"Placa":"P"},"Codigos":[1,2]}})";
  const auto& registry = AllUnitsRegistry();
  const auto expected = JsonToObjeto<ex::TItemExemplo>(ordered_json::parse(once).at("M"), registry);
  // Read cannot serve here, since it builds its tree with the library's parse; the rule under test
  // belongs to ParseJsonText.
  const auto from_tree = JsonToObjeto<ex::TItemExemplo>(ParseJsonText(twice).at("M"), registry);
  const auto from_text = JsonTextMemberToObjetoRO(twice, "M", ex::TItemExemplo::Info(), registry);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(ObjectBodyText("M", *from_tree, false), ObjectBodyText("M", *expected, false));
  EXPECT_EQ(ObjectBodyText("M", *from_text, false), ObjectBodyText("M", *expected, false));
  // Malformed text gives a discarded value instead of an exception, so callers have to test for it
  // before use.
  EXPECT_TRUE(ParseJsonText("{\"a\":").is_discarded());
}

// Many members in one object: the first of a repeated name still wins, whichever of the two
// look-ups (a short list, then a hash set) holds the names by then.
TEST(JsonRead, ManyMembersKeepTheFirstOfARepeatedName) {
  std::string text = "{";
  // Forty names make the object outgrow the short list. The repeats then cover the first name, an
  // early one and the last, so names must survive the move to the set.
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += R"("k3":-1,"k39":-1,"k0":-1,"inner":{"k3":7,"k3":8}})";
  const auto tree = ParseJsonText(text);
  ASSERT_FALSE(tree.is_discarded());
  // Forty numbered members plus inner; the three repeats add nothing.
  EXPECT_EQ(tree.size(), 41u);
  EXPECT_EQ(tree.at("k0"), 0);
  EXPECT_EQ(tree.at("k3"), 3);
  EXPECT_EQ(tree.at("k39"), 39);
  // Names are tracked per object: k3 is already taken outside, yet inside inner it is new, and
  // there again the first value, 7, wins.
  EXPECT_EQ(tree.at("inner").at("k3"), 7);
}

// The tree is nlohmann's own, but for repeated names: the same value types, member order and
// failures, a repeated name dropped with everything under it at any depth.
TEST(JsonRead, TreeIsTheLibraryParseWithoutRepeatedNames) {
  std::string wide = "{";
  // Each member is itself an object with a repeated name, so dropping happens at two depths while
  // the outer name list grows.
  for (int i = 0; i < 40; ++i) wide += fmt::format("\"k{}\":{{\"k\":{},\"k\":[{}]}},", i, i, i);
  wide += R"("k5":{"x":1},"k39":2,"k0":[0]})";
  // The repeated name lies under 500 open arrays, so the state kept per level is exercised far
  // down.
  const std::string deep = std::string(500, '[') + R"({"a":1,"a":2})" + std::string(500, ']');
  // Well-formed texts come first, up to wide and deep. From the empty string on they are
  // malformed: cut short, a trailing comma, a stray character, a leading zero, a number too large
  // for a double, a lone surrogate, an overlong UTF-8 sequence. One is cut off inside a value that
  // would be dropped anyway, so skipped parts must still be checked.
  const std::string texts[] = {
      R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5,"e":1e2,"f":-0,"g":"t\u00e9\n","h":null,"i":true})",
      R"({"a":{"x":1,"x":{"y":[1,{"x":2,"x":3}]}},"a":{"z":1},"b":[{"a":1,"a":2},{"a":3}],"c":[[],{}]})",
      R"({"a":[{"k":1,"k":{"k":2,"k":3}}],"a":{"k":[{"k":1}]},"b":"\ud83d\ude00"})",
      R"([1,{"a":1,"a":2},"x"])", "7", R"("text")", "null", "\xEF\xBB\xBF{\"a\":1}", " {} ", wide, deep,
      "", "{", R"({"a":1,})", R"({"a":1}x)", R"({"a":01})", R"({"a":1e400})", R"({"a":"\ud800"})",
      "{\"a\":\"\xC0\xAF\"}", R"({"a":{"a":1,"a":)", "[1,2"};
  for (const std::string& text : texts) {
    const auto tree = ParseJsonText(text);
    EXPECT_TRUE(reference::SameTree(tree, reference::FirstWinsParse(text))) << text << "\n" << tree.dump();
  }
  EXPECT_TRUE(ParseJsonText("{").is_discarded());
  // k5, k39 and k0 come again at the end and are dropped, which leaves the original forty.
  EXPECT_EQ(ParseJsonText(wide).size(), 40u);
}

TEST(JsonRead, NestedRecordsAndArrays) {
  // A missing or null nested record stays empty; a nested list fills only when not empty.
  for (const char* text : {"{}", R"({"Veiculo":null,"Codigos":null})", R"({"Codigos":[]})"}) {
    auto item = Read<ex::TItemExemplo>(text);
    EXPECT_EQ(item->GetVeiculo().CodigoVeiculo, 0) << text;
    EXPECT_EQ(item->GetCodigos().Count(), 0) << text;
  }
  // List items are rounded with halves going to the even neighbour: 3.5 gives 4, 2.5 gives 2 and
  // -0.5 gives 0. A quoted number is accepted as an item too, unlike in an integer field.
  auto item = Read<ex::TItemExemplo>(R"({"Veiculo":{"Placa":"P"},"Codigos":[3.5,2.5,"7",-0.5]})");
  EXPECT_EQ(item->GetVeiculo().Placa, "P");
  ASSERT_EQ(item->GetCodigos().Count(), 4);
  EXPECT_EQ(item->GetCodigos()[0], 4);
  EXPECT_EQ(item->GetCodigos()[1], 2);
  EXPECT_EQ(item->GetCodigos()[2], 7);
  EXPECT_EQ(item->GetCodigos()[3], 0);
  EXPECT_THROW(Read<ex::TItemExemplo>(R"({"Codigos":[1,"x"]})"), EJsonTypeError);
  // 4294967296 is 2^32, which would become 0 if it were simply cut to 32 bits.
  EXPECT_THROW(Read<ex::TItemExemplo>(R"({"Codigos":[1,4294967296]})"), ERangeError);

  // The same number fits here, because this field is 64 bits wide.
  auto mobile = Read<Mobile_Intf::TMobile>(
      R"({"Hodometro":4294967296,"ListaCampos":[{"IdCampo":"a"},{"IdCampo":"b","Status":2}]})");
  EXPECT_EQ(mobile->Hodometro, 4294967296);
  ASSERT_EQ(mobile->GetListaCampos().Count(), 2);
  EXPECT_EQ(mobile->GetListaCampos()[1].IdCampo, "b");
  EXPECT_EQ(mobile->GetListaCampos()[1].Status, 2);

  auto status = Read<TipoGeoReferenciamento_Intf::TStatusComando>(R"({"Codigo":1})");
  EXPECT_EQ(status->GetListaPontos().Count(), 0);
}

TEST(JsonRead, TopLevelArrays) {
  // A null element still takes up its place, so the indexes of later elements match the JSON
  // array.
  auto list = Read<Mobile_Intf::ListaMobile>(R"([{"CRC":1},null,{"CRC":3}])");
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(list->GetItems(0)->CRC, 1);
  EXPECT_EQ(list->GetItems(1)->CRC, 0);  // a null element leaves the empty item
  EXPECT_EQ(Read<TipoGeoReferenciamento_Intf::ListaVeiculosAtualizarCG>("[]")->Count(), 0);
  // An element that cannot be read fails the whole list instead of a half-filled one.
  EXPECT_THROW(Read<Mobile_Intf::ListaMobile>(R"([{"CRC":1},{"CRC":2},{"CRC":"3"}])"), EJsonTypeError);
  EXPECT_THROW(Read<Mobile_Intf::ListaMobile>(R"({"CRC":1})"), EJsonTypeError);

  // A string list converts other scalars to text in the writer's spelling, True with a capital,
  // and null becomes empty. This is looser than a string field, which refuses both numbers and
  // null.
  auto strings = Read<Tarnwell_Intf::ListaString>(R"(["a",5,2.5,true,null])");
  ASSERT_EQ(strings->Count(), 5);
  EXPECT_EQ(strings->GetItems(1), "5");
  EXPECT_EQ(strings->GetItems(2), "2.5");
  EXPECT_EQ(strings->GetItems(3), "True");
  EXPECT_EQ(strings->GetItems(4), "");
  // A Variant list keeps the type of each element instead, so 5 stays an integer, 2.5 a double and
  // null a real null.
  auto variants = Read<Tarnwell_Intf::ListaVariant>(R"(["a",5,2.5,true,null])");
  EXPECT_EQ(variants->GetItems(1), Variant(int64_t{5}));
  EXPECT_EQ(variants->GetItems(2), Variant(2.5));
  EXPECT_TRUE(variants->GetItems(4).IsNull());

  // A null pointer means there is no value to read, and the answer is null rather than an error or
  // an empty list.
  EXPECT_EQ(JsonToObjetoRO(static_cast<const ordered_json*>(nullptr), Mobile_Intf::ListaMobile::Info(),
                           AllUnitsRegistry()),
            nullptr);
}

TEST(JsonRead, TextReaderFindsTheMember) {
  // The braces inside the GUID string must not count as structure while the reader skips ahead to
  // Mensagem.
  const std::string body = R"({"GUID":"{X}","Mensagem":[{"CRC":7}],"Outro":{"a":[1,{"b":2}]}})";
  auto list = JsonTextMemberToObjetoRO(body, "Mensagem", Mobile_Intf::ListaMobile::Info(), AllUnitsRegistry());
  ASSERT_NE(list, nullptr);
  auto& mobiles = static_cast<Mobile_Intf::ListaMobile&>(*list);
  ASSERT_EQ(mobiles.Count(), 1);
  // Capacity equals the element count, so reading leaves no spare slots in the list.
  EXPECT_EQ(mobiles.Capacity(), 1);
  EXPECT_EQ(mobiles[0].CRC, 7);
  // An absent member gives null, while broken text raises an error, so the caller can tell a
  // missing parameter from a damaged body.
  EXPECT_EQ(JsonTextMemberToObjetoRO(body, "Falta", Mobile_Intf::ListaMobile::Info(), AllUnitsRegistry()), nullptr);
  EXPECT_THROW(JsonTextMemberToObjetoRO("{\"Mensagem\":[", "Mensagem", Mobile_Intf::ListaMobile::Info(),
                                        AllUnitsRegistry()),
               EJsonTypeError);
}

// Filling a list that is in use resizes it to the JSON count and reuses the items that remain. A
// pointer to item 0 stays valid, and the old CRC of 9 goes back to 0 because the new element does
// not mention it.
TEST(JsonRead, ListIntoAnArrayThatHeldItems) {
  Mobile_Intf::ListaMobile list;
  list.Add().CRC = 9;
  list.Add().CRC = 8;
  Mobile_Intf::TMobile* first = list.GetItems(0);
  CriarListaRO(ordered_json::parse(R"([{"Horimetro":1}])"), list, AllUnitsRegistry());
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItems(0), first);  // copied into the existing item
  EXPECT_EQ(first->CRC, 0);
  EXPECT_EQ(first->Horimetro, 1);
}

// The reader creates objects by looking up the class name in the registry it is given, so passing
// the descriptor alone does not suffice.
TEST(JsonRead, ClassMustBeRegistered) {
  ClassRegistry empty;
  const auto body = ordered_json::parse("{}");
  EXPECT_THROW(JsonToObjetoRO(&body, Mobile_Intf::TMobile::Info(), empty), EInvalidCast);
  // Nested objects are rebuilt by the name of their class too.
  ClassRegistry partial;
  // TMobileCampos and ListaMobile are left out on purpose: the first cast fails on the outer list,
  // the second one level down, when an element of ListaCampos has to be created.
  partial.RegisterROClass(Mobile_Intf::TMobile::Info());
  partial.RegisterROClass(Mobile_Intf::ListaMobileCampos::Info());
  EXPECT_THROW(JsonToObjetoRO(&body, Mobile_Intf::ListaMobile::Info(), partial), EInvalidCast);
  const auto with_fields = ordered_json::parse(R"({"ListaCampos":[{}]})");
  EXPECT_THROW(JsonToObjetoRO(&with_fields, Mobile_Intf::TMobile::Info(), partial), EInvalidCast);
}

}  // namespace
}  // namespace quorvel::contracts
