/*
 * Checks how a point list is filled from rows, what remains of it after a failed read, and how its
 * path length is rounded. Rows come from memory, so no database is needed. The failure test also
 * goes through a real logger and reads the resulting file back from a temporary folder.
 */
#include "common/geo/g_array_lat_lng.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::common {
namespace {

// Rows that fail after a number of good ones, as a query whose fetch breaks.
class FailingRows final : public LatLngRowSource {
 public:
  FailingRows(std::vector<LatLngRow> rows) : rows_(std::move(rows)) {}
  bool Next(LatLngRow& row) override {
    // The line break inside the message is deliberate: the log must show it as a single space,
    // keeping the entry on one line.
    if (next_ == rows_.size()) throw std::runtime_error("fetch\r\nfalhou");
    row = rows_[next_++];
    return true;
  }

 private:
  std::vector<LatLngRow> rows_;
  std::size_t next_ = 0;
};

TEST(GArrayLatLngTest, RowsAreMicroDegreesWithAnOptionalTime) {
  const platform::TDateTime when = platform::TDateTime::FromParts({2026, 3, 14, 10, 0, 0});
  // Integer micro-degrees become degrees on reading, so -23550520 must give -23.55052.
  LatLngRowList rows({{-23550520, -46633309, when}, {1000000, 2500000, std::nullopt}});
  const GArrayLatLng points(rows, nullptr);
  ASSERT_EQ(points.Count(), 2);
  EXPECT_DOUBLE_EQ(points.First().Lat, -23.55052);
  EXPECT_DOUBLE_EQ(points.First().Lng, -46.633309);
  EXPECT_EQ(points.First().DataHora, when);
  EXPECT_DOUBLE_EQ(points.Last().Lng, 2.5);
  // A row without a time leaves the point with the default date, not with that of the row before.
  EXPECT_EQ(points.GetItems(1).DataHora, platform::TDateTime());
}

TEST(GArrayLatLngTest, FailedReadKeepsOnlyThePointsReadAndLogsIt) {
  testing::TempFolder temp("qvgeo");
  // The relative folder Logs is expected beside the program file, so the path is pointed at the
  // temporary folder before the logger is set up.
  platform::SetProgramFileForTests(temp.path() / "prog");
  testing::FakeClock clock;
  {
    TQuorvelLogger logger(clock);
    logger.SetDiretorio("Logs");
    FailingRows rows({{1000000, 1000000, std::nullopt}, {2000000, 2000000, std::nullopt}});
    const GArrayLatLng points(rows, &logger);
    ASSERT_EQ(points.Count(), 2);
    EXPECT_DOUBLE_EQ(points.Last().Lat, 2);
  }
  // The logger's scope has ended by now, and the test counts on its lines being on disk. Binary
  // mode keeps the \r\n that the search below expects.
  std::ifstream in(temp.path() / "Logs" / "log_260314.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" : Erro em (Exception em GArrayLatLng.Create) = (runtime_error) : fetch falhou\r\n"),
            std::string::npos)
      << text;
  // The program path outlives this test, so it is put back for the ones that follow.
  platform::SetProgramFileForTests({});
}

TEST(GArrayLatLngTest, PathLength) {
  GLatLng a, b, c;
  b.Lng = 1;
  c.Lng = 1;
  c.Lat = 1;
  EXPECT_EQ(GArrayLatLng().Distancia(), 0);
  EXPECT_EQ(GArrayLatLng({a}).Distancia(), 0);
  EXPECT_EQ(GArrayLatLng({a, b}).Distancia(), 111319);
  // The legs are added before rounding: 111319.491 + 110574.389 = 221893.880, which gives 221894.
  // Rounding each leg first would give 221893.
  EXPECT_EQ(GArrayLatLng({a, b, c}).Distancia(), 111319 + 110575);
  EXPECT_EQ(GArrayLatLng({a, a, a}).Distancia(), 0);
}

// Halves go to the even neighbour on both sides of zero, so 2.5 gives 2 but 3.5 gives 4; the
// values just beside 2.5 show that only exact ties are treated so.
TEST(GArrayLatLngTest, MetresRoundHalfToEven) {
  struct Case {
    long double metres;
    int64_t rounded;
  };
  for (const Case& c : {Case{2.5L, 2}, {3.5L, 4}, {2.4999L, 2}, {2.5001L, 3}, {-2.5L, -2},
                        {-3.5L, -4}, {0.0L, 0}, {1234567.5L, 1234568}})
    EXPECT_EQ(ArredondarMetros(c.metres), c.rounded) << static_cast<double>(c.metres);
}

}  // namespace
}  // namespace quorvel::common
