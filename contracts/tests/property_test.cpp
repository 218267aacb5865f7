// Every class of every unit, in both declaration variants: fill every field, write JSON, read it
// back by class name and compare through the descriptors. Covers classes added by any schema file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/tests/contract_test_support.h"

namespace quorvel::contracts {
namespace {

using namespace testsupport;

// The parameter is the declaration variant, so one test body runs once for Current and once for
// Legacy.
class EveryClass : public ::testing::TestWithParam<ContractVariant> {};

TEST_P(EveryClass, SurvivesAJsonRoundTrip) {
  // Set before anything is written or read, because the active variant decides which fields a
  // class publishes and in what order.
  ScopedVariant variant(GetParam());
  int classes = 0;
  for (const UnitInfo* unit : AllUnits()) {
    // Reading looks classes up by name and the first registered wins, so the registry has to
    // favour this unit where two units share a class name.
    const ClassRegistry& registry = RegistryPreferring(*unit, GetParam());
    for (const ClassInfo* cls : unit->classes) {
      SCOPED_TRACE(std::string(unit->name) + "." + cls->name);
      auto original = cls->create();
      // The seed follows from the class id, so the filled values are the same on every run and a
      // failure can be repeated.
      FillForTest(*original, static_cast<unsigned>(cls->id) + 1);

      // Dates are written as numbers, since the reader refuses date text.
      const std::string text = ObjectBodyText("Mensagem", *original, false);
      const auto body = nlohmann::ordered_json::parse(text);
      auto read = JsonToObjetoRO(&body["Mensagem"], *cls, registry);
      ASSERT_NE(read, nullptr);
      EXPECT_TRUE(SameContent(*original, *read)) << text;
      // Writing the result again catches differences in the wire form that a comparison of
      // contents might let through.
      EXPECT_EQ(ObjectBodyText("Mensagem", *read, false), text);
      auto from_text = JsonTextMemberToObjetoRO(text, "Mensagem", *cls, registry);
      ASSERT_NE(from_text, nullptr);
      EXPECT_TRUE(SameContent(*original, *from_text));

      // The tree form gives the same text; copies compare equal and share nothing.
      nlohmann::ordered_json root;
      ObjetoToJSon("Mensagem", *original, root, false);
      EXPECT_EQ(JsonText(root), text);
      auto copy = cls->create();
      copy->Assign(*original);
      EXPECT_TRUE(SameContent(*copy, *original));
      ++classes;
    }
  }
  // Guards against an empty unit list, with which the loops would pass without testing anything.
  EXPECT_GT(classes, 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, EveryClass,
                         ::testing::Values(ContractVariant::Current, ContractVariant::Legacy));

// The alphabetical order is stored as indexes into the published fields. TSetorColeta publishes
// DataInicio, DataFim, DataHistorico, Codigo, so its alphabetical order is 3, 1, 2, 0.
TEST(EveryClassOrders, AlphabeticalOrderIsAPermutationSortedByUpperCaseName) {
  for (const UnitInfo* unit : AllUnits()) {
    for (const ClassInfo* cls : unit->classes) {
      if (!cls->IsRecord()) continue;
      for (ContractVariant v : {ContractVariant::Current, ContractVariant::Legacy}) {
        const FieldOrders& orders = cls->Orders(v);
        std::vector<bool> seen(orders.published.size());
        for (std::size_t i = 0; i < orders.published.size(); ++i) {
          const auto index = orders.alphabetical[i];
          // Has to stop the test, because the index is used on both vectors below. With every
          // index in range and none seen twice, all fields are covered.
          ASSERT_LT(index, orders.published.size());
          EXPECT_FALSE(seen[index]);
          seen[index] = true;
          if (i > 0) {
            EXPECT_LE(FoldName(orders.published[orders.alphabetical[i - 1]].name),
                      FoldName(orders.published[index].name))
                << cls->name;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::contracts
