/*
 * Drives a ReadGate by hand through its counter of waiting messages: Taken raises it, Done lowers
 * it, and Hold either refuses a caller or keeps its callback until the gate opens. Each test
 * builds its own gate and counts the callbacks run.
 */
#include "tunnel/read_gate.h"

#include <gtest/gtest.h>

#include "tunnel/tests/recording.h"

namespace quorvel::tunnel {
namespace {

using test::RecordingLogs;

TEST(ReadGate, MarksOutOfOrderFallBack) {
  // A low mark not below the high one becomes half of it. In the last row the high mark is
  // replaced first, so 60,000 is judged against 50,000 and becomes 25,000.
  const struct {
    std::size_t high, low, want_high, want_low;
  } cases[] = {
      {10, 5, 10, 5},
      {10, 10, 10, 5},  // resuming needs a count below the pause
      {10, 20, 10, 5},
      {0, 60'000, 50'000, 25'000},  // no pause mark: the default
  };
  for (const auto& c : cases) {
    ReadGate gate(nullptr, c.high, c.low);
    EXPECT_EQ(gate.HighMark(), c.want_high) << c.high << " " << c.low;
    EXPECT_EQ(gate.LowMark(), c.want_low) << c.high << " " << c.low;
  }
}

TEST(ReadGate, HoldsFromTheHighMarkAndLetsEveryoneGoAtTheLowMark) {
  RecordingLogs logs;
  ReadGate gate(&logs, 10, 5);
  int resumed = 0;
  gate.Taken(9);
  EXPECT_FALSE(gate.Hold([&] { ++resumed; })) << "below the high mark: read";
  gate.Taken();
  EXPECT_TRUE(gate.Held());
  EXPECT_TRUE(gate.Hold([&] { ++resumed; }));
  EXPECT_TRUE(gate.Hold([&] { ++resumed; }));
  gate.Taken(100);
  gate.Done(105);  // 5 left
  // The count is 10 + 100 - 105 = 5, the low mark itself. Two, not three, shows that the refused
  // first callback was not kept.
  EXPECT_EQ(resumed, 2);
  EXPECT_FALSE(gate.Held());
  EXPECT_FALSE(gate.Hold([&] { ++resumed; }));
  gate.Done(5);
  // Nine lies between the marks; reached from below, it leaves the gate open.
  gate.Taken(9);
  EXPECT_FALSE(gate.Held());

  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << "a line when held and one when let go, none per message";
  EXPECT_NE(lines[0].find("suspensa: 10 mensagens aguardam o envio aos servidores (limite 10)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("retomada: 5 mensagens aguardam o envio aos servidores, 2 conexões"),
            std::string::npos)
      << lines[1];
}

TEST(ReadGate, RaisingTheMarkOrDetachingLetsHeldCallersGo) {
  ReadGate gate(nullptr, 4, 2);
  int resumed = 0;
  gate.Taken(4);
  ASSERT_TRUE(gate.Hold([&] { ++resumed; }));
  gate.SetMarks(100, 1);  // 4 waiting is fine now, but reading goes on only at the low mark
  EXPECT_EQ(resumed, 0);
  gate.SetMarks(100, 50);
  EXPECT_EQ(resumed, 1);
  // Four messages still wait, so lowering the mark to 4 closes the gate without another Taken.
  gate.SetMarks(4, 2);
  ASSERT_TRUE(gate.Hold([&] { ++resumed; }));
  gate.Detach();
  EXPECT_EQ(resumed, 2);
  EXPECT_FALSE(gate.Hold([&] { ++resumed; })) << "a detached gate holds no one";
}

}  // namespace
}  // namespace quorvel::tunnel
