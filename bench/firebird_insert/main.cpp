// bench_firebird_insert [--rows N] [--batch B] [--rounds R] [--positions P]
// Inserts N position rows into a fresh database, committing every B rows, once through the
// database layer (named parameters) and once through the raw OO API, R rounds (default 5),
// alternating which goes first; the median round of each counts (QV_BENCH_VERBOSE=1 prints every
// round). The database layer writes no log, so this figure has one setting.
// Then P periodic positions (default 2,000) handed to corvane's periodic writer and stored by one
// of its passes, against the raw OO API inserting the same rows with the writer's statement and
// commits: once at a fresh install's log settings (stDebug, the worker's log written to files in
// a temporary program folder) and once with logging off (stError), alternating round by round.
// Needs the Firebird server of `scripts/services`.
#include <firebird/Interface.h>
#include <fmt/format.h>
#include <ibase.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/writers/positions_writer.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/program_fixture.h"
#include "testing/db/test_database.h"
#include "bench/support/rounds.h"

namespace {

using namespace quorvel;
namespace fb = platform::firebird;

// The table has no key, so the same rows can go in again on each run without a duplicate error.
// Rows pile up over the rounds because nothing deletes them.
constexpr const char* kTable =
    "CREATE TABLE POSICAO (ID_VEICULO INTEGER NOT NULL, DATA_HORA TIMESTAMP NOT NULL, "
    "LATITUDE INTEGER, LONGITUDE INTEGER, VELOCIDADE SMALLINT, IGNICAO SMALLINT, "
    "ENDERECO VARCHAR(100))";

// The values of one insert, held as plain numbers and text, so that both sides bind from the same
// data and build it before their clocks start.
struct Row {
  int vehicle;
  platform::TDateTime when;
  int latitude, longitude, speed, ignition;
  std::string address;
};

// Depends on i alone, so the two sides insert identical rows. For i = 501 it gives vehicle 1001,
// speed 21, ignition 1 and a time 501 seconds after the first row's.
Row MakeRow(int i) {
  return Row{1000 + i % 500,
             platform::TDateTime::FromTotalMilliseconds(3'900'000'000'000LL + i * 1000LL),
             -23'550'000 + i, -46'633'000 - i, i % 120, i % 2,
             fmt::format("Rua {} de Teste, São Paulo", i)};
}

double Seconds(platform::SteadyTime a, platform::SteadyTime b) {
  return std::chrono::duration<double>(b - a).count();
}

// Connects, looks up the parameters and builds the rows before the clock starts; the rate then
// covers the first transaction start, binding, execution and the commits, the last one included.
double ThroughLayer(const quorvel::testing::TestDatabase& db, int rows, int batch) {
  fb::Database database(db.Settings());
  fb::Transaction tr;
  // The same four options that ThroughRawApi sets as tags, so both sides run at the same
  // isolation. With nowait, a lock conflict fails at once instead of waiting.
  for (const char* p : {"write", "nowait", "rec_version", "read_committed"}) tr.AddParam(p);
  tr.AddDatabase(database);
  fb::Query q(&database, &tr,
              "INSERT INTO POSICAO (ID_VEICULO, DATA_HORA, LATITUDE, LONGITUDE, VELOCIDADE, "
              "IGNICAO, ENDERECO) VALUES (:ID_VEICULO, :DATA_HORA, :LATITUDE, :LONGITUDE, "
              ":VELOCIDADE, :IGNICAO, :ENDERECO)");
  database.Connect();
  // The parameters are found by name once and kept as references, so the timed loop pays for
  // setting values and not for seven lookups a row.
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
    // With 2,000 rows and batches of 200 the tenth commit falls on the last row, and the
    // transaction started after it is closed empty by the final commit. When the rows don't divide
    // evenly, that final commit stores the remainder. Option keeps batch at 1 or more, so the
    // modulo is defined.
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

// Does the work of ThroughLayer with direct calls: one attachment, one prepared statement and one
// message buffer reused for the whole run. Attaching, preparing and reading the message layout
// happen before the clock starts.
double ThroughRawApi(const quorvel::testing::TestDatabase& db, int rows, int batch) {
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  // This wrapper turns a failed call into an FbException, which is why no status is tested after
  // the calls below; main catches and prints it.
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
  // Kept until the end of the run, because each startTransaction below reads its buffer again.
  IXpbBuilder* tpb = util->getXpbBuilder(&st, IXpbBuilder::TPB, nullptr, 0);
  for (unsigned char tag : {isc_tpb_write, isc_tpb_nowait, isc_tpb_rec_version,
                            isc_tpb_read_committed})
    tpb->insertTag(&st, tag);
  // Preparing needs an open transaction. This one serves that alone and is committed before the
  // clock starts; the prepared statement stays usable in the later transactions.
  ITransaction* tra = att->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
  IStatement* stmt = att->prepare(
      &st, tra, 0,
      "INSERT INTO POSICAO (ID_VEICULO, DATA_HORA, LATITUDE, LONGITUDE, VELOCIDADE, IGNICAO, "
      "ENDERECO) VALUES (?, ?, ?, ?, ?, ?, ?)",
      SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
  // The server describes where each parameter sits in the input message. The offsets are read once
  // here, so the loop fills the buffer with plain copies.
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
    // Each column has a 16-bit null flag beside its value; zero means that the value is present.
    for (unsigned k = 0; k < 7; ++k) std::memset(b + null_off[k], 0, sizeof(short));
    const int32_t ints[] = {r.vehicle, r.latitude, r.longitude};
    std::memcpy(b + off[0], &ints[0], 4);
    const int64_t ms = r.when.TotalMilliseconds();
    // ISC_TIMESTAMP holds a day number and the time of day in ten-thousandths of a second. Adding
    // 15018 moves the TDateTime day count to Firebird's, and a millisecond is ten units. Row 0, at
    // 3,900,000,000,000 ms, is day 45138 plus 76,800,000 ms, so it becomes day 60156 and time
    // 768,000,000, which is 21:20.
    ISC_TIMESTAMP ts{static_cast<ISC_DATE>(ms / 86'400'000 + 15018),
                     static_cast<ISC_TIME>(ms % 86'400'000 * 10)};
    std::memcpy(b + off[1], &ts, sizeof ts);
    std::memcpy(b + off[2], &ints[1], 4);
    std::memcpy(b + off[3], &ints[2], 4);
    // SMALLINT columns take two bytes in the message, so the ints are narrowed first. Speed stays
    // within 0 to 119 and ignition is 0 or 1, so nothing is lost.
    const int16_t shorts[] = {static_cast<int16_t>(r.speed), static_cast<int16_t>(r.ignition)};
    std::memcpy(b + off[4], &shorts[0], 2);
    std::memcpy(b + off[5], &shorts[1], 2);
    // A VARCHAR is sent as a two-byte length followed by its text. The length counts bytes, not
    // characters, so the accented letter in the address counts as two.
    const auto len = static_cast<uint16_t>(r.address.size());
    std::memcpy(b + off[6], &len, 2);
    std::memcpy(b + off[6] + 2, r.address.data(), len);
    stmt->execute(&st, tra, in, b, nullptr, nullptr);
    // Must stay the same test as in ThroughLayer, or the two sides would commit a different number
    // of times. A plain commit ends the transaction, so a new one has to be started for the next
    // row.
    if ((i + 1) % batch == 0) {
      tra->commit(&st);
      tra = att->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
    }
  }
  tra->commit(&st);
  const double rate = rows / Seconds(start, clock.SteadyNow());
  if (std::getenv("QV_BENCH_VERBOSE")) fmt::print(stderr, "raw {:.0f}\n", rate);
  in->release();
  // The statement is freed while its attachment is still open, and the provider is released last.
  stmt->free(&st);
  tpb->dispose();
  att->detach(&st);
  prov->release();
  return rate;
}

// ---------------------------------------------------------------------------------------------
// Periodic positions through corvane's writer.

constexpr int kVehicles = 50;
constexpr int kWriterCommitEvery = 100;  // the writer's own cadence

// Ties vehicle v to device 1000 + v with serial number AVLv, so AVL7 is device 1007 on vehicle 7.
// ThroughWriter names the serial number while RawWriterLike stores the two codes directly, so this
// numbering, the one in those two and kVehicles must change together.
void AddVehicles(quorvel::testing::TestDatabase& db) {
  db.Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
  db.Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
             "VALUES (5, '00', 1, 'T')");
  for (int v = 1; v <= kVehicles; ++v) {
    db.Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, PLACA) VALUES ({0}, 'P{0}')", v));
    db.Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                           "VALUES ({0}, 'AVL{1}', 5)", 1000 + v, v));
    db.Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) "
                           "VALUES ({0}, {0}, {1})", v, 1000 + v));
  }
}

// Builds the same position for the same i on both sides, which lets the raw side repeat the
// writer's rows without reading them back.
contracts::Tarnwell_Intf::TLocalizacaoAVLS MakePosition(int i) {
  contracts::Tarnwell_Intf::TLocalizacaoAVLS p;
  p.DataHora = platform::TDateTime::FromTotalMilliseconds(3'900'000'000'000LL + i * 1000LL);
  // The GMT time is 10,800,000 ms, or three hours, ahead of the local one.
  p.DataHoraGMT = platform::TDateTime::FromTotalMilliseconds(3'900'010'800'000LL + i * 1000LL);
  p.Latitude = -23'550'000 + i;
  p.Longitude = -46'633'000 - i;
  p.Velocidade = i % 120;
  p.Direcao = i % 360;
  p.SinalCelular = 25;
  p.SinalGPS = 9;
  p.Hodometro = 1'000'000 + i * 17;
  p.Horimetro = 5000 + i;
  p.Tipo.assign(1, 'P');  // assigning "P" trips a false -Wrestrict in GCC 12
  return p;
}

// Positions per second from handing them to the writer to the end of the pass that stored them.
double ThroughWriter(devicedb::TProcessarPeriodico& writer, int positions) {
  std::vector<contracts::Tarnwell_Intf::TLocalizacaoAVLS> data;
  for (int i = 0; i < positions; ++i) data.push_back(MakePosition(i));
  auto& clock = platform::RealClock();
  // Read before the hand-over: if it were read after the signal, a quick pass might already have
  // been counted and the loop below would wait for another one.
  const int before = writer.Passes();
  const auto start = clock.SteadyNow();
  // The flag that is true for every third position is the value RawWriterLike stores in PARADO, so
  // both sides must use the same i % 3 test.
  for (int i = 0; i < positions; ++i)
    writer.InformarDadosPeriodico(fmt::format("AVL{}", 1 + i % kVehicles), "10",
                                  data[static_cast<size_t>(i)], i % 3 == 0, false, false);
  writer.Sinalizar();
  while (writer.Passes() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The wait polls with sleeps of 200 microseconds, so the time can run slightly past the real end
  // of the pass.
  return positions / Seconds(start, clock.SteadyNow());
}

// The same rows with the writer's statement and commits (retaining every 100, then a commit), on
// one attachment held for the whole run as the writer holds its connection.
class RawWriterLike {
 public:
  // Does the work that must stay out of the timing: attaches, prepares the insert and reads the
  // message layout. Insert can then be called once per measurement on the same attachment.
  explicit RawWriterLike(const quorvel::testing::TestDatabase& db)
      : master_(Firebird::fb_get_master_interface()), st_(master_->getStatus()) {
    using namespace Firebird;
    IUtil* util = master_->getUtilInterface();
    prov_ = master_->getDispatcher();
    const auto s = db.Settings();
    IXpbBuilder* dpb = util->getXpbBuilder(&st_, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st_, isc_dpb_user_name, s.user_name.c_str());
    dpb->insertString(&st_, isc_dpb_password, s.password.c_str());
    dpb->insertString(&st_, isc_dpb_lc_ctype, "UTF8");
    att_ = prov_->attachDatabase(&st_, s.database_name.c_str(), dpb->getBufferLength(&st_), dpb->getBuffer(&st_));
    dpb->dispose();
    tpb_ = util->getXpbBuilder(&st_, IXpbBuilder::TPB, nullptr, 0);
    for (unsigned char tag : {isc_tpb_write, isc_tpb_nowait, isc_tpb_rec_version, isc_tpb_read_committed})
      tpb_->insertTag(&st_, tag);
    // Opened just so that the statement can be prepared, and committed before the first Insert
    // starts its own.
    ITransaction* tra = Start();
    stmt_ = att_->prepare(
        &st_, tra, 0,
        "INSERT INTO RASTREAMENTO_PERIODICO_TEMP (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
        "DATAHORA_GMT, LONGITUDE, LATITUDE, VELOCIDADE, DIRECAO, SINALCELULAR, SINALGPS, HORIMETRO, "
        "PARADO, HODOMETRO, HODOMETRO_SOBRA, TIPO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
    tra->commit(&st_);
    in_ = stmt_->getInputMetadata(&st_);
    buf_.resize(in_->getMessageLength(&st_));
    for (unsigned k = 0; k < kColumns; ++k) {
      off_[k] = in_->getOffset(&st_, k);
      null_off_[k] = in_->getNullOffset(&st_, k);
      // The length is needed for the CHAR column, which has to be filled to its full width.
      length_[k] = in_->getLength(&st_, k);
    }
  }
  // Frees the statement before the attachment it belongs to. main declares the test database
  // before this object, so the attachment is closed before the database object is destroyed.
  ~RawWriterLike() {
    in_->release();
    stmt_->free(&st_);
    tpb_->dispose();
    att_->detach(&st_);
    prov_->release();
  }
  // The interfaces are held as raw pointers and released in the destructor, so a copy would
  // release them twice.
  RawWriterLike(const RawWriterLike&) = delete;
  RawWriterLike& operator=(const RawWriterLike&) = delete;

  // Rows per second.
  double Insert(int positions) {
    std::vector<contracts::Tarnwell_Intf::TLocalizacaoAVLS> data;
    for (int i = 0; i < positions; ++i) data.push_back(MakePosition(i));
    auto& clock = platform::RealClock();
    const auto start = clock.SteadyNow();
    Firebird::ITransaction* tra = Start();
    for (int i = 0; i < positions; ++i) {
      const auto& p = data[static_cast<size_t>(i)];
      const int vehicle = 1 + i % kVehicles;
      for (unsigned k = 0; k < kColumns; ++k) std::memset(At(k, null_off_), 0, sizeof(short));
      Put(0, vehicle);
      Put(1, 1000 + vehicle);
      Put(2, p.DataHora);
      Put(3, p.DataHoraGMT);
      // The Put indexes follow the column order of the INSERT, where longitude comes before
      // latitude. Reordering the statement means renumbering these calls.
      Put(4, p.Longitude);
      Put(5, p.Latitude);
      Put(6, p.Velocidade);
      Put(7, p.Direcao);
      Put(8, p.SinalCelular);
      Put(9, p.SinalGPS);
      Put(10, p.Horimetro);
      // On a UTF8 connection a one-character column can take more than one byte, so the whole
      // field is blanked before its first byte is set.
      std::memset(At(11, off_), ' ', length_[11]);  // CHAR(1)
      *At(11, off_) = i % 3 == 0 ? 'T' : 'F';
      // The reading is split into thousands and remainder over HODOMETRO and HODOMETRO_SOBRA:
      // position 100 has 1,001,700, stored as 1001 and 700.
      Put(12, p.Hodometro / 1000);
      Put(13, p.Hodometro % 1000);
      const auto tipo_length = static_cast<uint16_t>(p.Tipo.size());
      std::memcpy(At(14, off_), &tipo_length, 2);
      std::memcpy(At(14, off_) + 2, p.Tipo.data(), tipo_length);
      stmt_->execute(&st_, tra, in_, buf_.data(), nullptr, nullptr);
      // The first of these commits comes after 101 rows, at i = 100, and the next ones 100 rows
      // apart. With 2,000 positions there are 19, and the final commit stores the last 99 rows.
      // Retaining keeps the same transaction open, so no new Start is needed.
      if (i > 0 && i % kWriterCommitEvery == 0) tra->commitRetaining(&st_);
    }
    tra->commit(&st_);
    return positions / Seconds(start, clock.SteadyNow());
  }

 private:
  static constexpr unsigned kColumns = 15;

  // The caller owns the transaction and must end it, as Insert does with its last commit.
  Firebird::ITransaction* Start() {
    return att_->startTransaction(&st_, tpb_->getBufferLength(&st_), tpb_->getBuffer(&st_));
  }
  // Gives the address of column k's value with off_, or of its null flag with null_off_.
  unsigned char* At(unsigned k, const unsigned* offsets) { return buf_.data() + offsets[k]; }
  // Copies four bytes whatever the column's own length, so the column must be described as an
  // INTEGER in the message.
  void Put(unsigned k, int32_t v) { std::memcpy(At(k, off_), &v, 4); }
  // The same conversion as in ThroughRawApi. The GMT time of position 0 passes midnight:
  // 3,900,010,800,000 ms is day 45139 plus 1,200,000 ms, giving day 60157 and time 12,000,000, or
  // 00:20.
  void Put(unsigned k, platform::TDateTime t) {
    const int64_t ms = t.TotalMilliseconds();
    ISC_TIMESTAMP ts{static_cast<ISC_DATE>(ms / 86'400'000 + 15018), static_cast<ISC_TIME>(ms % 86'400'000 * 10)};
    std::memcpy(At(k, off_), &ts, sizeof ts);
  }

  // Must stay declared before st_, because members are initialised in this order and st_ is built
  // from master_.
  Firebird::IMaster* master_;
  Firebird::ThrowStatusWrapper st_;
  Firebird::IProvider* prov_ = nullptr;
  Firebird::IAttachment* att_ = nullptr;
  Firebird::IXpbBuilder* tpb_ = nullptr;
  Firebird::IStatement* stmt_ = nullptr;
  Firebird::IMessageMetadata* in_ = nullptr;
  std::vector<unsigned char> buf_;
  unsigned off_[kColumns] = {}, null_off_[kColumns] = {}, length_[kColumns] = {};
};

// Counts over a connection of its own, so it sees what both sides have committed and not rows
// still pending in a transaction.
int StoredPositions(const quorvel::testing::TestDatabase& db) {
  fb::Database database(db.Settings());
  fb::Transaction t;
  t.AddDatabase(database);
  database.Connect();
  t.Start();
  fb::DataSet q(&database, &t, "SELECT COUNT(*) FROM RASTREAMENTO_PERIODICO_TEMP");
  q.Open();
  const int count = q.Fields(0).AsInteger();
  t.Commit();
  return count;
}


// The first match wins, and a name given last without a value is ignored. Zero, a negative number
// or text that is no number becomes 1, not the fallback, so counts and divisors stay positive.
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
  const int positions = Option(argc, argv, "--positions", 2000);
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
    const double layer = bench::Median(layers), raw = bench::Median(raws);
    if (std::getenv("QV_BENCH_VERBOSE")) fmt::print(stderr, "median layer {:.0f} raw {:.0f}\n", layer, raw);
    fmt::print("bench firebird_insert: {:.0f} rows/s vs baseline {:.0f} rows/s: ratio {:.3f}\n",
               layer, raw, layer / raw);

    // The writer, its folder and its main log as corvane has them.
    quorvel::testing::ProgramFolder folder("qvbench_writer", "corvane");
    // The vehicles are stored before the writer is created, so they are there for its first pass.
    AddVehicles(db);
    // The writer's environment and the default database set-up get this logger by pointer, so it
    // is declared before the writer and outlives it.
    common::TQuorvelLogger log;
    log.SetPrefixo("LogServidorDB_");
    log.SetDiretorio("Logs/Tarnwell/");
    log.SetMultiThread(true);
    fb::Database main_connection(db.Settings());
    common::SetarDataBaseDefault(&main_connection, 10, &log);
    devicedb::WorkerEnvironment environment;
    environment.main_log = &log;
    // Makes a new connection object on each call. It captures db by reference, which holds because
    // db is declared before the writer.
    environment.make_database = [&] { return std::make_unique<fb::Database>(db.Settings()); };
    // The loop after this waits for a first completed pass, so the writer's start-up doesn't count
    // in the first measurement.
    auto writer = devicedb::TProcessar::Create<devicedb::TProcessarPeriodico>(
        std::move(environment), 0, [](const devicedb::TProcessarPeriodico::TEnvioComandos&) { return true; },
        [] { return true; });
    while (writer->Passes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RawWriterLike raw_writer(db);

    // Gathers the rates of both sides for one log level; the suffix tells the two result lines
    // apart.
    struct Setting {
      const char* suffix;
      common::TLogLevel level;
      std::vector<double> writer{}, raw{};
    };
    Setting settings[] = {{"", common::TLogLevel::stDebug}, {"_logging_off", common::TLogLevel::stError}};
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        // Even rounds run stDebug first and odd rounds stError first. The same parity picks which
        // side starts, so round 0 opens with the raw side at stDebug and round 1 with the writer
        // at stError.
        Setting& setting = settings[(r + k) % 2];
        log.SetLogLevel(setting.level);  // the writer takes it at its next pass
        if (r % 2 == 0) {
          setting.raw.push_back(raw_writer.Insert(positions));
          setting.writer.push_back(ThroughWriter(*writer, positions));
        } else {
          setting.writer.push_back(ThroughWriter(*writer, positions));
          setting.raw.push_back(raw_writer.Insert(positions));
        }
      }
    }
    // The writer is let go before the rows are counted and before the main connection is closed.
    writer.reset();
    // Nothing deletes from the table, so the count covers the whole run: 5 rounds of 2,000
    // positions give 40,000. A row lost or stored twice changes the total, and the run then fails
    // before printing the periodic rates.
    const int expected = 2 * 2 * rounds * positions;  // both settings, both sides, every round
    if (const int stored = StoredPositions(db); stored != expected) {
      fmt::print(stderr, "bench firebird_insert: {} positions stored, {} expected\n", stored, expected);
      return 1;
    }
    main_connection.Disconnect();
    common::ResetDatabaseUnitForTests();
    for (const Setting& setting : settings) {
      // Each side's median is taken separately, so the two may come from different rounds. A ratio
      // above 1 means the writer was faster.
      const double through = bench::Median(setting.writer), direct = bench::Median(setting.raw);
      fmt::print("bench firebird_insert_periodic{}: {:.0f} positions/s vs baseline {:.0f} rows/s: ratio {:.3f}\n",
                 setting.suffix, through, direct, through / direct);
    }
  } catch (const Firebird::FbException& e) {
    // FbException isn't a std::exception and carries a status instead of a message, so it needs
    // this handler and formatStatus to become text, cut to the buffer if longer.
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
