// The rules every device-data processor shares: packet sequence, download and CRC commands,
// key blocks, firmware rows, odometer conversion, and the cache's first-match look-up.
#include <gtest/gtest.h>

#include <thread>

#include "devicedb/processors/processor_base.h"

namespace quorvel::devicedb::test {
namespace {

// Each field has its own distinct value, so a command that takes a number from the wrong field
// fails its test. Only the packet number varies between callers.
TVeiculoBaixaHistorico Vehicle(int32_t id_pacote) {
  TVeiculoBaixaHistorico vehicle;
  vehicle.NumeroSerie = "A0001";
  vehicle.CodigoVeiculo = 7;
  vehicle.CodigoDispositivo = 70;
  vehicle.CodigoTipoDispositivo = 3;
  vehicle.CodigoGrupoCgVeiculo = 12;
  vehicle.CgVeiculoCrc = 0xBEEF;
  vehicle.IdentificadorTipoDispositivo = "28";
  vehicle.IDPacote = id_pacote;
  return vehicle;
}

TEST(PacketSequence, StoresNextAndAnswersRefusesGaps) {
  struct Case {
    int32_t stored, received;
    bool tipo_baixa, replicated;
    PacketVerdict verdict;
  };
  // Numbers run from 1 to 65535 and then start again at 1, so after 65535 both 0 and 65536 count
  // as gaps. A stored 0 is followed by 1 in the ordinary way. The last two cases show that either
  // flag alone switches the sequence check off, for a number that goes back (41 to 3) as well as
  // for one that jumps ahead (41 to 99).
  const Case cases[] = {
      {41, 42, false, false, PacketVerdict::Store},
      {41, 44, false, false, PacketVerdict::Download},
      {41, 43, false, false, PacketVerdict::Download},
      {41, 41, false, false, PacketVerdict::Download},  // the same packet again
      {65535, 1, false, false, PacketVerdict::Store},
      {65535, 0, false, false, PacketVerdict::Download},
      {65535, 65536, false, false, PacketVerdict::Download},
      {0, 1, false, false, PacketVerdict::Store},
      {41, 3, true, false, PacketVerdict::Store},  // a download answer may go back
      {41, 99, false, true, PacketVerdict::Store},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckPacket(c.stored, c.received, c.tipo_baixa, c.replicated), c.verdict)
        << c.stored << " -> " << c.received << " baixa " << c.tipo_baixa << " replicado "
        << c.replicated;
}

TEST(PacketSequence, DownloadStartsFromTheStoredNumber) {
  TVeiculoBaixaHistorico vehicle = Vehicle(41);
  // A non-zero time, so the comparison below shows that the vehicle's own value was copied.
  vehicle.DataHoraBaixaHistorico = platform::TDateTime::FromTotalMilliseconds(1'000'000);
  const TEnvioComandos command =
      DownloadCommand(vehicle, "10", "00", "BCP", "Baixa eventos APC - Falta de Pacote");
  // The request names the last packet held, 41, and not the first one wanted, 42.
  EXPECT_EQ(command.UltimoSerial, 41);
  EXPECT_EQ(command.TipoComando, "BCP");
  EXPECT_EQ(command.Descricao, "Baixa eventos APC - Falta de Pacote");
  // The one argument "00" fills both TunelOrigem and IdentificadorDispositivo. The vehicle's own
  // type identifier, "28", is not used here, unlike in the CRC command.
  EXPECT_EQ(command.TunelOrigem, "00");
  EXPECT_EQ(command.IdentificadorTecnologia, "10");
  EXPECT_EQ(command.IdentificadorDispositivo, "00");
  EXPECT_EQ(command.CodigoDispositivo, 70);
  EXPECT_EQ(command.CodigoVeiculo, 7);
  EXPECT_EQ(command.CodigoGrupoCRC, 12);
  EXPECT_EQ(command.CRC, 0xBEEF);
  EXPECT_EQ(command.Ultima_DataHora, vehicle.DataHoraBaixaHistorico);
  EXPECT_TRUE(command.VersaoFW.empty());
}

TEST(CrcRule, OnlyADifferentCrcAsksForTheConfiguration) {
  const TVeiculoBaixaHistorico vehicle = Vehicle(0);
  // Equal checksums give an empty result, so the caller has nothing to send.
  EXPECT_FALSE(CrcCommand(vehicle, 0xBEEF));
  const auto command = CrcCommand(vehicle, 0x1234);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->TipoComando, "ECG");
  EXPECT_EQ(command->Descricao, "AEV");
  // VersaoFW carries the vehicle's configuration group as text here: CodigoGrupoCgVeiculo 12
  // becomes "12".
  EXPECT_EQ(command->VersaoFW, "12");
  EXPECT_EQ(command->IdentificadorDispositivo, "28");
  EXPECT_TRUE(command->IdentificadorTecnologia.empty());
  EXPECT_EQ(command->UltimoSerial, 0);
  // The command holds the checksum known for the vehicle, 0xBEEF, not the differing 0x1234 that
  // was received.
  EXPECT_EQ(command->CRC, 0xBEEF);
}

TEST(KeyBlocks, RowsTakeTheBlockEndingAtTheGeneratorValue) {
  // The generator value is the last key of the block, so the first is 104 - 4 + 1 = 101. A count
  // of zero gives no keys, whatever the generator value.
  EXPECT_EQ(KeysOfBlock(104, 4), (std::vector<int64_t>{101, 102, 103, 104}));
  EXPECT_EQ(KeysOfBlock(1, 1), (std::vector<int64_t>{1}));
  EXPECT_TRUE(KeysOfBlock(50, 0).empty());
}

TEST(FirmwareRows, InsertsOnceThenUpdatesAndMatchesCaseByKey) {
  // Serial A0001 appears twice, under codes 5 and 7, and the second row is in lower case. That
  // lets the test check both the choice among duplicates and the comparison without regard to
  // case.
  const std::vector<FirmwareRow> table = {
      {5, "A0001", "1.0", "S1"}, {6, "a0002", "1.0", "S2"}, {7, "A0001", "0.9", "S9"}};
  const std::vector<FirmwareReport> reports = {{"B0009", "2.0", "X1", false},
                                               {"b0009", "2.1", "X2", false},  // new serial twice
                                               {"a0001", "3.0", "Y", false},  // case differs: row 5
                                               {"A0002", "3.1", "Z", true}};
  const auto writes = PlanFirmwareWrites(table, reports);
  // One write per report, in the order of the reports. The order matters because the second write
  // updates the row that the first inserts.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].kind, FirmwareWrite::Kind::Insert);
  EXPECT_EQ(writes[0].report.numero_serie, "B0009");
  // The row planned just before has no code yet, so it can be addressed only by its serial.
  EXPECT_EQ(writes[1].kind, FirmwareWrite::Kind::UpdateBySerial);
  EXPECT_EQ(writes[1].report.numero_serie, "B0009");  // the text that was inserted
  EXPECT_EQ(writes[1].report.versao, "2.1");
  EXPECT_EQ(writes[2].kind, FirmwareWrite::Kind::UpdateByCode);
  // Row 5 wins over row 7 because it comes first in the table.
  EXPECT_EQ(writes[2].codigo, 5);
  EXPECT_EQ(writes[3].kind, FirmwareWrite::Kind::UpdateByCode);
  EXPECT_EQ(writes[3].codigo, 6);
  EXPECT_TRUE(writes[3].report.origem_rfid);
}

TEST(Odometer, ConversionAndColumns) {
  struct Case {
    const char* name;
    OdometerCalibration calibration;
    int64_t raw;
    int64_t metres;
    bool factor_missing;
    // An empty value stands for a column left null, which is different from a stored 0.
    std::optional<int32_t> hodometro, sobra, bk;
    bool out_of_range;
  };
  // Calibration values are the calibrated flag, the factor, the kilometres added after the
  // division and the raw value subtracted before it. Metres split by truncation toward zero, so
  // -1500 gives -1 km and -500 m; 10 / 3 km becomes 3333 m. Without a factor the distance is 0 but
  // the raw 777 is still kept in bk. 5,000,000,000 exceeds 2,147,483,647, so bk stays empty;
  // 3,000,000,000 km exceeds it too, which empties both distance columns.
  const Case cases[] = {
      {"calibrated: metres",
       {"T", 0, 0, 0},
       1234567,
       1234567,
       false,
       1234,
       567,
       std::nullopt,
       false},
      {"negative remainder", {"T", 0, 0, 0}, -1500, -1500, false, -1, -500, std::nullopt, false},
      // (2000 - 1000) / 2 + 1234 = 1734 km
      {"factor", {"F", 2.0, 1234, 1000}, 2000, 1734000, false, 1734, 0, 2000, false},
      {"factor, fraction cut", {"", 3.0, 0, 0}, 10, 3333, false, 3, 333, 10, false},
      {"no factor", {"F", 0, 500, 10}, 777, 0, true, 0, 0, 777, false},
      {"raw beyond 32 bits", {"F", 0, 0, 0}, 5'000'000'000LL, 0, true, 0, 0, std::nullopt, true},
      {"km beyond 32 bits",
       {"T", 0, 0, 0},
       3'000'000'000'000LL,
       3'000'000'000'000LL,
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OdometerValue value = ConvertOdometerMetres(c.raw, c.calibration);
    EXPECT_EQ(value.metres, c.metres);
    EXPECT_EQ(value.factor_missing, c.factor_missing);
    // The raw reading is passed again because bk stores it unconverted, and it cannot be recovered
    // from the metres.
    const OdometerColumns32 columns = OdometerColumnsOf(value, c.raw);
    EXPECT_EQ(columns.hodometro, c.hodometro);
    EXPECT_EQ(columns.sobra, c.sobra);
    EXPECT_EQ(columns.bk, c.bk);
    EXPECT_EQ(columns.out_of_range, c.out_of_range);
  }
}

TEST(VehicleCacheTest, FirstMatchAndCopiesForOtherThreads) {
  VehicleCache<TVeiculoBaixaHistorico> cache;
  TVeiculoBaixaHistorico first = Vehicle(1), second = Vehicle(2), other = Vehicle(3);
  other.NumeroSerie = "A0002";
  // Two records share serial A0001; the one listed first is the one found. No lock is taken up to
  // here because no other thread exists yet.
  cache.Replace({first, second, other});
  ASSERT_NE(cache.Find("A0001"), nullptr);
  EXPECT_EQ(cache.Find("A0001")->IDPacote, 1);
  EXPECT_EQ(cache.Find("a0001"), nullptr);  // exact text
  EXPECT_EQ(cache.Size(), 3u);

  // Another thread copies while the worker changes the record under the lock.
  std::thread reader([&cache] {
    for (int i = 0; i < 2000; ++i) {
      auto copy = cache.CopyOf("A0001");
      ASSERT_TRUE(copy);
      // The writer uses lengths 0, 7 and 14, all multiples of 7. A remainder would mean the copy
      // was made in the middle of a change.
      ASSERT_FALSE(copy->Placa.size() % 7);  // never torn
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Find returns a pointer into the cache, so the lock must be held until the assignment is
    // finished. It needs a name: an unnamed temporary would release it at the end of its own
    // statement.
    auto lock = cache.Lock();
    cache.Find("A0001")->Placa = std::string(static_cast<std::size_t>(i % 3) * 7, 'x');
  }
  // The reader thread uses cache by reference, so it must end before cache goes out of scope.
  reader.join();
}

TEST(ReloadFlagTest, ANoticeDuringAReloadCountsForTheNextCycle) {
  ReloadFlag flag;
  // Take returns the flag and clears it in one step, so the first call of a new worker reloads and
  // the next does not.
  EXPECT_TRUE(flag.Take());  // set from the start
  EXPECT_FALSE(flag.Take());
  flag.Request();
  ASSERT_TRUE(flag.Take());  // the reload begins
  // The flag was already cleared when the reload began, so this request survives it. Clearing at
  // the end of the reload would lose the notice.
  flag.Request();            // a notice while it runs
  EXPECT_TRUE(flag.Take());  // the next cycle reloads again
}

TEST(InputListTest, DrainTakesEverythingQueued) {
  InputList<int> list;
  // Add returns the length of the queue including the new item. Drain then hands the items over in
  // the order they were added and leaves the list empty.
  EXPECT_EQ(list.Add(1), 1u);
  EXPECT_EQ(list.Add(2), 2u);
  EXPECT_EQ(list.Drain(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(list.Empty());
}

}  // namespace
}  // namespace quorvel::devicedb::test
