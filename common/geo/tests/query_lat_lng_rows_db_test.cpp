// Point lists and polygons read from real queries.
#include "common/geo/query_lat_lng_rows.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/geo/g_array_lat_lng.h"
#include "common/geo/g_polygon.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"

namespace quorvel::common {
namespace {

using platform::firebird::DataSet;

// Creates and fills the table once for the suite, then gives each test its own connection and
// transaction to read it. The rows are seen through a different connection, so the tests count on
// Execute leaving them committed.
class QueryPoints : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // Without a database there is nothing to create, and Db() must not be used.
    if (!HasDatabase()) return;
    Db().Execute(
        "CREATE TABLE GEO_TEST_POINTS (AREA INTEGER NOT NULL, ORDEM INTEGER NOT NULL, "
        "LATITUDE INTEGER, LONGITUDE INTEGER, DATAHORA TIMESTAMP)");
    // Area 1: the unit square (latitude, longitude) (0,0) (0,1) (1,1) (1,0); area 2: one point.
    Db().Execute(
        "INSERT INTO GEO_TEST_POINTS VALUES (1, 1, 0, 0, '2026-12-17 10:00:00.250')");
    Db().Execute("INSERT INTO GEO_TEST_POINTS VALUES (1, 2, 0, 1000000, NULL)");
    Db().Execute("INSERT INTO GEO_TEST_POINTS VALUES (1, 3, 1000000, 1000000, NULL)");
    Db().Execute("INSERT INTO GEO_TEST_POINTS VALUES (1, 4, 1000000, 0, NULL)");
    // The values are micro-degrees, so this row is latitude -23.55052 and longitude -46.633309.
    Db().Execute("INSERT INTO GEO_TEST_POINTS VALUES (2, 1, -23550520, -46633309, NULL)");
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so it has to be checked here
    // before Db() is used.
    if (HasFatalFailure()) return;
    db_ = std::make_unique<platform::firebird::Database>(Db().Settings());
    tr_ = std::make_unique<platform::firebird::Transaction>();
    // The transaction must know its database before it starts.
    tr_->AddDatabase(*db_);
    tr_->Start();
  }
  void TearDown() override {
    // The transaction refers to the database, so it goes first.
    tr_.reset();
    db_.reset();
  }
  // Returns the query with its parameter set but not yet opened, so a test can choose who opens
  // it. The column list is pasted into the SQL text, which lets a test reorder or leave out
  // columns. Sorting by ORDEM matters because the order of the vertices defines the polygon, and
  // SQL promises none without it.
  std::unique_ptr<DataSet> Select(const std::string& columns, int area) {
    auto query = std::make_unique<DataSet>(
        db_.get(), tr_.get(),
        "SELECT " + columns + " FROM GEO_TEST_POINTS WHERE AREA = :AREA ORDER BY ORDEM");
    query->ParamByName("AREA").SetInteger(area);
    return query;
  }

  std::unique_ptr<platform::firebird::Database> db_;
  std::unique_ptr<platform::firebird::Transaction> tr_;
};

TEST_F(QueryPoints, PolygonFromAQueryWithTimes) {
  auto query = Select("LATITUDE, LONGITUDE, DATAHORA", 1);
  // The reader keeps a reference to the query, so the query is declared first and destroyed last.
  QueryLatLngRows rows(*query);
  const GPolygon square(rows, "SETOR", nullptr);
  ASSERT_EQ(square.Pontos().Count(), 4);
  EXPECT_EQ(square.Pontos().First().DataHora,
            platform::TDateTime::FromParts({2026, 12, 17, 10, 0, 0, 250}));
  // The column exists but this row holds NULL, which is expected to arrive as the default date.
  EXPECT_EQ(square.Pontos().GetItems(1).DataHora, platform::TDateTime());  // null time
  EXPECT_DOUBLE_EQ(square.Pontos().Last().Lat, 1.0);
  GLatLng point;
  point.Lat = 0.5;
  point.Lng = 0.5;
  EXPECT_TRUE(square.Contem(point));
  // Longitude 1.5 is past the east side of the square, while the latitude still fits.
  point.Lng = 1.5;
  EXPECT_FALSE(square.Contem(point));
  EXPECT_EQ(square.Options, "SETOR");
}

TEST_F(QueryPoints, QueryAlreadyOpenWithoutTimesAndOneRow) {
  // The columns are asked for in swapped order, which shows that they are found by name and not by
  // position.
  auto query = Select("LONGITUDE, LATITUDE", 2);
  // Opening the query here puts it on its only row; a reader that advanced first would deliver
  // nothing.
  query->Open();
  QueryLatLngRows rows(*query);
  const GArrayLatLng points(rows, nullptr);
  ASSERT_EQ(points.Count(), 1);
  EXPECT_DOUBLE_EQ(points.First().Lat, -23.55052);
  EXPECT_DOUBLE_EQ(points.First().Lng, -46.633309);
  EXPECT_EQ(points.First().DataHora, platform::TDateTime());
  EXPECT_EQ(points.Distancia(), 0);
}

TEST_F(QueryPoints, MissingColumnGivesNoPointsInsteadOfAnError) {
  // LONGITUDE is left out, so reading the first row throws inside the list's constructor, before
  // any point is stored. The constructor keeps that error to itself, and with a null logger it
  // must cope without logging it.
  auto query = Select("LATITUDE", 1);
  QueryLatLngRows rows(*query);
  // A pointer declared outside lets the list be built inside the assertion and still be examined
  // after it.
  std::unique_ptr<GArrayLatLng> points;
  ASSERT_NO_THROW(points = std::make_unique<GArrayLatLng>(rows, nullptr));
  EXPECT_EQ(points->Count(), 0);
}

}  // namespace
}  // namespace quorvel::common
