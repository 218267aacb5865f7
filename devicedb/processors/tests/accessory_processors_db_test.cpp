// The accessory processors on a fresh database: passenger-counter and RFID packets with their
// door and information rows, downloads for gaps, firmware rows and configuration CRC checks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/accessory_processors.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using contracts::Tarnwell_Intf::TEventosRecebidosV2;
using test::RunOnePass;
using test::WaitFor;

// Runs an accessory worker on its own thread against a database seeded for the suite, and checks
// the rows it stores and the commands it hands out. The tests rely on the seeded last-packet
// numbers (41 for U1 and U4, 65535 for U2, 0 for C0 to C3), so changing one of those rows changes
// which packet counts as next in sequence.
class AccessoryDbTest : public test::ProcessorDbTest {
 protected:
  AccessoryDbTest() : ProcessorDbTest("qv_accessories") {}
  // Accessory links name their unit in CODIGOAVLS, while a unit's own link has 0 there. For units
  // the link, vehicle and device codes are the same number, so accessory 11 points at 1 whichever
  // of the three is meant.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // Without a database there is nothing to seed, so the rows are skipped.
    if (!HasDatabase()) return;
    // The CRC rows are the expected configuration values: 100 for the counters of vehicles 1 and
    // 4, 55 for the serial accessory and 66 for the CAN accessory of vehicle 3. The checks further
    // down report values equal to these or different from them.
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
             "VALUES (1, '00', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (2, "
             "'28', 1)",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (3, "
             "'13', 1)",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (4, "
             "'14', 1)",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (5, "
             "'12', 1)",
             "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
             "VALUES (1, 1, '$51')",
             "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
             // Units U1..U4 in vehicles 1..4.
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, "
             "'U1', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (2, "
             "'U2', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (3, "
             "'U3', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (4, "
             "'U4', 1)",
             // Accessories: 11 counter on U1, 12 reader on U2, 13 serial on U3, 14 counter on U4.
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (11, "
             "'P1', 2)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (12, "
             "'R2', 3)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (13, "
             "'S3', 4)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (14, "
             "'P4', 2)",
             // A CAN accessory on U3 too.
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (15, "
             "'K3', 5)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (15, 3, 15, 3)",
             "INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, DISPOSITIVO_IDENTIFICADOR, CRC) VALUES "
             "(3, '12', 66)",
             "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES (1, 1)",
             "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES (2, 1)",
             "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES (3, 1)",
             "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES (4, 1)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (1, 1, 1, 0)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (2, 2, 2, 0)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (3, 3, 3, 0)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (4, 4, 4, 0)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (11, 1, 11, 1)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (12, 2, 12, 2)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (13, 3, 13, 3)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOAVLS) VALUES (14, 4, 14, 4)",
             "INSERT INTO DISPOSITIVOS_INFO_APC (CODIGODISPOSITIVO, ULTIMO_PACOTE_APC) VALUES (1, "
             "41)",
             "INSERT INTO DISPOSITIVOS_INFO_APC (CODIGODISPOSITIVO, ULTIMO_PACOTE_APC) VALUES (4, "
             "41)",
             "INSERT INTO DISPOSITIVOS_INFO_RFID (CODIGODISPOSITIVO, ULTIMO_PACOTE_RFID) VALUES "
             "(2, 65535)",
             "INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, DISPOSITIVO_IDENTIFICADOR, CRC) VALUES "
             "(1, '28', 100)",
             "INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, DISPOSITIVO_IDENTIFICADOR, CRC) VALUES "
             "(4, '28', 100)",
             "INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, DISPOSITIVO_IDENTIFICADOR, CRC) VALUES "
             "(3, '14', 55)",
             // Vehicle 1: factor 512 / 256 = 2, calibrated at 1000 km and 0 pulses; vehicle 4 has
             // none.
             "INSERT INTO VEICULOS_CG (CODIGO, CODIGO_VEICULO, CODIGO_CG_DISPOSITIVO, VALOR) "
             "VALUES (1, 1, 1, '512')",
             "INSERT INTO VEICULOS_HODOMETRO (CODIGO, CODIGOVEICULO, DATAHORA, HODOMETRO, "
             "PULSOS_ACUMULADOS) VALUES (1, 1, '2026-01-01', 1000, 0)",
             "INSERT INTO DISPOSITIVOS_SERIAL (NUMERO_SERIE, VERSAO, SERIAL) VALUES ('u9', '1.0', "
             "'old')",
         })
      Db().Execute(sql);
    // Units C0..C3 (codes 50..53) with counters 60..63 in vehicles 50..53, nothing stored yet.
    for (int n = 50; n < 54; ++n)
      for (const std::string& sql : {
               // For n = 50 this gives vehicle 50, unit C0, counter 60 with serial PC0, links 50
               // and 60, last packet 0 and CRC 1. Starting from 0 makes packet 1 the first one in
               // sequence for each of these units.
               fmt::format("INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES ({}, 1)", n),
               fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
                           "HODOMETROCALIBRADO) VALUES ({0}, 'C{1}', 1, 'T')",
                           n, n - 50),
               fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                           "VALUES ({}, 'PC{}', 2)",
                           n + 10, n - 50),
               fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                           "CODIGODISPOSITIVO, CODIGOAVLS) VALUES ({0}, {0}, {0}, 0)",
                           n),
               fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                           "CODIGODISPOSITIVO, CODIGOAVLS) VALUES ({}, {}, {}, {})",
                           n + 10, n, n + 10, n),
               fmt::format("INSERT INTO DISPOSITIVOS_INFO_APC (CODIGODISPOSITIVO, "
                           "ULTIMO_PACOTE_APC) VALUES ({}, 0)",
                           n),
               fmt::format("INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, "
                           "DISPOSITIVO_IDENTIFICADOR, CRC) VALUES ({}, '28', 1)",
                           n),
           })
        Db().Execute(sql);
  }

  // A test's own pointer to the worker has gone out of scope by now, so this drops the fixture's
  // reference while the mutex and the command list still exist. Only then does the base class take
  // down its part.
  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // Creates the worker under test with a command service that records requests instead of sending
  // them. The fixture holds one worker, so a second call in the same test would replace the
  // reference that TearDown releases.
  template <typename T>
  std::shared_ptr<T> Start() {
    WorkerEnvironment environment = Environment();
    ProcessorServices services;
    // The worker calls this from its own thread while the test may be reading the list, hence the
    // lock. It answers true to every request, so these tests cover commands that were accepted.
    services.command = [this](const TEnvioComandos& request) {
      std::lock_guard lock(mutex_);
      commands_.push_back(request);
      return true;
    };
    auto worker = TProcessar::Create<T>(environment, 0, services);
    worker_ = worker;
    return worker;
  }

  // Returns a copy taken under the lock, so a test can index it while the worker goes on adding.
  // Two calls may give two different snapshots; keep one copy when several checks must agree.
  std::vector<TEnvioComandos> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // Declared before the mutex and the list, so C++ would destroy it after them. TearDown has to
  // reset it first, or a running worker could call back into members that are already gone.
  std::shared_ptr<AccessoryProcessor> worker_;
  std::mutex mutex_;
  std::vector<TEnvioComandos> commands_;
};

// Builds a counter packet with a single event. The serial is that of the unit carrying the
// counter, not of the counter itself, and the odometer is the raw pulse count before any
// conversion. With doors = 0 the event has no information rows.
TEventosRecebidosV2 CounterPacket(const std::string& serial, int number, int64_t odometer,
                                  int doors, const std::string& driver = "") {
  TEventosRecebidosV2 packet;
  packet.NumeroSerie = serial;
  packet.Tecnologia = "10";
  packet.IdentificadorDispositivo = "28";
  auto& event = packet.GetEventosAPC().Add();
  event.Serial_Sincronizacao = number;
  // The fraction .5 is noon, and local time and GMT are the same here.
  event.DataHora = event.DataHoraGMT = platform::TDateTime(46000.5);
  event.Hodometro = odometer;
  event.QtdePessoas = 9;
  event.Motorista = driver;
  // Entries and exits differ for each door, so swapped columns or doors would show: door 2 has 2
  // entries and 20 exits.
  for (int d = 1; d <= doors; ++d) {
    auto& door = event.GetInformacoes_Dinamicas().Add();
    door.Porta = std::to_string(d);
    door.QtdeEntrada = d;
    door.QtdeSaida = 10 * d;
  }
  return packet;
}

// The three packets take different paths: one follows the stored number, one leaves a gap and one
// names a unit that the database does not have.
TEST_F(AccessoryDbTest, CounterStoresInSequenceAndAsksForGaps) {
  auto counter = Start<TProcessarAPC>();
  counter->InserirEventos(CounterPacket("U1", 42, 3000, 3));  // 41 -> 42
  counter->InserirEventos(CounterPacket("U4", 44, 777, 0));   // 41 -> 44: a gap
  counter->InserirEventos(CounterPacket("U9", 1, 0, 0));      // no such unit
  // Storing happens on the worker's thread, so the test polls the last-packet number before it
  // reads the event rows.
  ASSERT_TRUE(WaitFor([&] {
    return Text(
               "SELECT ULTIMO_PACOTE_APC FROM DISPOSITIVOS_INFO_APC WHERE CODIGODISPOSITIVO = 1") ==
           "42";
  }));
  // The request for U4 comes from another packet than the row awaited above, so it needs a wait of
  // its own.
  ASSERT_TRUE(WaitFor([&] { return !Commands().empty(); }));
  // (3000 - 0) / 2 + 1000 = 2500 km
  EXPECT_EQ(Text("SELECT CODIGOVEICULO || '/' || CODIGODISPOSITIVO || '/' || ID_PACOTE || '/' || "
                 "HODOMETRO || '/' || HODOMETRO_SOBRA || '/' || HODOMETRO_BK || '/' || "
                 "TOTALPESSOAS || '/' || COALESCE(MOTORISTA, 'null') FROM APC_EVENTOS"),
            "1/1/42/2500/0/3000/9/null");
  // The inner ORDER BY fixes the order in which LIST joins the doors; without it the text could
  // vary.
  EXPECT_EQ(Text("SELECT LIST(PORTA || ':' || QTDEENTRADA || ':' || QTDESAIDA, ',') FROM (SELECT "
                 "PORTA, QTDEENTRADA, QTDESAIDA FROM APC_EVENTOS_INF_DIN ORDER BY PORTA)"),
            "1:1:10,2:2:20,3:3:30");
  // Packet 44 is not stored when it leaves a gap; the worker asks for a download instead.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM APC_EVENTOS WHERE CODIGODISPOSITIVO = 4"), "0");
  // One snapshot serves all the checks. The request carries 41, the last number stored for U4,
  // rather than the 44 that revealed the gap, and it names unit 4 rather than counter 14.
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].NumeroSerie, "U4");
  EXPECT_EQ(commands[0].TipoComando, "BCP");
  EXPECT_EQ(commands[0].UltimoSerial, 41);
  EXPECT_EQ(commands[0].CodigoDispositivo, 4);

  // A download answer is stored whatever its number; without a factor the odometer is 0 with
  // a failure row, and a raw value beyond 32 bits is not wrapped into HODOMETRO_BK.
  auto answer = CounterPacket("U4", 3, 5'000'000'000LL, 0);
  // This flag is what marks the packet as a download answer. Number 3 lies below the stored 41,
  // yet the packet is kept and the last number moves back to 3.
  answer.TipoBaixa = true;
  counter->InserirEventos(answer);
  ASSERT_TRUE(WaitFor([&] {
    return Text(
               "SELECT ULTIMO_PACOTE_APC FROM DISPOSITIVOS_INFO_APC WHERE CODIGODISPOSITIVO = 4") ==
           "3";
  }));
  // 5,000,000,000 cut to 32 bits would read 705,032,704; the column is left null instead.
  EXPECT_EQ(Text("SELECT HODOMETRO || '/' || HODOMETRO_SOBRA || '/' || COALESCE(HODOMETRO_BK, "
                 "'null') FROM APC_EVENTOS WHERE CODIGODISPOSITIVO = 4"),
            "0/0/null");
  // The failure row names the vehicle and marks the counter as its source.
  EXPECT_EQ(Text("SELECT CODIGOVEICULO || '/' || APC FROM HODOMETROFALHAS"), "4/T");
}

// The reader of U2 starts at 65535, so event 1 is the next number and not a gap. One packet
// carries events 1 and 2, and both must end up stored under neighbouring keys.
TEST_F(AccessoryDbTest, ReaderTakesOneKeyBlockPerPacketAndWrapsAfter65535) {
  auto reader = Start<TProcessarRFID>();
  TEventosRecebidosV2 packet;
  packet.NumeroSerie = "U2";
  packet.Tecnologia = "10";
  packet.IdentificadorDispositivo = "13";
  for (int number : {1, 2}) {
    auto& event = packet.GetAlarmes().Add();
    event.Serial_Sincronizacao = number;
    event.DataHora = platform::TDateTime(46000.5);
    // 0.125 of a day later than the local time, which is three hours.
    event.DataHoraGMT = platform::TDateTime(46000.625);
    // The first event has a driver and the second an empty text, to show that empty is stored as
    // null.
    event.Motorista = number == 1 ? "D1" : "";
    // The empty entry must leave no row: only X1 and X2 are expected in the information table.
    event.GetInformacoes_Dinamicas().Add("");
    event.GetInformacoes_Dinamicas().Add("X" + std::to_string(number));
  }
  reader->InserirEventos(packet);
  // The number moves to 2, that of the last event in the packet.
  ASSERT_TRUE(WaitFor([&] {
    return Text(
               "SELECT ULTIMO_PACOTE_RFID FROM DISPOSITIVOS_INFO_RFID WHERE CODIGODISPOSITIVO = "
               "2") == "2";
  }));
  // Unlike the counter's rows, which carry the unit's code as their device, these hold both: unit
  // 2 in CODIGO_AVLS and reader 12 in CODIGO_DISPOSITIVO. ORIGEM is the packet's accessory
  // identifier, 13.
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT CODIGO_AVLS || ':' || CODIGO_DISPOSITIVO || ':' "
                 "|| ID_PACOTE || ':' || ORIGEM || ':' || COALESCE(MOTORISTA, 'null') AS R FROM "
                 "RFID_EVENTOS ORDER BY CODIGO)"),
            "2:12:1:13:D1,2:12:2:13:null");
  // A difference of 1 between the highest and lowest key of two rows means that the keys are
  // consecutive.
  EXPECT_EQ(Text("SELECT MAX(CODIGO) - MIN(CODIGO) FROM RFID_EVENTOS"), "1");
  EXPECT_EQ(Text("SELECT LIST(I.INFORMACAO, ',') FROM (SELECT INFORMACAO FROM RFID_EVENTOS_INF_DIN "
                 "ORDER BY INFORMACAO) I"),
            "X1,X2");
  // Had the step from 65535 to 1 been taken as a gap, a download request would be in the list.
  EXPECT_TRUE(Commands().empty());
}

// The first half covers firmware rows, where a serial number has one row that later reports
// overwrite. The second half covers CRC reports, where only a value other than the expected one
// leads to a command.
TEST_F(AccessoryDbTest, FirmwareRowsAndCrcChecks) {
  auto serial = Start<TProcessarSerial>();
  serial->AtualizarVersaoFirmware("U3", "2.0", "A", false);
  serial->AtualizarVersaoFirmware("U3", "2.1", "B", false);  // same pass: an update
  // The seeded row is spelled 'u9' and holds version 1.0. Its change to 3.0 shows that the serial
  // number is matched without regard to case. Being queued last, this report is also the one to
  // wait for.
  serial->AtualizarVersaoFirmware("U9", "3.0", "C", false);  // stored as 'u9'
  ASSERT_TRUE(WaitFor([&] {
    return Text("SELECT VERSAO FROM DISPOSITIVOS_SERIAL WHERE NUMERO_SERIE = 'u9'") == "3.0";
  }));
  // A count of 1 shows that the second report changed the row made by the first instead of adding
  // another.
  EXPECT_EQ(Text("SELECT COUNT(*) || '/' || MAX(VERSAO) || '/' || MAX(SERIAL) FROM "
                 "DISPOSITIVOS_SERIAL WHERE NUMERO_SERIE = 'U3'"),
            "1/2.1/B");

  // Through the dispatcher's hand-off, as "SerialVerificarCRCCG" queues them.
  auto report = [&](const std::string& unit, int64_t crc) {
    RequestItem item;
    item.operation = "VerificarCRCCG";
    item.values = {{"NumeroSerie", unit}, {"Tecnologia", std::string("10")}, {"CRC_Serial", crc}};
    serial->AddRequestItem(std::move(item));
  };
  // Vehicle 3 expects 55 for identifier 14, so this report causes no command, while 7 and 8 each
  // cause one. U1 carries only a counter, so its report causes none.
  report("U3", 55);  // as expected
  report("U3", 7);
  report("U3", 8);
  report("U1", 7);  // no serial accessory
  // A firmware report queued after them is worked in a pass that also drains every report
  // queued before it; once that pass has ended, every report has been checked.
  serial->AtualizarVersaoFirmware("U7", "1.0", "D", false);
  ASSERT_TRUE(WaitFor([&] {
    return Text("SELECT COUNT(*) FROM DISPOSITIVOS_SERIAL WHERE NUMERO_SERIE = 'U7'") == "1";
  }));
  // The row for U7 can appear while its pass is still running, so the test lets a pass finish
  // before it counts commands.
  ASSERT_TRUE(RunOnePass(*serial));
  const auto commands = Commands();
  // Two commands for two differing reports: a repeated mismatch for the same unit is not merged
  // into one.
  ASSERT_EQ(commands.size(), 2u);
  for (const auto& command : commands) {
    EXPECT_EQ(command.TipoComando, "ECG");
    EXPECT_EQ(command.NumeroSerie, "U3");
    EXPECT_EQ(command.UltimoSerial, 0);
    // The command carries the expected CRC, not the 7 or 8 that was reported.
    EXPECT_EQ(command.CRC, 55);
    EXPECT_EQ(command.IdentificadorDispositivo, "14");
    // This is the code of unit U3, not 13, the code of the serial accessory.
    EXPECT_EQ(command.CodigoDispositivo, 3);
  }
}

// Four units send at once while other calls ask for reloads and look up vehicles. If a reload
// brought back an older last-packet number, the next packet would look like a gap; the checks at
// the end would then find fewer rows or a command.
TEST_F(AccessoryDbTest, SeveralUnitsInParallelWithReloadsAndReaders) {
  auto counter = Start<TProcessarAPC>();
  constexpr int kPackets = 15;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // One thread per unit keeps that unit's numbers rising from 1 to 15. Two threads feeding the
  // same unit could swap numbers and produce real gaps.
  for (int unit = 0; unit < 4; ++unit)
    threads.emplace_back([&, unit] {
      for (int number = 1; number <= kPackets; ++number)
        counter->InserirEventos(CounterPacket(fmt::format("C{}", unit), number, 1000 * number, 1));
    });
  // Notices and look-ups from other threads while the packets are stored.
  std::thread others([&] {
    // Keeps asking for reloads until the main thread has seen the result, so that they overlap
    // with the storing.
    while (!done) {
      counter->AtualizarVeiculos();
      // A look-up may come back empty; only a vehicle that is found is checked, and C1 belongs to
      // vehicle 51.
      if (auto vehicle = counter->BuscarVeiculo("C1")) {
        EXPECT_EQ(vehicle->CodigoVeiculo, 51);
      }
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  // The result is kept in a variable and not asserted here: leaving the test with the other thread
  // still joinable would end the program in std::terminate.
  const bool stored = WaitFor([&] {
    return Text(
               "SELECT COUNT(*) FROM DISPOSITIVOS_INFO_APC WHERE CODIGODISPOSITIVO BETWEEN 50 AND "
               "53 AND ULTIMO_PACOTE_APC = 15") == "4";
  });
  // The flag must be set before the join, or the loop would never end.
  done = true;
  others.join();
  ASSERT_TRUE(stored);
  // 4 units with 15 packets each make 60 events.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM APC_EVENTOS WHERE CODIGODISPOSITIVO BETWEEN 50 AND 53"),
            "60");
  // Each event has one door, so 60 again. The join also shows that each of those door rows points
  // at an existing event.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM APC_EVENTOS_INF_DIN D JOIN APC_EVENTOS E ON E.CODIGO = "
                 "D.CODIGO_APC_EVENTOS WHERE E.CODIGODISPOSITIVO BETWEEN 50 AND 53"),
            "60");
  // A command for a C unit would mean that a packet was wrongly seen as out of sequence.
  for (const auto& command : Commands())
    EXPECT_NE(command.NumeroSerie[0], 'C') << command.NumeroSerie;
}

// A packet that cannot be stored, or that holds no event, leaves nothing behind and puts the
// failure value in the cache: the unit's next packet asks for the download from there.
TEST_F(AccessoryDbTest, CounterPacketsThatFailTakeTheFailureValue) {
  auto counter = Start<TProcessarAPC>();
  // Reads the number the worker holds in memory, which these checks compare with the one in the
  // table. A vehicle not in the list gives -1, a value that no wait here accepts, so polling goes
  // on.
  const auto cached = [&](const char* serial) {
    auto vehicle = counter->BuscarVeiculo(serial);
    return vehicle ? vehicle->IDPacote : -1;
  };
  // Number 42 is in sequence after 41; the driver text of 80 characters is what makes the storing
  // fail. The two doors are there to show that no information row survives either.
  counter->InserirEventos(CounterPacket("U1", 42, 3000, 2, std::string(80, 'M')));
  ASSERT_TRUE(WaitFor([&] { return cached("U1") == 8000; }));
  EXPECT_EQ(Text("SELECT COUNT(*) || ':' || (SELECT COUNT(*) FROM APC_EVENTOS_INF_DIN) FROM "
                 "APC_EVENTOS"),
            "0:0");
  // The table keeps 41 while the cache holds 8000, so the failure is recorded in memory only.
  EXPECT_EQ(
      Text("SELECT ULTIMO_PACOTE_APC FROM DISPOSITIVOS_INFO_APC WHERE CODIGODISPOSITIVO = 1"),
      "41");
  // After 41 this packet would be stored, but against the cached 8000 it is out of sequence, and
  // the request starts from 8000.
  counter->InserirEventos(CounterPacket("U1", 42, 3000, 0));
  ASSERT_TRUE(WaitFor([&] { return !Commands().empty(); }));
  EXPECT_EQ(Commands()[0].TipoComando, "BCP");
  EXPECT_EQ(Commands()[0].UltimoSerial, 8000);

  // The packet still names its unit but its event list is cleared, which covers the case of no
  // event at all.
  TEventosRecebidosV2 empty = CounterPacket("U4", 42, 0, 0);
  empty.GetEventosAPC().Clear();
  counter->InserirEventos(empty);
  ASSERT_TRUE(WaitFor([&] { return cached("U4") == 8000; }));
  // Still zero, so the second packet 42 for U1 was not stored either.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM APC_EVENTOS"), "0");
}

// The reader's failure value is 80000 and its cache is read again at the next cycle, after which
// the packet that follows the stored one is in sequence again.
TEST_F(AccessoryDbTest, ReaderPacketsThatFailTakeTheFailureValueAndReload) {
  auto reader = Start<TProcessarRFID>();
  // Makes a packet whose events share one number and one driver; events = 0 gives a packet with an
  // empty list.
  const auto packet = [](int number, const std::string& driver, int events) {
    TEventosRecebidosV2 p;
    p.NumeroSerie = "U2";
    p.Tecnologia = "10";
    p.IdentificadorDispositivo = "13";
    for (int e = 0; e < events; ++e) {
      auto& event = p.GetAlarmes().Add();
      event.Serial_Sincronizacao = number;
      event.DataHora = event.DataHoraGMT = platform::TDateTime(46000.5);
      event.Motorista = driver;
    }
    return p;
  };
  // The failure value lives only until the next cycle reads the list again, which may come at
  // once: either state shows the failure.
  int reloads = 0;
  // True in either of two states: the cache holds 80000 with a reload pending, or a reload has
  // taken place since the count was noted. Checking only the cached value could miss a failure
  // that the next cycle has already cleared.
  const auto failed = [&] {
    auto vehicle = reader->BuscarVeiculo("U2");
    return (vehicle && vehicle->IDPacote == 80000 && reader->ReloadRequested()) ||
           reader->Reloads() > reloads;
  };
  // Two ways to fail: a driver text that cannot be stored, in a packet of two events, and a packet
  // without events.
  for (const TEventosRecebidosV2& broken : {packet(1, std::string(80, 'M'), 2), packet(1, "", 0)}) {
    // Noted before the packet is queued. Taken afterwards, the count could already include the
    // reload, and the wait would not see it.
    reloads = reader->Reloads();
    reader->InserirEventos(broken);
    ASSERT_TRUE(WaitFor(failed));
    EXPECT_EQ(Text("SELECT COUNT(*) FROM RFID_EVENTOS"), "0");
    // The reload brings 65535 back from the table, so number 1 is in sequence and gets stored.
    // With 80000 still in the cache it would not be.
    reader->InserirEventos(packet(1, "D", 1));
    ASSERT_TRUE(WaitFor([&] {
      return Text("SELECT ULTIMO_PACOTE_RFID FROM DISPOSITIVOS_INFO_RFID WHERE "
                  "CODIGODISPOSITIVO = 2") == "1";
    }));
    // Restores the starting state for the second round. Changing the table alone is not enough:
    // the worker must also reread the list, or its cache would still hold 1 from the packet just
    // stored.
    Db().Execute("UPDATE DISPOSITIVOS_INFO_RFID SET ULTIMO_PACOTE_RFID = 65535");
    Db().Execute("DELETE FROM RFID_EVENTOS");
    reader->AtualizarVeiculos();
  }
  // Neither round leads to a download request, unlike the counter, which asks for one from its
  // failure value.
  EXPECT_TRUE(Commands().empty());
}

// Vehicle 3 expects 66 for its CAN accessory. Of the three CRC reports only the 65 from U3 leads
// to a command: 66 matches, and U1 has no accessory of this kind.
TEST_F(AccessoryDbTest, CanFirmwareRowsAndCrcChecks) {
  auto can = Start<TProcessarCAN>();
  can->AtualizarVersaoFirmware("U3", "4.2", "K-1", false);
  can->VerificarCRCCG("U3", "10", 66);
  can->VerificarCRCCG("U3", "10", 65);
  can->VerificarCRCCG("U1", "10", 65);  // no CAN accessory
  ASSERT_TRUE(WaitFor([&] {
    return Text("SELECT VERSAO || ':' || SERIAL FROM DISPOSITIVOS_CAN WHERE NUMERO_SERIE = "
                "'U3'") == "4.2:K-1";
  }));
  // The firmware row may be there before the CRC reports have been checked, so a pass is completed
  // before commands are counted.
  ASSERT_TRUE(RunOnePass(*can));
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].TipoComando, "ECG");
  EXPECT_EQ(commands[0].Descricao, "AEV");
  EXPECT_EQ(commands[0].IdentificadorDispositivo, "12");
  // Again the expected value is sent and the unit's code 3 is used, not 15, the code of the
  // accessory.
  EXPECT_EQ(commands[0].CRC, 66);
  EXPECT_EQ(commands[0].VersaoFW, "1");
  EXPECT_EQ(commands[0].UltimoSerial, 0);
  EXPECT_EQ(commands[0].CodigoDispositivo, 3);
}

// A vehicle-list reload that fails ends its cycle: what was queued is worked in the next one.
TEST_F(AccessoryDbTest, FailedReloadEndsTheCycle) {
  // Renaming the column makes a query that names CRC fail, which is how the reload is brought to
  // fail.
  Db().Execute("ALTER TABLE VEICULOS_CG_CRC ALTER COLUMN CRC TO CRC_X");
  auto serial = Start<TProcessarSerial>();
  // Lets the start-up pass finish, so that the count read next is a settled base for the
  // comparison.
  ASSERT_TRUE(test::WaitForFirstPass(*serial));
  const int passes = serial->Passes();
  // The reload is asked for before the report is queued. In the other order a cycle could work the
  // report before it met the failing reload.
  serial->AtualizarVeiculos();
  serial->AtualizarVersaoFirmware("U3", "2.0", "A", false);
  ASSERT_TRUE(WaitFor([&] { return serial->Passes() > passes; }));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM DISPOSITIVOS_SERIAL WHERE NUMERO_SERIE = 'U3'"), "0");
  // The failed attempt uses up the request, so the next pass is not stopped by it and works the
  // report that stayed queued.
  EXPECT_FALSE(serial->ReloadRequested());
  ASSERT_TRUE(RunOnePass(*serial));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM DISPOSITIVOS_SERIAL WHERE NUMERO_SERIE = 'U3'"), "1");
}

}  // namespace
}  // namespace quorvel::devicedb
