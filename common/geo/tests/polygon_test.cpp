/*
 * Checks the box, the polygon test built on it, and the integer list. The polygon cases fix which
 * edges and vertices count as inside, a result of strict and non-strict comparisons that a small
 * change in the crossing test would alter. The list cases fix the key texts and the returned
 * indexes.
 */
#include "common/geo/g_polygon.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/geo/t_integer_list.h"

namespace quorvel::common {
namespace {

// Latitude comes first here, so P(0, 10) lies on the equator at 10 degrees east.
GLatLng P(double lat, double lng) {
  GLatLng p;
  p.Lat = lat;
  p.Lng = lng;
  return p;
}

TEST(GBoundsTest, BoxGrowsFromItsFirstPointEvenOnTheEquator) {
  GBounds box;
  EXPECT_TRUE(box.Vazio());
  box.Extend(P(0, 10));
  EXPECT_FALSE(box.Vazio());
  box.Extend(P(5, 20));
  // Each side can come from a different point: south is set by this one, while west still belongs
  // to the first.
  box.Extend(P(-3, 15));
  EXPECT_EQ(box.North(), 5);
  EXPECT_EQ(box.South(), -3);
  EXPECT_EQ(box.East(), 20);
  EXPECT_EQ(box.West(), 10);
  // The corner (-3, 10) was never added as a point; it is inside because latitude and longitude
  // are compared separately.
  for (const GLatLng& inside : {P(0, 10), P(5, 20), P(-3, 10), P(1, 12)})
    EXPECT_TRUE(box.Contem(inside)) << inside.Lat << "," << inside.Lng;
  for (const GLatLng& outside : {P(5.0001, 15), P(0, 9.9999), P(-3.1, 15), P(0, 20.1)})
    EXPECT_FALSE(box.Contem(outside)) << outside.Lat << "," << outside.Lng;
}

TEST(GPolygonTest, EvenOddTestWithTheBoxFirst) {
  const GPolygon square({P(0, 0), P(0, 1), P(1, 1), P(1, 0)}, "SETOR");
  // Repeating the first vertex adds an edge of no length, which crosses nothing and so leaves the
  // answers as they are.
  const GPolygon closed({P(0, 0), P(0, 1), P(1, 1), P(1, 0), P(0, 0)}, "");
  // A "U": the notch between longitudes 1 and 2 above latitude 1 is outside.
  const GPolygon u({P(0, 0), P(0, 3), P(3, 3), P(3, 2), P(1, 2), P(1, 1), P(3, 1), P(3, 0)}, "");
  struct Case {
    const GPolygon* polygon;
    GLatLng point;
    bool inside;
    const char* what;
  };
  // For the centre of the square only the edge at longitude 0 lies to the west, one crossing, so
  // it is inside. For (2, 1.5) in the notch the edges at longitudes 0 and 1 both lie to the west,
  // two crossings, so it is outside. At the vertex (1, 1) the edge at longitude 1 is not strictly
  // west, which leaves one crossing and makes it inside.
  const Case cases[] = {
      {&square, P(0.5, 0.5), true, "centre"},
      {&square, P(0.5, 1.5), false, "east of it"},
      {&square, P(1.5, 0.5), false, "north of it"},
      // Crossings are counted west of the point: east and north boundaries are inside,
      // west and south ones outside.
      {&square, P(0.5, 0), false, "west edge"},
      {&square, P(0.5, 1), true, "east edge"},
      {&square, P(0, 0.5), false, "south edge"},
      {&square, P(1, 0.5), true, "north edge"},
      {&square, P(0, 0), false, "south-west vertex"},
      {&square, P(1, 1), true, "north-east vertex"},
      {&square, P(1, 0), false, "north-west vertex"},
      {&closed, P(0.5, 0.5), true, "closed ring, centre"},
      {&closed, P(0.5, 1.5), false, "closed ring, outside"},
      {&closed, P(0.5, 1), true, "closed ring, east edge"},
      {&u, P(0.5, 2.5), true, "U, arm"},
      {&u, P(2, 1.5), false, "U, notch"},
      {&u, P(2.5, 2.5), true, "U, other arm"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.polygon->Contem(c.point), c.inside) << c.what;
}

TEST(GPolygonTest, AreaTouchingTheEquatorKeepsItsBox) {
  // Its first vertex lies on the equator: the box must still cover the whole area.
  const GPolygon area({P(0, -50), P(-2, -50), P(-2, -48), P(0, -48)}, "SETOR");
  EXPECT_EQ(area.Bounds().South(), -2);
  EXPECT_EQ(area.Bounds().West(), -50);
  EXPECT_TRUE(area.Contem(P(-1, -49)));
  // The box ends at longitude -48, so this point is turned away before any edge is looked at.
  EXPECT_FALSE(area.Contem(P(-1, -47)));
}

TEST(GPolygonTest, PolygonWithoutPointsContainsNothing) {
  const GPolygon empty(std::vector<GLatLng>{}, "");
  // Both corners of an untouched box are (0, 0), so this point passes the box comparison and only
  // the lack of vertices makes it outside.
  EXPECT_FALSE(empty.Contem(P(0, 0)));
}

TEST(TIntegerListTest, KeysAndLookUps) {
  EXPECT_EQ(TIntegerList::ParseStr(42), "000000000000042");
  // The sign takes one of the 15 places and stays next to its digit, behind the zeros.
  EXPECT_EQ(TIntegerList::ParseStr(-5), "0000000000000-5");
  EXPECT_EQ(TIntegerList::ParseStr(0), "000000000000000");
  EXPECT_EQ(TIntegerList::ParseStr(2147483647), "000002147483647");

  TIntegerList sorted(true, TIntegerList::Duplicates::dupIgnore);
  for (int v : {100, 9, 42, 7}) sorted.Add(v);
  // The order is 7, 9, 42, 100, so the repeated 42 reports index 2 and the count stays at 4.
  EXPECT_EQ(sorted.Add(42), 2);
  EXPECT_EQ(sorted.Count(), 4);
  EXPECT_EQ(sorted.Strings(0), "000000000000007");
  // Without the padding, "100" would sort before "7" as text.
  EXPECT_EQ(sorted.Strings(3), "000000000000100");
  EXPECT_EQ(sorted.IndexOf(100), 3);
  EXPECT_EQ(sorted.IndexOf(8), -1);
  EXPECT_TRUE(sorted.Exist(9));

  TIntegerList strict(true, TIntegerList::Duplicates::dupError);
  strict.Add(1);
  EXPECT_THROW(strict.Add(1), std::runtime_error);

  TIntegerList plain;
  EXPECT_EQ(plain.Add(5), 0);
  // The duplicate setting is consulted in sorted lists only, so this plain list appends the second
  // 5 although its default is dupIgnore.
  EXPECT_EQ(plain.Add(5), 1);
  EXPECT_EQ(plain.Add(3), 2);
  EXPECT_EQ(plain.IndexOf(3), 2);
  EXPECT_FALSE(plain.Exist(4));
}

}  // namespace
}  // namespace quorvel::common
