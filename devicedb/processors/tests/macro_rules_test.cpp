// The macro rules: acceptance of live macros, time order, the session counter, keyboard serials,
// flag letters, typed field values and the records handed to other threads.
#include <gtest/gtest.h>

#include "devicedb/processors/macro_rules.h"

namespace quorvel::devicedb::test {
namespace {

using platform::TDateTime;

// Checks the macro rules by calling them with literal arguments, so no database or worker takes
// part. Numbering and time order come first, then the session counter and the text conversions,
// and last the command and sector records built from a vehicle or a report. The command tests
// share Vehicle(), whose fields hold distinct values, so a record filled from the wrong field
// fails. No test leaves state behind for another.
TEST(MacroAcceptance, FollowsTheTerminalNumbering) {
  struct Case {
    bool tipo_baixa;
    int32_t cached;
    bool pending;
    int32_t received;
    MacroVerdict verdict;
  };
  // Without a download the expected number is the cached one plus 1, and 255 wraps to 1, so 255 ->
  // 2 is out of sequence. After 41, the numbers 0 and 999 are also accepted. A cached 999 or a
  // pending download refuses even a number that would otherwise fit, while tipo_baixa accepts the
  // macro in both situations.
  const Case cases[] = {
      {false, 41, false, 42, MacroVerdict::Accepted},
      {false, 255, false, 1, MacroVerdict::Accepted},
      {false, 255, false, 2, MacroVerdict::OutOfSequence},
      {false, 41, false, 0, MacroVerdict::Accepted},
      {false, 41, false, 999, MacroVerdict::Accepted},
      {false, 41, false, 41, MacroVerdict::OutOfSequence},
      {false, 41, false, 44, MacroVerdict::OutOfSequence},
      {false, 999, false, 0, MacroVerdict::Refused},  // the terminal owes a download
      {false, 41, true, 42, MacroVerdict::Refused},   // right after a reload
      {true, 41, true, 7, MacroVerdict::Accepted},    // a download answer
      {true, 999, false, 3, MacroVerdict::Accepted},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AcceptMacro(c.tipo_baixa, c.cached, c.pending, c.received), c.verdict)
        << c.cached << " -> " << c.received << " baixa " << c.tipo_baixa << " pendente "
        << c.pending;
}

TEST(MacroAcceptance, TimeOrderComparesWholeSeconds) {
  // In whole seconds these are 1000000, 1000000, 1000001 and 999999: the 700 ms of same_second
  // must not count as later.
  const TDateTime stored = TDateTime::FromTotalMilliseconds(1'000'000'000);
  const TDateTime same_second = TDateTime::FromTotalMilliseconds(1'000'000'700);
  const TDateTime later = TDateTime::FromTotalMilliseconds(1'000'001'000);
  const TDateTime earlier = TDateTime::FromTotalMilliseconds(999'999'000);
  struct Case {
    TDateTime packet;
    int32_t received, cached, seq;
    bool replicated, stored;
  };
  // Within the same second the numbers decide: 4 after 4 is skipped, 5 after 4 is stored. An
  // earlier packet is stored only in the rows where seq is 1 or replicated is set.
  const Case cases[] = {
      {later, 5, 4, 0, false, true},
      {same_second, 4, 4, 0, false, false},  // the same macro again: skipped
      {stored, 5, 4, 0, false, true},        // same time, other number
      {earlier, 5, 4, 0, false, false},
      {earlier, 5, 4, 1, false, true},  // the rest of a dynamic table
      {earlier, 5, 4, 0, true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MacroInTimeOrder(c.packet, stored, c.received, c.cached, c.seq, c.replicated),
              c.stored)
        << c.packet.TotalMilliseconds() << " " << c.received << "/" << c.cached;
}

TEST(MacroSession, CounterRunsFromOneToNinety) {
  // The counter moves only when the two sessions differ, and blanks around a session do not count:
  // " A1 " equals "A1" and keeps 90. A new session after 90 gives 1, not 91.
  EXPECT_EQ(NextMacroSequence(90, "A1", "B2"), 1);
  EXPECT_EQ(NextMacroSequence(90, "A1", " A1 "), 90);
  EXPECT_EQ(NextMacroSequence(0, "", "S"), 1);
  EXPECT_EQ(NextMacroSequence(89, "S1", "S2"), 90);
  EXPECT_EQ(NextMacroSequence(12, "S1", "S1"), 12);
}

TEST(MacroKeyboard, SerialForm) {
  // The accepted serials are a capital C or K followed by exactly seven digits; a lower-case c or
  // a letter among the digits is enough to refuse.
  const std::pair<const char*, bool> cases[] = {
      {"C1234567", true},  {"K0000000", true},  {"C123456", false},  {"C12345678", false},
      {"C12345A7", false}, {"X1234567", false}, {"c1234567", false}, {"", false},
  };
  for (const auto& [serial, valid] : cases) EXPECT_EQ(ValidKeyboardSerial(serial), valid) << serial;
}

TEST(MacroStatus, LettersAndNumbers) {
  EXPECT_EQ(IdentifierLetter("INI"), "I");
  EXPECT_EQ(IdentifierLetter("fim"), "F");
  // A word that is neither INI nor FIM still gets a letter, N, rather than an empty text.
  EXPECT_EQ(IdentifierLetter("OUTRO"), "N");
  // Unreadable or empty text counts as 0 and does not throw, unlike an INTEGER field in
  // TypedValueOf.
  EXPECT_EQ(StatusNumber("12"), 12);
  EXPECT_EQ(StatusNumber(" 7 "), 7);
  EXPECT_EQ(StatusNumber("x"), 0);
  EXPECT_EQ(StatusNumber(""), 0);
}

TEST(MacroFields, TypedValues) {
  // Text keeps its outer blanks as sent, whereas the integer below is read without them.
  EXPECT_EQ(TypedValueOf("string", "  abc ").text, "  abc ");
  EXPECT_EQ(TypedValueOf("INTEGER", " 42 ").integer, 42);
  // Both the comma and the dot work as decimal separator.
  EXPECT_DOUBLE_EQ(*TypedValueOf("DECIMAL", "3,25").decimal, 3.25);
  EXPECT_DOUBLE_EQ(*TypedValueOf("DECIMAL", "-1.5").decimal, -1.5);
  // A type name that is not recognised is no error: the result simply has none of the three values
  // set.
  const TypedFieldValue other = TypedValueOf("DATA", "x");
  EXPECT_FALSE(other.text || other.integer || other.decimal);
  // 99999999999 is above the 32-bit maximum of 2147483647. Blanks are dropped only at the ends, so
  // "1 2" throws, and so does an empty value.
  for (const char* bad : {"4a", "", "99999999999", "1 2"})
    EXPECT_THROW(TypedValueOf("INTEGER", bad), std::invalid_argument) << bad;
  // A second separator is refused, and 1e999 lies beyond the range of a double.
  for (const char* bad : {"1,2,3", "abc", "1e999"})
    EXPECT_THROW(TypedValueOf("DECIMAL", bad), std::invalid_argument) << bad;
}

TVeiculoBaixaHistorico Vehicle() {
  TVeiculoBaixaHistorico vehicle;
  vehicle.NumeroSerie = "AVL01";
  vehicle.CodigoVeiculo = 7;
  vehicle.CodigoDispositivo = 70;
  vehicle.CodigoTipoDispositivo = 3;
  vehicle.CodigoGrupoCgVeiculo = 12;
  vehicle.CgVeiculoCrc = 1234;
  // Differs from the 1234 above so that the configuration test can tell which of the two CRCs was
  // compared and sent.
  vehicle.CgVeiculoCrc_Mobile = -1;
  vehicle.IDPacote = 41;
  vehicle.VersaoFW = "FW";
  vehicle.Versao_FW_KEY = "K9";
  vehicle.DataHoraBaixaHistorico = TDateTime::FromTotalMilliseconds(5'000);
  return vehicle;
}

TEST(MacroCommands, DownloadOfARefusedMacro) {
  const TEnvioComandos command =
      MacroDownloadCommand(Vehicle(), "AVL01", {"11", "10", "10", "C1234567"});
  EXPECT_EQ(command.TipoComando, "MC2");
  EXPECT_EQ(command.Descricao, "Inserir Comando Macro");
  EXPECT_EQ(command.TunelOrigem, "11");
  // This command carries the keyboard serial in VersaoFW, not the vehicle's "FW" as the pending
  // download below does.
  EXPECT_EQ(command.VersaoFW, "C1234567");
  EXPECT_EQ(command.CRC, 1234);
  EXPECT_EQ(command.CodigoGrupoCRC, 12);
  // Starts from 0 although the vehicle's IDPacote is 41.
  EXPECT_EQ(command.UltimoSerial, 0);
  EXPECT_EQ(command.Ultima_DataHora, TDateTime::FromTotalMilliseconds(5'000));
  const TEnvioComandos pending = PendingDownloadCommand(Vehicle(), "Baixa", "00", "10", "11");
  EXPECT_EQ(pending.TipoComando, "MC2");
  EXPECT_EQ(pending.Descricao, "Baixa");
  EXPECT_EQ(pending.VersaoFW, "FW");
  EXPECT_EQ(pending.VersaoFW_Key, "K9");
  EXPECT_EQ(pending.IdentificadorDispositivo, "11");
}

TEST(MacroCommands, ConfigurationOfKeyboardAndMobile) {
  // The last argument is compared with the vehicle's CRC for that device, 1234 for "10" and -1 for
  // "11"; when they are equal there is no command.
  EXPECT_FALSE(TerminalCgCommand(Vehicle(), "10", 1234));
  EXPECT_FALSE(TerminalCgCommand(Vehicle(), "11", -1));  // no mobile CRC on either side
  const auto keyboard = TerminalCgCommand(Vehicle(), "10", -1);
  ASSERT_TRUE(keyboard);
  EXPECT_EQ(keyboard->TipoComando, "ECG");
  EXPECT_EQ(keyboard->CRC, 1234);
  // The group code 12 travels as text in VersaoFW, and UltimoSerial takes the vehicle's IDPacote.
  EXPECT_EQ(keyboard->VersaoFW, "12");
  EXPECT_EQ(keyboard->UltimoSerial, 41);
  EXPECT_EQ(keyboard->Descricao, "Macros 2 - EnvioCG");
  const auto mobile = TerminalCgCommand(Vehicle(), "11", 1234);
  ASSERT_TRUE(mobile);
  // The command holds the vehicle's mobile CRC, not the 1234 passed in.
  EXPECT_EQ(mobile->CRC, -1);
  EXPECT_EQ(mobile->IdentificadorDispositivo, "11");
}

TEST(MacroSectors, EmptyDescriptionAndTypeStayUnset) {
  SectorReport report;
  report.codigo_veiculo = 7;
  report.status = 3;
  report.latitude = -23550000;
  report.longitude = -46630000;
  report.controle = "S1";
  report.numero_serie = "AVL01";
  const TSetor bare = SectorOf(report);
  EXPECT_EQ(bare.Veiculo->Codigo, 7);
  // The integer coordinate becomes a double without any scaling.
  EXPECT_DOUBLE_EQ(bare.Veiculo->Latitude, -23550000.0);
  EXPECT_EQ(bare.Status->Codigo, 3);
  EXPECT_EQ(bare.Controle, "S1");
  EXPECT_EQ(bare.Descricao, "");
  EXPECT_EQ(bare.Tipo, "");
  report.descricao = "CHAVE";
  report.tipo = "T";
  const TSetor named = SectorOf(report);
  EXPECT_EQ(named.Descricao, "CHAVE");
  EXPECT_EQ(named.Tipo, "T");
}

}  // namespace
}  // namespace quorvel::devicedb::test
