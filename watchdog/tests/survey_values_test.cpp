/*
 * Tests the number texts and the CPU percentage without real processes or waiting. The CPU test is
 * one sequence: the counter carries its last sample from step to step, so changing one time or CPU
 * total alters the results after it.
 */
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/watchdog/fake_process_source.h"
#include "watchdog/survey/cpu_usage.h"
#include "watchdog/survey/value_text.h"

namespace quorvel::watchdog {
namespace {

using namespace std::chrono_literals;

TEST(SurveyValues, NumberTexts) {
  struct Case {
    double value;
    bool sign, percent;
    const char* text;
  };
  // The zeros with and without `sign` show that zero counts as positive. 204.800 already fills the
  // 7 characters and gets no padding.
  const Case cases[] = {
      {512, false, false, "000.512"},     {12345, false, false, "012.345"},
      {0, false, false, "000.000"},       {1234567, false, false, "1.234.567"},
      {512.5, false, false, "0512,50"},  // only ",00" is cut
      {-2048, true, false, "-002.048"},   {0, true, false, "+000.000"},
      {204800, true, false, "+204.800"},  {3.5, false, true, "03,50%"},
      {0, false, true, "00,00%"},         {123.456, false, true, "123,46%"},
      {1234.5, false, true, "1.234,50%"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatarValor(c.value, c.sign, c.percent), c.text) << c.value;
  EXPECT_EQ(ThousandsText(8123456), "8.123.456,00");
  EXPECT_EQ(CompletarNome("gastrow", 10), "gastrow...");
  // A width below the name's length does not cut the name.
  EXPECT_EQ(CompletarNome("gastrow", 3), "gastrow");
  EXPECT_EQ(CompletarNome("gastrow", 0), "gastrow");
}

TEST(SurveyValues, CpuUseIsThePercentOfOneProcessor) {
  testing::FakeClock clock;
  testing::FakeProcessSource source;
  source.Add(10, {"gastrow", {}, 1000, 0});
  auto counter = CriarContadorCpu(source, clock, 10);
  ASSERT_TRUE(counter);
  source.Add(10, {"gastrow", {}, 1250, 0});
  clock.Advance(200ms);
  EXPECT_EQ(UsoCpu(*counter, source, clock), 0.0f) << "under 250 ms: the last value";
  clock.Advance(300ms);
  // The early call left the first sample in place, so the span is 200 + 300 ms.
  EXPECT_FLOAT_EQ(UsoCpu(*counter, source, clock), 50.0f);  // 250 ms used in 500 ms
  clock.Advance(100ms);
  EXPECT_FLOAT_EQ(UsoCpu(*counter, source, clock), 50.0f) << "kept until the next sample";
  source.Add(10, {"gastrow", {}, 2750, 0});
  clock.Advance(500ms);
  // 2750 - 1250 = 1500 ms used in 100 + 500 ms.
  EXPECT_FLOAT_EQ(UsoCpu(*counter, source, clock), 250.0f) << "several processors' worth";

  source.Remove(10);
  clock.Advance(500ms);
  // An unreadable process gives 0, not the 250 kept from the last sample.
  EXPECT_EQ(UsoCpu(*counter, source, clock), 0.0f);
  EXPECT_FALSE(CriarContadorCpu(source, clock, 10));
}

}  // namespace
}  // namespace quorvel::watchdog
