// Body text of outgoing messages: member order, value kinds and the date-as-text rule by topic.
#include <gtest/gtest.h>

#include "common/manager/message_body.h"
#include "common/sync/external_exception.h"
#include "contracts/generated/ServidorDataBase_Intf.h"

namespace quorvel::common {
namespace {

using platform::TDateTime;

// As a number this is 40301.5882986111: whole days, plus 14:07:09 as a fraction of a day, 50,829 s
// / 86,400 s.
const TDateTime k2010 = TDateTime::FromParts({2010, 5, 3, 14, 7, 9, 0});

// Each row gives names, values and the exact text expected. Null becomes an empty string rather
// than a JSON null, a slash is escaped, and no names at all still give an object.
TEST(ArraysToString, ValuesInOrderByKind) {
  struct Caso {
    const char* nome;
    std::vector<std::string> nomes;
    std::vector<MessageValue> valores;
    bool data_texto;
    // The text is compared byte for byte, so member order and number format count too. The 64-bit
    // row has more digits than a double can hold, and the currency row shows the stored integer
    // divided by 10,000: 123450 gives 12.345.
    const char* esperado;
  };
  const Caso casos[] = {
      {"int and null", {"A", "B"}, {std::int32_t{1}, nullptr}, false, R"({"A":1,"B":""})"},
      {"text escapes", {"T"}, {"a\"b/c"}, false, R"({"T":"a\"b\/c"})"},
      {"double", {"D"}, {75.5}, false, R"({"D":75.5})"},
      {"date as number", {"DataHora"}, {k2010}, false, R"({"DataHora":40301.5882986111})"},
      {"date as text", {"DataHora"}, {k2010}, true, R"({"DataHora":"2010-05-03 14:07:09"})"},
      {"int64 kept whole", {"N"}, {std::int64_t{1234567890123456789}}, false,
       R"({"N":1234567890123456789})"},
      // Kinds without a rule of their own are numbers, never a Boolean read from their text.
      {"short", {"S"}, {std::int16_t{5}}, false, R"({"S":5})"},
      {"byte", {"Y"}, {std::uint8_t{0}}, false, R"({"Y":0})"},
      {"currency", {"C"}, {Currency{123450}}, false, R"({"C":12.345})"},
      {"boolean", {"rua", "b"}, {true, false}, false, R"({"rua":true,"b":false})"},
      {"empty", {}, {}, false, "{}"},
  };
  // The row's name is printed on failure, since all rows share this one check.
  for (const auto& c : casos)
    EXPECT_EQ(ArraysToString(c.nomes, c.valores, {}, {}, c.data_texto), c.esperado) << c.nome;
}

TEST(ArraysToString, ValuesThenObjects) {
  contracts::ServidorDataBase_Intf::ListaInteiro lista;
  lista.Add(5);
  lista.Add(9);
  contracts::ServidorDataBase_Intf::TEndereco endereco;
  endereco.Cidade = "São Paulo";
  // Plain values come first and objects after them, all as members of one JSON object. Objects are
  // passed by address, and their unset text members are written as empty strings rather than left
  // out.
  EXPECT_EQ(ArraysToString({"x"}, {std::int32_t{1}}, {"Mensagem", "E"}, {&lista, &endereco}, false),
            R"({"x":1,"Mensagem":[5,9],"E":{"Estado":"","Cidade":"São Paulo","Endereco":"",)"
            R"("Numero":"","Cep":"","Bairro":"","Pais":""}})");
}

// Names and values must pair up, and so must object names and objects; either mismatch raises the
// exception.
TEST(ArraysToString, MismatchedListsRaiseTheExternalException) {
  contracts::ServidorDataBase_Intf::TEndereco endereco;
  const std::string texto =
      "Quantidade de parametros e valores divergem para serem convertidos em mensagem para o "
      "ACTIVEMQ";
  try {
    ArraysToString({"A", "B"}, {std::int32_t{1}}, {}, {}, false);
    FAIL() << "no exception";
  } catch (const EExternalException& e) {
    // The message is compared as well as the type, which is why this case uses try and catch
    // instead of EXPECT_THROW.
    EXPECT_EQ(e.what(), texto);
  }
  // Here the plain lists agree, both being empty, and only the objects are one short.
  EXPECT_THROW(ArraysToString({}, {}, {"E", "F"}, {&endereco}, false), EExternalException);
}

// Lists and single values have separate topic rules. "Bridge.HistoricosRastreamentoSetores" tells
// them apart: dates are text in a list but numbers as single values.
TEST(ArraysToString, DateAsTextByTopic) {
  struct Caso {
    const char* topico;
    bool lista;
    bool valores;
  };
  const Caso casos[] = {
      {"DBClient", false, false},
      {"DBClient.Bridge.Setores", true, true},
      {"Bridge.HistoricosRastreamentoSetores", true, false},
      {"DBClient.Bridge.Reprocessamento", true, true},
      {"dbclient.bridge.setores", false, false},  // case counts
      {"TarnwellHistorico", false, false},
  };
  for (const auto& c : casos) {
    // The topic is printed on failure to show which row broke.
    EXPECT_EQ(DateAsTextForArray(c.topico), c.lista) << c.topico;
    EXPECT_EQ(DateAsTextForValues(c.topico), c.valores) << c.topico;
  }
}

}  // namespace
}  // namespace quorvel::common
