// The event validation tree: building from the load query's rows and the validation-time look-up.
#include <gtest/gtest.h>

#include "devicedb/writers/event_validation_tree.h"

namespace quorvel::devicedb {
namespace {

// Each row gives technology, device type, event, parameter position and the validation-time mark,
// with rows of one event kept adjacent as Build needs.
EventValidationTree SampleTree() {
  EventValidationTree tree;
  tree.Build({
      {"10", "00", "5", 0, "F"},
      {"10", "00", "5", 1, "T"},
      {"10", "00", "05", 0, "T"},
      {"10", "00", "7", 0, "F"},
      {"10", "01", "5", 0, "T"},
      {"20", "00", "5", 0, "F"},
      {"20", "00", "5", 1, "F"},
      {"20", "00", "5", 2, "T"},
  });
  return tree;
}

// The mark picks which text to read: event 5 of 10/00 is marked at position 1, so {"x", "45"}
// gives 45. A failed match, a missing text or one that is not a number gives 0, while a negative
// number is returned as it stands.
TEST(EventValidationTreeTest, ValidationTimeLookUp) {
  EventValidationTree tree = SampleTree();
  struct Case {
    const char* name;
    std::string technology, device;
    int event;
    std::vector<std::string> texts;
    int expected;
  };
  // The 05 case tells the two events apart by value: event "05" is marked at position 0 and would
  // give 12, while event "5" reads index 1 and gives 0.
  const Case cases[] = {
      {"second text carries it", "10", "00", 5, {"x", "45"}, 45},
      {"empty texts count for the index", "10", "00", 5, {"", "45", ""}, 45},
      {"text that is not a number", "10", "00", 5, {"1", "4x5"}, 0},
      {"blank text", "10", "00", 5, {"1", " "}, 0},
      {"negative number", "10", "00", 5, {"1", "-3"}, -3},
      {"fewer texts than the marked index", "10", "00", 5, {"45"}, 0},
      {"no dynamic information", "10", "00", 5, {}, 0},
      {"no parameter marked", "10", "00", 7, {"45"}, 0},
      {"texts beyond the parameters", "20", "00", 5, {"1", "2"}, 0},
      {"third parameter marked", "20", "00", 5, {"1", "2", "30", "4"}, 30},
      {"event 5 does not match 05", "10", "00", 5, {"12", "0"}, 0},
      {"device type of its own", "10", "01", 5, {"12"}, 12},
      {"unknown technology", "30", "00", 5, {"1", "45"}, 0},
      {"unknown device type", "10", "02", 5, {"1", "45"}, 0},
      {"unknown event", "10", "00", 9, {"1", "45"}, 0},
      {"identifiers compared exactly", "10", "0", 5, {"1", "45"}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tree.ObterTempoValidacao(c.technology, c.device, c.event, c.texts), c.expected)
        << c.name;
}

// Build compares each row with the one before it, so grouping depends on row order, and the first
// spelling of an identifier is the one kept.
TEST(EventValidationTreeTest, BuildStartsEntriesWhereTheRowsChange) {
  EventValidationTree tree;
  tree.Build({
      {"ab", "00", "1", 0, "F"},
      {"AB", "00", "1", 1, "T"},  // same technology ignoring case
      {"AB", "01", "1", 0, "F"},
      {"cd", "01", "1", 0, "T"},  // device and event texts start again under a new technology
      {"ab", "00", "2", 0, "T"},  // not adjacent: a second entry, never looked up
  });
  auto& list = tree.Tecnologias();
  // The entries are ab, cd and ab again; the AB rows joined the first.
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0].Identificador, "ab");
  ASSERT_EQ(list[0].GetDispositivos().Count(), 2);
  ASSERT_EQ(list[0].GetDispositivos()[0].GetEventos().Count(), 1);
  const auto& parameters = list[0].GetDispositivos()[0].GetEventos()[0].GetParametros();
  ASSERT_EQ(parameters.Count(), 2);
  EXPECT_FALSE(parameters[0].TempoValidacao);
  EXPECT_TRUE(parameters[1].TempoValidacao);
  EXPECT_EQ(parameters[1].Posicao, 1);
  // Device type 01 also ended the previous technology, yet cd gets its own entry for it.
  EXPECT_EQ(list[1].GetDispositivos().Count(), 1);
  // The search stops at the first ab entry, whose device type 00 holds only event 1, so the later
  // entry with event 2 is not reached.
  EXPECT_EQ(tree.ObterTempoValidacao("ab", "00", 2, {"9"}), 0);
  // Exact look-up: the entry stored as "ab" is not found as "AB".
  EXPECT_EQ(tree.ObterTempoValidacao("AB", "00", 1, {"1", "9"}), 0);
  EXPECT_EQ(tree.ObterTempoValidacao("ab", "00", 1, {"1", "9"}), 9);

  // Building from no rows clears what the earlier build left.
  tree.Build({});
  EXPECT_TRUE(tree.Tecnologias().Count() == 0);
}

}  // namespace
}  // namespace quorvel::devicedb
