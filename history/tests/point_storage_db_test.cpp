// History points stored with their readings, events, sensors and inconformities, and the cached
// vehicle's running values carried from point to point.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "history/storage/point_storage.h"
#include "history/tests/history_test_support.h"
#include "testing/db/program_fixture.h"

namespace quorvel::history {
namespace {

namespace fb = platform::firebird;
namespace tw = contracts::Tarnwell_Intf;
using test::At;
using test::Batch;
using test::Point;

// Coordinates are whole micro-degrees, so this is -23.5 degrees. They must not be zero, since zero
// coordinates stand for a vehicle without a position.
constexpr int32_t kLat = -23500000;
constexpr int32_t kLon = -46600000;

// The optional fields keep a NULL column apart from a stored 0.
struct Row {
  int64_t key = 0;
  std::optional<int> km, metres, engine, tape;
  std::optional<double> temperature;
};

// Store passes vehicle_ and a batch through PointStorage and commits; the readers then use
// connections of their own and see only committed rows. vehicle_ keeps its running values from one
// Store to the next within a test, so a test that loops over cases must set again whatever its
// result depends on.
class PointStorageDbTest : public testing::ProgramDatabaseTest {
 protected:
  PointStorageDbTest() : ProgramDatabaseTest("qv_history_points", "pellith") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // The tests read these tables whole, without filtering by device, so rows left by another test
    // would break their counts.
    for (const char* table : {"RASTREAMENTO_HISTORICO", "RASTREAMENTO_HISTORICO_INFO",
                              "RASTREAMENTO_HISTORICO_RFID", "RASTREAMENTO_HISTORICO_TEMP",
                              "INCONFORMIDADES_EQUIPAMENTOS", "ALARMES_TEMPOREAL"})
      Db().Execute(std::string("DELETE FROM ") + table);
    // A fixed start lets the tests name keys: the first point stored after this gets 101.
    Db().Execute("ALTER SEQUENCE GEN_RASTREAMENTO_HISTORICO RESTART WITH 100");
    vehicle_.NumeroSerie = "S1";
    vehicle_.CodigoVeiculo = 7;
    vehicle_.CodigoDispositivo = 70;
  }

  // Stores the batch in one transaction and commits it.
  void Store(tw::THistoricoRastreamento& batch, int32_t km_cut = 2000) {
    // The batch comes in by reference because storing writes keys and running values back into its
    // points, which the tests check afterwards.
    fb::Database db(Db().Settings());
    auto t = testing::ReadCommittedTransaction(db);
    t->Start();
    {
      PointStorage storage(&db, *t, log_);
      storage.on_commit_retaining = [&](int i) { commit_points_.push_back(i); };
      // The time passed is fixed at 24 hours after At(0), so which points are too late does not
      // depend on the real clock. A point at 25 hours lies one hour beyond it.
      storage.Store(vehicle_, batch, At(24 * 60), km_cut, [] { return false; });
      // Closed and then destroyed by the end of the block, while the transaction it works in is
      // still open.
      storage.Close();
    }
    t->Commit();
  }

  template <class F>
  void Select(const std::string& sql, F each) {
    // The callback gets the query placed on a row and must not move it, as the loop advances it.
    fb::Database db(Db().Settings());
    auto t = testing::ReadCommittedTransaction(db);
    t->Start();
    {
      fb::DataSet q(&db, t.get(), sql);
      q.Open();
      for (; !q.Eof(); q.Next()) each(q);
    }
    t->Commit();
  }
  static std::optional<int> Int(fb::Query& q, const char* name) {
    if (q.FieldByName(name).IsNull()) return std::nullopt;
    return q.FieldByName(name).AsInteger();
  }
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    // Keys rise in batch order, so the rows come back in the order of the stored points.
    Select("SELECT * FROM RASTREAMENTO_HISTORICO ORDER BY CODIGO", [&](fb::Query& q) {
      Row r;
      r.key = q.FieldByName("CODIGO").AsInt64();
      r.km = Int(q, "HODOMETRO");
      r.metres = Int(q, "HODOMETRO_SOBRA");
      r.engine = Int(q, "HORIMETRO");
      r.tape = Int(q, "TRENA");
      if (!q.FieldByName("TEMPERATURA").IsNull())
        r.temperature = q.FieldByName("TEMPERATURA").AsDouble();
      rows.push_back(r);
    });
    return rows;
  }
  std::vector<std::pair<std::string, double>> Infos() {
    std::vector<std::pair<std::string, double>> infos;
    Select("SELECT IDENTIFICADOR, VALOR FROM RASTREAMENTO_HISTORICO_INFO ORDER BY CODIGOHISTORICO, "
           "IDENTIFICADOR",
           [&](fb::Query& q) {
             infos.emplace_back(q.FieldByName("IDENTIFICADOR").AsString(),
                                q.FieldByName("VALOR").AsDouble());
           });
    return infos;
  }

  // The cached vehicle, changed by each Store.
  TVeiculoBaixaHistoricoLog vehicle_;
  // The value handed over at each retaining commit, in order.
  std::vector<int> commit_points_;
};

// Three points take keys 101 to 103. The late second one is not stored, but 102 stays unused
// instead of passing to the third. It remains in the batch, so the third point is still at index
// 2, and the vehicle's last time comes from that one.
TEST_F(PointStorageDbTest, KeysComeInOneBlockAndALatePointUsesUpItsKey) {
  auto batch = Batch("S1", 1);
  auto& points = batch.GetPontosLista();
  points.Add() = Point(0, kLat, kLon);
  points.Add() = Point(25 * 60, kLat, kLon);  // past now + 23:59:59
  points.Add() = Point(2, kLat, kLon);
  Store(batch);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, 101);
  EXPECT_EQ(rows[1].key, 103);
  EXPECT_EQ(batch.GetPontosLista()[2].Codigo, 103);
  EXPECT_EQ(vehicle_.DataHoraBaixaHistorico, At(2));
}

TEST_F(PointStorageDbTest, OdometerFromDeviceOrFromDistance) {
  struct Case {
    const char* name;
    int32_t vehicle_km, vehicle_metres, vehicle_lat;
    int64_t absolute_before;
    int64_t absolute;     // the point's, 0 when none
    int32_t relative;     // -1 when none
    double moved;         // metres north of the vehicle's position
    std::optional<int> km, metres;
  };
  // From distance: 12 km 800 m plus 350.5 m is 13150.5 m, stored as 13 km 150 m. An absolute value
  // of 123456 m wins over the distance and splits into 123 and 456. A relative 500 is added to the
  // last absolute 10000, giving 10 km 500 m and ignoring the vehicle's 3 km. Without any odometer
  // the columns stay NULL, although the vehicle moved 100 m.
  const std::vector<Case> cases = {
      {"from distance", 12, 800, kLat, 0, 0, -1, 350.5, 13, 150},
      {"absolute", 12, 800, kLat, 0, 123456, -1, 350.5, 123, 456},
      {"relative to the last absolute", 3, 0, kLat, 10000, 0, 500, 0, 10, 500},
      {"no position: nothing derived", 12, 800, 0, 0, 0, -1, 0, 12, 800},
      {"no odometer at all", 0, 0, kLat, 0, 0, -1, 100, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db().Execute("DELETE FROM RASTREAMENTO_HISTORICO");
    vehicle_.Hodometro = c.vehicle_km;
    vehicle_.HodometroSobra = c.vehicle_metres;
    vehicle_.Latitude = c.vehicle_lat;
    // Both coordinates go to zero together to make a vehicle without a position.
    vehicle_.Longitude = c.vehicle_lat ? kLon : 0;
    vehicle_.HodometroAbsoluto = c.absolute_before;
    auto batch = Batch("S1", 1);
    auto& p = batch.GetPontosLista().Add() =
        Point(0, c.moved > 0 ? test::LatitudeAtDistance(kLat, kLon, c.moved) : kLat, kLon);
    p.Hodometro = c.absolute;
    p.HodometroRelativo = c.relative;
    Store(batch);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].km, c.km);
    EXPECT_EQ(rows[0].metres, c.metres);
    if (c.absolute > 0) {
      EXPECT_EQ(batch.GetPontosLista()[0].Hodometro, *c.km);  // handed on in whole km
      // The vehicle keeps the reading in metres, as the base for later relative values.
      EXPECT_EQ(vehicle_.HodometroAbsoluto, c.absolute);
    }
  }
  // Relative values count from the last absolute one, not from each other.
  Db().Execute("DELETE FROM RASTREAMENTO_HISTORICO");
  auto batch = Batch("S1", 1);
  auto& points = batch.GetPontosLista();
  points.Add() = Point(1, kLat, kLon);
  points[0].Hodometro = 10000;
  // 10000 + 500 gives 10 km 500 m and 10000 + 700 gives 10 km 700 m; adding up from point to point
  // would give 11 km 200 m. Both points share minute 2 and both are stored, so equal times are no
  // reason to drop a point here.
  for (int relative : {500, 700}) {
    points.Add() = Point(2, kLat, kLon);
    points[points.Count() - 1].HodometroRelativo = relative;
  }
  Store(batch);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].km, 10);
  EXPECT_EQ(rows[1].metres, 500);
  EXPECT_EQ(rows[2].metres, 700);
}

// A distance of exactly the limit is still accepted. LatitudeAtDistance never goes above the
// metres asked for, so the 2000 case cannot slip over the limit by rounding.
TEST_F(PointStorageDbTest, InconformityOnlyBeyondTheDistanceLimit) {
  for (double moved : {2000.0, 2001.5}) {
    SCOPED_TRACE(moved);
    Db().Execute("DELETE FROM INCONFORMIDADES_EQUIPAMENTOS");
    // Set again for each round, so the distance starts from the same place whatever the previous
    // Store left behind.
    vehicle_.Latitude = kLat;
    vehicle_.Longitude = kLon;
    auto batch = Batch("S1", 1);
    batch.GetPontosLista().Add() = Point(0, test::LatitudeAtDistance(kLat, kLon, moved), kLon);
    Store(batch, 2000);
    std::vector<double> exceeded;
    Select("SELECT QUANTIDADE_EXCEDIDA FROM INCONFORMIDADES_EQUIPAMENTOS",
           [&](fb::Query& q) { exceeded.push_back(q.FieldByName("QUANTIDADE_EXCEDIDA").AsDouble()); });
    if (moved == 2000.0) {
      EXPECT_TRUE(exceeded.empty());
    } else {
      ASSERT_EQ(exceeded.size(), 1u);
      // The column holds the whole distance, about 2001.5, and not the 1.5 m beyond the limit. The
      // floor absorbs the part of a metre lost to whole micro-degrees.
      EXPECT_EQ(std::floor(exceeded[0]), 2001);
    }
  }
}

// The first point brings all the readings and the second only a temperature, so whatever else the
// second ends up with was carried over by the vehicle.
TEST_F(PointStorageDbTest, ReadingsSensorsEventsAndEngineHours) {
  vehicle_.Latitude = kLat;
  vehicle_.Longitude = kLon;
  auto batch = Batch("S1", 1);
  auto& points = batch.GetPontosLista();
  // The assignment yields the added element, so a refers to the point inside the batch. It is
  // filled completely before the next Add and not used after it.
  auto& a = points.Add() = Point(0, kLat, kLon);
  // -40 is the lowest temperature kept here; the second point's -40.5 is stored as NULL.
  a.Temperatura = -40;
  a.Horimetro = 100;
  a.Trena = 33;
  a.ConsumoAbsoluto = 9;
  a.EmColeta = tw::TInfoStatusColeta::EmColeta;
  a.GetEventos().Add(17);
  a.GetRFIDs().Add("CARD1");
  // Sensor values are tenths of a degree: 215 becomes 21.5 and -12 becomes -1.2. Sensor 9 has no
  // column among the five and leaves no trace.
  for (auto [number, value] : {std::pair{1, 215}, {3, -12}, {9, 50}}) {
    auto& s = a.GetSensoresTemperatura().Add();
    s.NumeroSensor = number;
    s.TemperaturaSensor = value;
  }
  auto& b = points.Add() = Point(30, kLat, kLon);
  b.Temperatura = -40.5;
  Store(batch);

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].temperature, -40.0);
  EXPECT_EQ(rows[1].temperature, std::nullopt);
  EXPECT_EQ(rows[0].engine, 100);
  // The engine reading grows by the minutes between the points: 100 + 30.
  EXPECT_EQ(rows[1].engine, 130);
  EXPECT_EQ(rows[1].tape, 33);  // the vehicle's last reading
  // The second point is handed on with the running values.
  EXPECT_EQ(points[1].Horimetro, 130);
  EXPECT_EQ(points[1].Trena, 33);
  EXPECT_EQ(points[1].ConsumoAbsoluto, 9);
  EXPECT_EQ(points[1].EmColeta, tw::TInfoStatusColeta::EmColeta);
  // The key of the point that brought the tape reading, not of the second point, which only
  // inherited it.
  EXPECT_EQ(vehicle_.UltimoCodigoTrena, 101);
  EXPECT_TRUE(vehicle_.PacoteAlterado());

  // All four rows come from the first point. The values the second one inherits add no rows, or
  // there would be more than four.
  const std::vector<std::pair<std::string, double>> infos = {
      {"47", 100}, {"48", 1}, {"51", 33}, {"52", 9}};
  EXPECT_EQ(Infos(), infos);

  std::vector<std::optional<double>> sensors;
  // Five values in total mean a single row: the point without sensors gets none.
  Select("SELECT * FROM RASTREAMENTO_HISTORICO_TEMP", [&](fb::Query& q) {
    for (const char* s : {"SENSOR1", "SENSOR2", "SENSOR3", "SENSOR4", "SENSOR5"})
      sensors.push_back(q.FieldByName(s).IsNull() ? std::nullopt
                                                  : std::optional(q.FieldByName(s).AsDouble()));
  });
  const std::vector<std::optional<double>> expected_sensors = {21.5, std::nullopt, -1.2,
                                                               std::nullopt, std::nullopt};
  EXPECT_EQ(sensors, expected_sensors);

  std::vector<std::string> events;
  Select("SELECT * FROM ALARMES_TEMPOREAL", [&](fb::Query& q) {
    events.push_back(q.FieldByName("IDENTIFICADOR_EVENTO").AsString() + "/" +
                     q.FieldByName("INFORMACAO_ADICIONAL").AsString() + "/" +
                     q.FieldByName("ORIGEM").AsString() + "/" +
                     q.FieldByName("NUMERO_SERIE").AsString());
  });
  // The event carries the key of its point, 101, as additional information.
  EXPECT_EQ(events, std::vector<std::string>{"17/101/H/S1"});
  std::vector<std::string> cards;
  Select("SELECT RFID FROM RASTREAMENTO_HISTORICO_RFID",
         [&](fb::Query& q) { cards.push_back(q.FieldByName("RFID").AsString()); });
  EXPECT_EQ(cards, std::vector<std::string>{"CARD1"});
}

// Retaining commits come after points 500 and 1000; the last point is left to the final commit in
// Store.
TEST_F(PointStorageDbTest, LongBatchCommitsRetainingEvery500Points) {
  auto batch = Batch("S1", 1);
  // The minutes start again at 0 after 599, so times run backwards once and repeat, and still all
  // 1001 points are stored.
  for (int i = 0; i < 1001; ++i) batch.GetPontosLista().Add() = Point(i % 600, kLat, kLon);
  Store(batch);
  EXPECT_EQ(commit_points_, (std::vector<int>{500, 1000}));
  EXPECT_EQ(Rows().size(), 1001u);
}

}  // namespace
}  // namespace quorvel::history
