/*
 * Checks how terminal answers become broker messages or log lines. Small builders assemble binary
 * records byte by byte, AnsweredThread takes them in as one finished packet, and ProcessarResposta
 * is called directly, so its messages can be read without waiting. The CB reader is also called on
 * its own, with a context whose clock time, time zone and log are supplied by the test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/log/quorvel_logger.h"
#include "common/manager/message_body.h"
#include "keyboard/commands/thread_keyb.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/log_files.h"
#include "testing/services.h"
#include "testing/fake_clock.h"

namespace quorvel::keyboard {
namespace {

using Json = nlohmann::ordered_json;

// Writes the low n bytes of value, most significant first: Be(500, 4) gives 00 00 01 F4. Higher
// bytes are dropped silently, so n must be large enough.
std::string Be(int64_t value, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
// Puts a one-byte length before the text, which therefore must not exceed 255 bytes.
std::string Counted(const std::string& text) { return Be(static_cast<int64_t>(text.size()), 1) + text; }

// Opens the base class's ProcessarResposta to the tests, so an answer can be processed without
// running the whole command.
class AnsweredThread : public TThreadKEYB {
 public:
  using TThreadKEYB::TThreadKEYB;
  using TThreadKEYB::ProcessarResposta;
  // The joined data as one complete packet.
  void Receive(const std::string& data) {
    DefinirTotalPacotes(1);
    AdicionarPacote(1, {data, static_cast<int>(data.size()), static_cast<int>(data.size()), 0});
  }
};

class KeyboardAnswersTest : public ::testing::Test {
 protected:
  KeyboardAnswersTest() { log_.SetDiretorio("Logs/keyboard-tests"); }
  // Each call replaces thread_, so a reference from an earlier call is no longer valid.
  AnsweredThread& Thread(const std::string& id) {
    thread_ = std::make_unique<AnsweredThread>(CommandThreadServices{clock_, broker_, log_, {}, {}});
    thread_->IdentificadorComando = id;
    thread_->NumeroSerie = "KB1";
    thread_->CodigoUsuario = 4;
    thread_->TunelOrigem = "T1";
    return *thread_;
  }
  std::vector<Json> Bodies(const std::string& function) const {
    std::vector<Json> bodies;
    for (const auto& m : broker_.MessagesOf(function)) bodies.push_back(Json::parse(m.body));
    return bodies;
  }

  quorvel::testing::FakeClock clock_{quorvel::testing::FakeClock::LocalTime(2026, 12, 17, 12)};
  quorvel::testing::RecordingBroker broker_;
  // Takes the clock by reference, so clock_ has to be declared before it; thread_ comes last
  // because it uses all three.
  common::TQuorvelLogger log_{clock_};
  std::unique_ptr<AnsweredThread> thread_;
};

TEST_F(KeyboardAnswersTest, TextCommandIsRecordedInTheHistory) {
  auto& thread = Thread("10");
  thread.InformacaoAdicional = "Olá";
  thread.ProcessarResposta();
  const auto sent = Bodies("AdicionarMensagemHistorico");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole text, so field order counts too; ordered_json keeps the order in which the
  // fields were sent.
  EXPECT_EQ(sent[0].dump(),
            R"({"NumeroSerie":"KB1","Tecnologia":"10","CodigoUsuario":4,"Origem":"O","Mensagem":"Olá","ResultadoComando":"S"})");
}

// A "280" block: type, size S, then S bytes (the block occupies S + 3).
std::string Block(int total) {
  // The length field leaves out the type byte and itself: Block(63) carries 60. Literals holding
  // zero bytes are given an explicit size, or they would end at the first zero.
  std::string b = "\x01" + Be(total - 3, 2) + std::string("\x02\x11\x0C\x1A\x0A\x00\x00", 7) +
                  Be(500, 4) + Be(28200000, 4) + Be(14130000, 4) + Be(3, 3) + Be(9, 2) +
                  "PK*000001" + Be(77, 2) + "\x01" + Counted("v") + std::string(1, '\0');
  // Pads with zeros up to total. The fields take 42 bytes, so a smaller total would cut them off.
  b.resize(static_cast<size_t>(total), '\0');
  return b;
}

TEST_F(KeyboardAnswersTest, MacroDownloadOfTwoBlocks) {
  auto& thread = Thread("280");
  // The two sizes differ, so the second block is found only by following the first one's length.
  thread.Receive(Block(63) + Block(73));
  thread.ProcessarResposta();
  const auto sent = Bodies("InserirBaixaMacros");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["TipoBaixa"], true);
  ASSERT_EQ(sent[0]["Macros"].size(), 2u);
  // The asterisk in the packed PK*000001 is read as the letter A.
  EXPECT_EQ(sent[0]["Macros"][1]["PK"], "PKA000001");
  EXPECT_EQ(sent[0]["Macros"][1]["Lista_Campos"][0]["Valor"], "v");
}

// A "359" record: type, length L, L bytes: the macro header from its byte 5 and a form.
std::string Record() {
  // These fields add up to 43 bytes, so the record takes 46 with its type and length.
  const std::string body = std::string("\x00", 1) + Be(14130000, 4) + Be(28200000, 4) +
                           Be(1000, 4) + Be(2, 4) + std::string("\x11\x0C\x1A\x0A\x00\x00", 6) +
                           Counted("M1") + Be(5, 4) + Be(99, 4) + Counted("C1") + Counted("S") +
                           "\x01\x04" + Be(0, 2);
  return "\x21" + Be(static_cast<int64_t>(body.size()), 2) + body;
}

TEST_F(KeyboardAnswersTest, DownloadOfThreeRecords) {
  auto& thread = Thread("359");
  thread.Receive(Record() + Record() + Record());
  thread.ProcessarResposta();
  const auto sent = Bodies("InformarListaDadosMacro");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["TunelOrigem"], "T1");
  const Json& list = sent[0]["ListaDados"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["IDBaixa"], 800);
  EXPECT_EQ(list[1]["IDBaixa"], 800);
  // Only the record with nothing after it gets 0; the middle one shows that this depends on being
  // last, not on being past the first.
  EXPECT_EQ(list[2]["IDBaixa"], 0);
  EXPECT_EQ(list[0]["CabecalhoPacote"], 0x21);
  EXPECT_EQ(list[0]["IDFuncao"], "04");
}

// One zero byte, a pair count of zero. It is built by size because the literal "\0" would convert
// to an empty string.
const std::string kNoPairs(1, '\0');

// A "291" record: type, length L, L bytes.
std::string CbRecord(int type, int year, const std::string& pairs) {
  // Day, month, year, hour, minute and second take one byte each. The fixed part is 32 bytes, so
  // with kNoPairs the length field holds 33.
  const std::string body = std::string("\x11\x0C", 2) + static_cast<char>(year) +
                           std::string("\x0D\x2D\x0A", 3) + Be(7, 4) + "\x02\x04\x0C" +
                           Be(14130000, 4) + Be(28200000, 4) + Be(90, 4) + Counted("S1") +
                           Counted("M77") + pairs;
  return static_cast<char>(type) + Be(static_cast<int64_t>(body.size()), 2) + body;
}

TEST_F(KeyboardAnswersTest, CbRecordsAreReadInFull) {
  std::vector<std::string> lines;
  ReaderContext context;
  context.serial = "KB1";
  context.now = platform::TDateTime::FromLocal(clock_.Now());
  context.fuso = [](const std::string&, int64_t, int64_t, platform::TDateTime, int) { return -3; };
  context.log = [&](const std::string& line) { lines.push_back(line); };

  // Two pairs, each an id with its own byte count followed by a counted value: 02 01 05 becomes
  // "0105", and 01 06 is a one-byte id with an empty value.
  const std::string two_pairs = "\x02\x02\x01\x05" + Counted("a*") + "\x01\x06" + Counted("");
  // Placed between two readable records, so the reader must use its length to reach the next one.
  const std::string other_type = "\xC8" + Be(2, 2) + "\xAB\xCD";
  contracts::Mobile_Intf::ListaMobile lista;
  LerRegistrosCB(context, CbRecord(163, 26, two_pairs) + other_type + CbRecord(175, 0, kNoPairs),
                 lista);
  ASSERT_EQ(lista.Count(), 2);
  const Json first = Json::parse(common::ArraysToString({}, {}, {"R"}, {&lista[0]}, false))["R"];
  EXPECT_EQ(first["CabecalhoPacote"], 163);
  EXPECT_EQ(first["IDPacote"], 999);
  EXPECT_EQ(first["NumeroSerieAVL"], "KB1");
  EXPECT_EQ(first["VersaoArvore"], "7");
  // The count 02 is followed by bytes 4 and 12, each written as two decimal digits.
  EXPECT_EQ(first["IDFuncao"], "0412");
  // The raw 14130000 is in ten-thousandths of a minute: divided by 0.6 and negated it gives
  // micro-degrees. The longitude works alike, 28200000 giving -47000000.
  EXPECT_EQ(first["Latitude"], -23550000);
  EXPECT_EQ(first["Longitude"], -47000000);
  EXPECT_EQ(first["TempoSLA"], 90);
  EXPECT_EQ(first["Codigo_Setor"], "S1");
  EXPECT_EQ(first["Matricula"], "M77");
  const auto parts = lista[0].DataHora.ToParts();
  EXPECT_EQ(std::vector<int>({parts.day, parts.hour, parts.minute, parts.second}),
            std::vector<int>({17, 10, 45, 10}));  // 13:45:10 GMT, three hours behind
  ASSERT_EQ(first["ListaCampos"].size(), 2u);
  EXPECT_EQ(first["ListaCampos"][0]["IdCampo"], "0105");
  EXPECT_EQ(first["ListaCampos"][0]["ValorCampo"], "aA");
  EXPECT_EQ(first["ListaCampos"][1]["ValorCampo"], "");
  // The record of another type is left out but logged; the last record has IDPacote 0 and,
  // with year 0, the server's time.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("registro de tipo 200 ignorado: ABCD"), std::string::npos) << lines[0];
  EXPECT_EQ(lista[1].CabecalhoPacote, 175);
  EXPECT_EQ(lista[1].IDPacote, 0);
  EXPECT_EQ(lista[1].DataHora.Value(), context.now.Value());

  // A record whose pairs run past its own length is refused, as is one cut off by the end of
  // the data; what was read before stays.
  contracts::Mobile_Intf::ListaMobile cut;
  // The second record announces three pairs but ends right after that count.
  EXPECT_THROW(LerRegistrosCB(context, CbRecord(164, 26, kNoPairs) + CbRecord(164, 26, "\x03"), cut),
               TerminalReadError);
  EXPECT_EQ(cut.Count(), 1);
  const std::string whole = CbRecord(164, 26, kNoPairs);
  EXPECT_THROW(LerRegistrosCB(context, whole.substr(0, whole.size() - 1), cut), TerminalReadError);
  // The shortened record adds nothing, so the list still holds just the one from the call before.
  EXPECT_EQ(cut.Count(), 1);
}

TEST_F(KeyboardAnswersTest, CbAnswerIsLoggedAndNotSent) {
  quorvel::testing::TempFolder folder{"qv_keyboard_cb"};
  // Moves the program's location so that the relative Logs folder lands in the temporary one,
  // where ReadLogs searches.
  platform::SetProgramFileForTests(folder.path() / "stavrik");
  log_.SetDiretorio("Logs");
  log_.SetPrefixo("cb_");
  auto& thread = Thread("291");
  thread.Receive(CbRecord(170, 0, kNoPairs));
  thread.ProcessarResposta();
  // The line must be on disk before the files are read.
  log_.Flush();
  // The override outlives the fixture, so it is cleared for later tests.
  platform::SetProgramFileForTests({});
  for (const auto& m : broker_.Messages()) EXPECT_NE(m.topic, "Tarnwell") << m.body;
  const std::string logs =
      quorvel::testing::ReadLogs(folder.path(), "cb_", quorvel::testing::LogDepth::kWholeSubtree);
  EXPECT_NE(logs.find(R"(TThreadKEYB.ProcessarCB[KB1] - registro CB não repassado: {"Registro":{"CabecalhoPacote":170,)"),
            std::string::npos)
      << logs;
}

}  // namespace
}  // namespace quorvel::keyboard
