// Array family: growth steps, index errors, ownership through Resize, Delete, SetItems and Assign.
#include <gtest/gtest.h>

#include <vector>

#include "contracts/generated/Example_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/runtime/errors.h"

namespace quorvel::contracts {
namespace {

namespace ex = Example_Intf;

// Runs f and gives back the text of the EROException it raises, so that a test compares the exact
// message. A call that raises nothing yields "no error" and fails the comparison; an exception of
// another type is not caught here.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const EROException& e) {
    return e.what();
  }
  return "no error";
}

TEST(Arrays, CapacityGrowsInTheFrameworkSteps) {
  ex::ListaCodigosExemplo list;
  std::vector<int> capacities;
  for (int i = 0; i < 147; ++i) {
    const int before = list.Capacity();
    list.Add(i);
    if (list.Capacity() != before) capacities.push_back(list.Capacity());
  }
  // Growth goes by 4 up to 12, by 16 up to 76, then by a quarter rounded down: 76 + 19 = 95, 95 +
  // 23 = 118, 118 + 29 = 147. The loop adds exactly 147 items, so the last step ends up full and
  // no further one is recorded.
  EXPECT_EQ(capacities, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  EXPECT_EQ(GrownCapacity(64), 80);
  // A quarter of 65 rounds down to 16, hence 81.
  EXPECT_EQ(GrownCapacity(65), 81);
  EXPECT_EQ(GrownCapacity(8), 12);

  ex::ListaVeiculosExemplo records;
  // The fifth record no longer fits the first step of 4, which takes the capacity to 8.
  for (int i = 0; i < 5; ++i) records.Add();
  EXPECT_EQ(records.Count(), 5);
  EXPECT_EQ(records.Capacity(), 8);
}

TEST(Arrays, IndexErrorsCarryTheFrameworkTexts) {
  ex::ListaNomesExemplo names;
  EXPECT_EQ(ErrorOf([&] { names.GetItems(0); }), "Array index out of bounds (0).");
  EXPECT_EQ(ErrorOf([&] { names.GetItems(-1); }), "Array index out of bounds (-1).");
  names.Add("a");
  names.Add("b");
  names.Add("c");
  // With three items, index 3 is the first one past the end. Item access and Delete or Resize
  // report a bad index with different texts.
  EXPECT_EQ(ErrorOf([&] { names.SetItems(3, "x"); }), "Array index out of bounds (3).");
  EXPECT_EQ(ErrorOf([&] { names.Delete(3); }), "Invalid index 3");
  EXPECT_EQ(ErrorOf([&] { names.Delete(-1); }), "Invalid index -1");
  EXPECT_EQ(ErrorOf([&] { names.Resize(-2); }), "Invalid index -2");
  // The refused calls left the list as it was.
  EXPECT_EQ(names.Count(), 3);
  // Scalar arrays never find an item by value.
  EXPECT_EQ(names.GetIndex("", "a"), -1);
}

TEST(Arrays, ResizeKeepsSurvivorsAndTrimsTheStorage) {
  ex::ListaVeiculosExemplo list;
  // Each record carries its index, so slot 2 holds the value 2 before the list shrinks.
  for (int i = 0; i < 5; ++i) list.Add().CodigoVeiculo = i;
  ex::TVeiculoExemplo* first = list.GetItems(0);
  list.Resize(5);
  EXPECT_EQ(list.Capacity(), 8);  // same count: nothing happens
  list.Resize(1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Capacity(), 1);
  // The survivor is the same object, not a copy, so pointers to it stay valid.
  EXPECT_EQ(list.GetItems(0), first);
  list.Resize(3);
  ASSERT_NE(list.GetItems(1), nullptr);
  EXPECT_NE(list.GetItems(1), list.GetItems(2));
  // Slot 2 gets a fresh record: its code is 0, not the 2 of the record that was dropped.
  EXPECT_EQ(list.GetItems(2)->CodigoVeiculo, 0);

  ex::ListaCodigosExemplo numbers;
  numbers.Resize(2);
  EXPECT_EQ(numbers[0], 0);
  EXPECT_EQ(numbers[1], 0);
}

TEST(Arrays, DeleteMovesLaterItemsDown) {
  ex::ListaVeiculosExemplo list;
  for (int i = 0; i < 3; ++i) list.Add().CodigoVeiculo = i;
  ex::TVeiculoExemplo* second = list.GetItems(1);
  ex::TVeiculoExemplo* third = list.GetItems(2);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Capacity(), 2);
  // Comparing pointers shows that the objects themselves move down and are not copied.
  EXPECT_EQ(list.GetItems(0), second);
  EXPECT_EQ(list.GetItems(1), third);
  list.Delete(1);
  EXPECT_EQ(list.GetItems(0), second);
}

TEST(Arrays, SetItemsOwnsTheNewObject) {
  ex::ListaVeiculosExemplo list;
  list.Resize(1);
  ex::TVeiculoExemplo* same = list.GetItems(0);
  list.SetItems(0, std::unique_ptr<ex::TVeiculoExemplo>(same));  // storing the same object frees nothing
  EXPECT_EQ(list.GetItems(0), same);
  auto other = std::make_unique<ex::TVeiculoExemplo>();
  other->Placa = "NEW";
  list.SetItems(0, std::move(other));
  EXPECT_EQ(list.GetItems(0)->Placa, "NEW");
  // Items of another class are refused.
  EXPECT_THROW(list.SetObject(0, std::make_unique<ex::TItemExemplo>()), EConvertError);
}

TEST(Arrays, AssignCopiesItemsDeeply) {
  ex::ListaVeiculosExemplo source;
  source.Add().Placa = "A";
  source.Add().Placa = "B";
  ex::ListaVeiculosExemplo target;
  // The target starts longer than the source, so Assign has to drop an item as well as overwrite.
  target.Add();
  target.Add();
  target.Add();
  target.Assign(source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target[1].Placa, "B");
  EXPECT_NE(target.GetItems(0), source.GetItems(0));
  target.Assign(ex::ListaVeiculosExemplo());
  EXPECT_EQ(target.Count(), 0);
  EXPECT_THROW(target.Assign(ex::ListaItensExemplo()), EConvertError);

  Tarnwell_Intf::ListaVariant variants;
  variants.Add(Variant(int64_t{5}));
  variants.Add(Variant("x"));
  Tarnwell_Intf::ListaVariant copy;
  copy.Assign(variants);
  EXPECT_EQ(copy[0], Variant(int64_t{5}));
  EXPECT_EQ(copy[1], Variant("x"));
}

TEST(Arrays, RecordArraysFindAnItemByFieldText) {
  ex::ListaVeiculosExemplo list;
  list.Add().Placa = "A";
  list.Add().Placa = "B";
  EXPECT_EQ(list.GetIndex("Placa", "B"), 1);
  // The text is compared case-sensitively. The third argument below is the index where the search
  // starts, so "A" at index 0 is passed over.
  EXPECT_EQ(list.GetIndex("Placa", "b"), -1);
  EXPECT_EQ(list.GetIndex("Placa", "A", 1), -1);
}

}  // namespace
}  // namespace quorvel::contracts
