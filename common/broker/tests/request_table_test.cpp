/*
 * Exercises name dispatch and typed reading of a JSON request. The first tests build a table of
 * handlers, pass it a task and see from the task's own record which handler ran. The others wrap
 * parsed JSON in a body and ask for members by kind, where a missing or null member gives an empty
 * value and a member of the wrong kind throws.
 */
#include "common/broker/request_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/broker/request_body.h"

namespace quorvel::common {
namespace {

// Dispatch receives just the task, so the name it looks up has to come from the task itself.
struct FakeTask {
  std::string name;
  std::vector<std::string> ran;
  std::string Funcao() const { return name; }
};

TEST(RequestTable, LooksNamesUpWithoutRegardToCase) {
  const RequestTable<FakeTask> table{
      {"Solicitar", [](FakeTask& t) { t.ran.push_back("Solicitar"); }},
      {"InformarPosição", [](FakeTask& t) { t.ran.push_back("Posicao"); }},
  };
  for (const char* name : {"Solicitar", "SOLICITAR", "solicitar", "INFORMARPOSIÇÃO"}) {
    FakeTask task{name, {}};
    EXPECT_TRUE(table.Dispatch(task)) << name;
    EXPECT_EQ(task.ran.size(), 1u) << name;
  }
  // Near misses stay misses: a prefix, a trailing blank and a name without its accents are not
  // repaired.
  for (const char* name : {"", "Solicita", "Solicitar ", "InformarPosicao"}) {
    FakeTask task{name, {}};
    EXPECT_FALSE(table.Dispatch(task)) << name;
    EXPECT_TRUE(task.ran.empty());
  }
  // Names come back as registered, in registration order, which here is not alphabetical.
  EXPECT_EQ(table.Names(), (std::vector<std::string>{"Solicitar", "InformarPosição"}));
}

TEST(RequestTable, ANameTwiceIsRefused) {
  // A lambda holds the braced list because its commas would split the macro's arguments.
  const auto build = [] {
    return RequestTable<FakeTask>{{"Escrever", [](FakeTask&) {}}, {"ESCREVER", [](FakeTask&) {}}};
  };
  EXPECT_THROW(build(), std::logic_error);
}

RequestBody Body(const std::string& text) {
  auto root = nlohmann::ordered_json::parse(text);
  return RequestBody(std::make_unique<nlohmann::ordered_json>(std::move(root)));
}

TEST(RequestBody, MembersReadAsTheirKindOrEmpty) {
  const RequestBody body = Body(
      R"({"NumeroSerie":"ABC","Codigo":12,"Real":2.5,"Neg":-2.5,"Nulo":null,"GUID":"{G}",)"
      R"("Mensagem":{"a":1},"Lista":[1,2],"Big":1e30,"Huge":18446744073709551615})");
  EXPECT_EQ(body.Text("NumeroSerie"), "ABC");
  EXPECT_EQ(body.Text("Falta"), "");
  EXPECT_EQ(body.Text("Nulo"), "");
  EXPECT_EQ(body.Guid(), "{G}");
  EXPECT_EQ(body.Integer("Codigo"), 12);
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3; truncation would give 2 and -2.
  EXPECT_EQ(body.Integer("Real"), 3);
  EXPECT_EQ(body.Integer("Neg"), -3);
  EXPECT_EQ(body.Integer("Falta"), 0);
  ASSERT_NE(body.MessageRecord(), nullptr);
  EXPECT_EQ(body.MessageRecord()->at("a"), 1);
  ASSERT_NE(body.Array("Lista"), nullptr);
  EXPECT_EQ(body.Array("Lista")->size(), 2u);
  EXPECT_EQ(body.Array("Falta"), nullptr);
  EXPECT_FALSE(body.Has("Nulo"));
  // A member of another kind is an error, never a silent default.
  EXPECT_THROW(body.Text("Codigo"), std::invalid_argument);
  EXPECT_THROW(body.Integer("NumeroSerie"), std::invalid_argument);
  EXPECT_THROW(body.Integer("Big"), std::invalid_argument);
  // This is 2^64 - 1, a whole number too large for a signed 64-bit integer.
  EXPECT_THROW(body.Integer("Huge"), std::invalid_argument);
  EXPECT_THROW(body.MessageArray(), std::invalid_argument);
  EXPECT_THROW(body.MessageText(), std::invalid_argument);
  EXPECT_THROW(body.Record("Lista"), std::invalid_argument);

  const RequestBody empty(nullptr);  // a body that did not parse
  EXPECT_EQ(empty.MessageText(), "");
  EXPECT_EQ(empty.Integer("Codigo"), 0);
  EXPECT_EQ(empty.MessageRecord(), nullptr);
}

}  // namespace
}  // namespace quorvel::common
