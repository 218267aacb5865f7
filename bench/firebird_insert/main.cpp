// bench_firebird_insert [--rows N] [--batch B] [--rounds R]
// Inserts N position rows into a fresh database, committing every B rows, once through the
// database layer (named parameters) and once through the raw OO API, R rounds (default 5),
// alternating which goes first; the median round of each counts (QV_BENCH_VERBOSE=1 prints every
// round). Needs the Firebird server of `scripts/services`.
#include <firebird/Interface.h>
#include <fmt/format.h>
#include <ibase.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"

namespace {

using namespace quorvel;
namespace fb = platform::firebird;

constexpr const char* kTable =
    "CREATE TABLE POSICAO (ID_VEICULO INTEGER NOT NULL, DATA_HORA TIMESTAMP NOT NULL, "
    "LATITUDE INTEGER, LONGITUDE INTEGER, VELOCIDADE SMALLINT, IGNICAO SMALLINT, "
    "ENDERECO VARCHAR(100))";

struct Row {
  int vehicle;
  platform::TDateTime when;
  int latitude, longitude, speed, ignition;
  std::string address;
};

Row MakeRow(int i) {
  return Row{1000 + i % 500,
             platform::TDateTime::FromTotalMilliseconds(3'900'000'000'000LL + i * 1000LL),
             -23'550'000 + i, -46'633'000 - i, i % 120, i % 2,
             fmt::format("Rua {} de Teste, São Paulo", i)};
}

double Seconds(platform::SteadyTime a, platform::SteadyTime b) {
  return std::chrono::duration<double>(b - a).count();
}

double ThroughLayer(const quorvel::testing::TestDatabase& db, int rows, int batch) {
  fb::Database database(db.Settings());
  fb::Transaction tr;
  for (const char* p : {"write", "nowait", "rec_version", "read_committed"}) tr.AddParam(p);
  tr.AddDatabase(database);
  fb::Query q(&database, &tr,
              "INSERT INTO POSICAO (ID_VEICULO, DATA_HORA, LATITUDE, LONGITUDE, VELOCIDADE, "
              "IGNICAO, ENDERECO) VALUES (:ID_VEICULO, :DATA_HORA, :LATITUDE, :LONGITUDE, "
              ":VELOCIDADE, :IGNICAO, :ENDERECO)");
  database.Connect();
  fb::Param& vehicle = q.ParamByName("ID_VEICULO");
  fb::Param& when = q.ParamByName("DATA_HORA");
  fb::Param& lat = q.ParamByName("LATITUDE");
  fb::Param& lon = q.ParamByName("LONGITUDE");
  fb::Param& speed = q.ParamByName("VELOCIDADE");
  fb::Param& ignition = q.ParamByName("IGNICAO");
  fb::Param& address = q.ParamByName("ENDERECO");
  std::vector<Row> data;
  for (int i = 0; i < rows; ++i) data.push_back(MakeRow(i));

  auto& clock = platform::RealClock();
  const auto start = clock.SteadyNow();
  tr.Start();
  for (int i = 0; i < rows; ++i) {
    const Row& r = data[static_cast<size_t>(i)];
    vehicle.SetInteger(r.vehicle);
    when.SetDateTime(r.when);
    lat.SetInteger(r.latitude);
    lon.SetInteger(r.longitude);
    speed.SetInteger(r.speed);
    ignition.SetInteger(r.ignition);
    address.SetString(r.address);
    q.ExecQuery();
    if ((i + 1) % batch == 0) {
      tr.Commit();
      tr.Start();
    }
  }
  tr.Commit();
  const double rate = rows / Seconds(start, clock.SteadyNow());
  if (std::getenv("QV_BENCH_VERBOSE")) fmt::print(stderr, "layer {:.0f}\n", rate);
  return rate;
}

double ThroughRawApi(const quorvel::testing::TestDatabase& db, int rows, int batch) {
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper st(master->getStatus());
  IUtil* util = master->getUtilInterface();
  IProvider* prov = master->getDispatcher();
  const auto s = db.Settings();
  IXpbBuilder* dpb = util->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, s.user_name.c_str());
  dpb->insertString(&st, isc_dpb_password, s.password.c_str());
  dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
  IAttachment* att = prov->attachDatabase(&st, s.database_name.c_str(),
                                          dpb->getBufferLength(&st), dpb->getBuffer(&st));
  dpb->dispose();
  IXpbBuilder* tpb = util->getXpbBuilder(&st, IXpbBuilder::TPB, nullptr, 0);
  for (unsigned char tag : {isc_tpb_write, isc_tpb_nowait, isc_tpb_rec_version,
                            isc_tpb_read_committed})
    tpb->insertTag(&st, tag);
  ITransaction* tra = att->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
  IStatement* stmt = att->prepare(
      &st, tra, 0,
      "INSERT INTO POSICAO (ID_VEICULO, DATA_HORA, LATITUDE, LONGITUDE, VELOCIDADE, IGNICAO, "
      "ENDERECO) VALUES (?, ?, ?, ?, ?, ?, ?)",
      SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
  IMessageMetadata* in = stmt->getInputMetadata(&st);
  std::vector<unsigned char> buf(in->getMessageLength(&st));
  unsigned off[7], null_off[7];
  for (unsigned k = 0; k < 7; ++k) {
    off[k] = in->getOffset(&st, k);
    null_off[k] = in->getNullOffset(&st, k);
  }
  std::vector<Row> data;
  for (int i = 0; i < rows; ++i) data.push_back(MakeRow(i));
  tra->commit(&st);

  auto& clock = platform::RealClock();
  const auto start = clock.SteadyNow();
  tra = att->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
  for (int i = 0; i < rows; ++i) {
    const Row& r = data[static_cast<size_t>(i)];
    unsigned char* b = buf.data();
    for (unsigned k = 0; k < 7; ++k) std::memset(b + null_off[k], 0, sizeof(short));
    const int32_t ints[] = {r.vehicle, r.latitude, r.longitude};
    std::memcpy(b + off[0], &ints[0], 4);
    const int64_t ms = r.when.TotalMilliseconds();
    ISC_TIMESTAMP ts{static_cast<ISC_DATE>(ms / 86'400'000 + 15018),
                     static_cast<ISC_TIME>(ms % 86'400'000 * 10)};
    std::memcpy(b + off[1], &ts, sizeof ts);
    std::memcpy(b + off[2], &ints[1], 4);
    std::memcpy(b + off[3], &ints[2], 4);
    const int16_t shorts[] = {static_cast<int16_t>(r.speed), static_cast<int16_t>(r.ignition)};
    std::memcpy(b + off[4], &shorts[0], 2);
    std::memcpy(b + off[5], &shorts[1], 2);
    const auto len = static_cast<uint16_t>(r.address.size());
    std::memcpy(b + off[6], &len, 2);
    std::memcpy(b + off[6] + 2, r.address.data(), len);
    stmt->execute(&st, tra, in, b, nullptr, nullptr);
    if ((i + 1) % batch == 0) {
      tra->commit(&st);
      tra = att->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
    }
  }
  tra->commit(&st);
  const double rate = rows / Seconds(start, clock.SteadyNow());
  if (std::getenv("QV_BENCH_VERBOSE")) fmt::print(stderr, "raw {:.0f}\n", rate);
  in->release();
  stmt->free(&st);
  tpb->dispose();
  att->detach(&st);
  prov->release();
  return rate;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Option(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = Option(argc, argv, "--rows", 2000);
  const int batch = Option(argc, argv, "--batch", 200);
  const int rounds = Option(argc, argv, "--rounds", 5);
  try {
    quorvel::testing::TestDatabase db("qvbench");
    db.Execute(kTable);
    std::vector<double> layers, raws;
    for (int r = 0; r < rounds; ++r) {  // alternating, so a growing table favours neither
      if (r % 2 == 0) {
        raws.push_back(ThroughRawApi(db, rows, batch));
        layers.push_back(ThroughLayer(db, rows, batch));
      } else {
        layers.push_back(ThroughLayer(db, rows, batch));
        raws.push_back(ThroughRawApi(db, rows, batch));
      }
    }
    const double layer = Median(layers), raw = Median(raws);
    if (std::getenv("QV_BENCH_VERBOSE")) fmt::print(stderr, "median layer {:.0f} raw {:.0f}\n", layer, raw);
    fmt::print("bench firebird_insert: {:.0f} rows/s vs baseline {:.0f} rows/s: ratio {:.3f}\n",
               layer, raw, layer / raw);
  } catch (const Firebird::FbException& e) {
    char text[512];
    Firebird::fb_get_master_interface()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    fmt::print(stderr, "bench firebird_insert: {}\n", text);
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench firebird_insert: {}\n", e.what());
    return 1;
  }
  return 0;
}
