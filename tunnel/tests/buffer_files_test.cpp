/*
 * Checks how messages held back for the servers are written to text files and played back later.
 * The first tests call the byte and line conversions directly; the BufferReplay fixture writes
 * lines with GravarBuffer and lets Reproduzir hand them to a callback that records them in `sent`.
 * Waiting lines sit in ".buf", a replay works from ".tbuf" and notes its position in ".tpos", and
 * lines sent end up in ".proc". The fake clock fixes the date, and with it the file names the
 * tests look for.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/services.h"
#include "tunnel/broker/buffer_files.h"
#include "tunnel/broker/latin1.h"
#include "tunnel/tests/recording.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;
using test::RecordingLogs;

// A file that does not exist gives an empty list and no error, so callers see it as a wrong line
// count.
std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Lines may end in CR LF, and getline takes off only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Fills the struct by position, so the order inside the braces must follow its fields: the
// connection id comes first there, though it is a late, defaulted parameter here.
TEnviaServidores Item(std::string serial, int periferico, std::string body, int32_t code = 0,
                      int64_t id = 1, std::string informacao = {},
                      TTipoMensagemTunel tipo = tmMensagem) {
  return {id, std::move(serial), periferico, std::move(body), code, std::move(informacao), tipo};
}

TEST(Latin1, EveryByteRoundTripsAndWiderCodePointsAreRefused) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(TextToBytes(BytesToText(all), back));
  EXPECT_EQ(back, all);
  // U+00E9 takes two bytes in UTF-8: the top bits 0xE9 >> 6 = 3 give C3, and the low six bits 0x29
  // give A9.
  EXPECT_EQ(BytesToText("\xE9"), "\xC3\xA9");
  EXPECT_FALSE(TextToBytes("\xE2\x82\xAC", back));  // U+20AC
  EXPECT_FALSE(TextToBytes("\xC3", back));          // cut short
}

TEST(BufferLine, WritesTheColumnsAndFileNameOfTheDay) {
  testing::TempFolder folder("buf");
  testing::FakeClock clock(testing::FakeClock::LocalTime(2026, 1, 5, 8, 9, 10));
  RecordingLogs logs;
  BufferFiles buffer(folder.path() / "buffer", clock, logs);
  buffer.GravarBuffer(Item("AB123456", 10, "[a\x01", 300, 0x2A, ""));
  const auto lines = Lines(folder.path() / "buffer" / "000A_2026-01-05.buf");
  ASSERT_EQ(lines.size(), 1u);
  // The columns are time, kind 01, connection 0x2A in six digits, serial, peripheral 10 as 000A,
  // code 300 as 012C, and the body in hexadecimal. The information field is empty, which leaves
  // two blanks in a row before 5B6101.
  EXPECT_EQ(lines[0], "2026-01-05 08:09:10 01 00002A AB123456 000A 012C  5B6101");
}

TEST(BufferLine, ReadsFieldsBySeparatorsWhereFixedColumnsWouldShift) {
  struct Case {
    LinhaBuffer linha;
  };
  // Each entry breaks the width or form a fixed column would rely on: 0x1000000 needs seven digits
  // where six are usual, 0x12345 needs five where four are usual, and "A B" holds the separator
  // itself.
  const std::vector<LinhaBuffer> cases = {
      {kBufferProcessar, 0x1000000, "AB123456", 10, 300, "", "[a"},   // connection >= 2^24
      {kBufferAcumular, 7, "SERIAL-LONGO", 0x1F, 5, "2 de 3", "[\\x"},  // serial of 12 characters
      {kBufferProcessar, 7, "A B", 0, -33, "", std::string("[@\0\xFF", 4)},  // blank, negative code
      {kBufferProcessar, 7, "AB123456", 0x12345, 0x7FFFFFFF, "", ""},  // code above 0xFFFF
  };
  // Formats and reads back, so the check does not depend on how a line looks, only on every field
  // coming back unchanged.
  for (const auto& c : cases) {
    const auto text = FormatarLinhaBuffer("2026-01-05 08:09:10", c);
    const auto read = LerLinhaBuffer(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->Tipo, c.Tipo) << text;
    EXPECT_EQ(read->IDThread, c.IDThread) << text;
    EXPECT_EQ(read->NumeroSerie, c.NumeroSerie) << text;
    EXPECT_EQ(read->Periferico, c.Periferico) << text;
    EXPECT_EQ(read->CodigoComando, c.CodigoComando) << text;
    EXPECT_EQ(read->Informacao, c.Informacao) << text;
    EXPECT_EQ(read->Mensagem, c.Mensagem) << text;
  }
  // The first line is refused because its fields are missing or not hexadecimal, the second
  // because its body "5B6" has an odd number of digits and cannot make whole bytes.
  EXPECT_FALSE(LerLinhaBuffer("2026-01-05 08:09:10 01 zz"));
  EXPECT_FALSE(LerLinhaBuffer("2026-01-05 08:09:10 01 00002A AB123456 000A 012C  5B6"));
}

// The list names byte pairs in hexadecimal: 5B61 is "[a", 5B5C is "[\" and 5B40 is "[@". Letter
// case does not matter in it, and a message of a single byte matches no pair.
TEST(BufferLine, OnlyListedFirstTwoBytesAreBufferable) {
  EXPECT_TRUE(Bufferavel("[a..", "5B61; 5B5C; 5B40"));
  EXPECT_TRUE(Bufferavel("[\\", "5B61; 5B5C; 5B40"));
  EXPECT_TRUE(Bufferavel("[@", "5b40"));
  EXPECT_FALSE(Bufferavel("[b", "5B61; 5B5C; 5B40"));
  EXPECT_FALSE(Bufferavel("[[", "5B61; 5B5C; 5B40"));
  EXPECT_FALSE(Bufferavel("[", "5B61"));
}

struct Sent {
  LinhaBuffer linha;
  // The information as the callback received it, already decoded, whereas the line's own field can
  // still be hexadecimal.
  std::string informacao;
};

class BufferReplay : public ::testing::Test {
 protected:
  // buffer is declared after folder, clock and logs, so the three exist when it is built from
  // them.
  BufferReplay() : buffer(folder.path(), clock, logs) {}
  // Replays with a callback that records the lines `accept` lets through and reports the others as
  // failed. It returns the number sent. The pause between lines is set to zero, so replays take no
  // waiting time.
  std::size_t Replay(std::function<bool(const LinhaBuffer&)> accept = [](const LinhaBuffer&) {
    return true;
  }) {
    return buffer.Reproduzir(
        [&](const LinhaBuffer& l, const std::string& info) {
          if (!accept(l)) return BufferFiles::Envio::Falhou;
          sent.push_back({l, info});
          return BufferFiles::Envio::Enviado;
        },
        [] { return platform::Milliseconds{0}; });
  }
  // Names the files of peripheral 10 on the day of the fake clock, so it fits only items written
  // with that peripheral and date.
  fs::path File(const char* ext) const {
    return folder.path() / (std::string("000A_2026-01-05") + ext);
  }

  testing::TempFolder folder{"replay"};
  testing::FakeClock clock{testing::FakeClock::LocalTime(2026, 1, 5, 8, 0, 0)};
  RecordingLogs logs;
  BufferFiles buffer;
  std::vector<Sent> sent;
};

TEST_F(BufferReplay, SendsInOrderMovesLinesToProcAndDecodesPieceCounters) {
  std::vector<std::string> screen;
  buffer.SetTela([&](const std::string& device, const std::string& text) { screen.push_back(device + " " + text); });
  buffer.GravarBuffer(Item("AB123456", 10, "[a1"));
  buffer.GravarBuffer(Item("AB123456", 10, "[a2", 0, 1, "1 de 2", tmAcumular));
  // Written without a piece counter, so the replay has to work one out: this is the second
  // accumulating line after the "Processar" line, which gives the leading 2.
  buffer.GravarBuffer(Item("AB123456", 10, "[a3", 0, 1, "", tmAcumular));
  EXPECT_EQ(Replay(), 3u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].linha.Mensagem, "[a1");
  EXPECT_EQ(sent[1].informacao, "1 de 2");  // decoded, not the hexadecimal field
  EXPECT_EQ(sent[2].informacao, "2 de 1");  // counter since the last "Processar" line
  // Each line sent is shown on the traffic panel under "BUFFER".
  ASSERT_EQ(screen.size(), 3u);
  EXPECT_EQ(screen[0].rfind("BUFFER PROCESSAR BUFFER ", 0), 0u) << screen[0];
  // 0A is peripheral 10, 0003 the length of the body and 5B6131 the bytes of "[a1".
  EXPECT_NE(screen[0].find("[AB123456] - IN (0A 01 0003) 1/1 (5B6131)"), std::string::npos) << screen[0];
  EXPECT_EQ(Lines(File(".proc")).size(), 3u);
  EXPECT_FALSE(fs::exists(File(".buf")));
  EXPECT_FALSE(fs::exists(File(".tbuf")));
}

TEST_F(BufferReplay, FailureKeepsTheRestBeforeNewerLines) {
  for (const char* body : {"[a1", "[a2", "[a3"}) buffer.GravarBuffer(Item("AB123456", 10, body));
  // The broker goes away at the second line; a newer message is buffered meanwhile.
  EXPECT_EQ(Replay([&](const LinhaBuffer& l) {
              if (l.Mensagem != "[a2") return true;
              // Written from inside the send callback, so GravarBuffer must be usable while a
              // replay is under way. The new line goes to ".buf" while the replay works on
              // ".tbuf".
              buffer.GravarBuffer(Item("AB123456", 10, "[a4"));
              return false;
            }),
            1u);
  // The refused line and the untried one are put back ahead of "[a4", although "[a4" reached the
  // ".buf" file before them.
  const auto left = Lines(File(".buf"));
  ASSERT_EQ(left.size(), 3u);
  EXPECT_NE(left[0].find("5B6132"), std::string::npos);
  EXPECT_NE(left[1].find("5B6133"), std::string::npos);
  EXPECT_NE(left[2].find("5B6134"), std::string::npos);
  EXPECT_EQ(Lines(File(".proc")).size(), 1u);
  EXPECT_FALSE(fs::exists(File(".tbuf")));

  sent.clear();
  EXPECT_EQ(Replay(), 3u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].linha.Mensagem, "[a2");
  EXPECT_EQ(sent[2].linha.Mensagem, "[a4");
}

TEST_F(BufferReplay, InterruptedReplayResumesWithoutResendingSentLines) {
  // What a replay leaves when the process ends: the ".tbuf" it read, the lines it had sent at the
  // end of ".proc" (after older ones), and the position file, written after each line.
  struct Case {
    const char* name;
    std::size_t in_proc;             // lines of the ".tbuf" already appended to ".proc"
    std::optional<std::size_t> pos;  // what the position file says; none: no position file
    std::vector<std::string> sent;
  };
  // In the second case "[a2" is already in ".proc" while the position still says 1, as when the
  // process ends between the two writes. The end of ".proc" then decides, and "[a2" is not sent
  // again. Without a position file the same comparison finds where to go on.
  const std::vector<Case> cases = {
      {"position file", 1, 1, {"[a2", "[a3", "[a4"}},
      {"ended between .proc and position", 2, 1, {"[a3", "[a4"}},
      {"no position file", 2, std::nullopt, {"[a3", "[a4"}},
      {"nothing sent yet", 0, std::nullopt, {"[a1", "[a2", "[a3", "[a4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so what the one before left is removed; removing a missing file
    // is no error.
    for (const char* ext : {".buf", ".tbuf", ".proc", ".tpos"}) fs::remove(File(ext));
    sent.clear();
    LinhaBuffer l{kBufferProcessar, 1, "AB123456", 10, 0, "", "[a0"};
    {
      // The enclosing block closes both streams, so their lines are on disk before the buffer
      // reads the files.
      std::ofstream proc(File(".proc"));
      proc << FormatarLinhaBuffer("2026-01-04 07:00:00", l) << "\r\n";  // an earlier replay's
      std::ofstream t(File(".tbuf"));
      for (int i = 1; i <= 3; ++i) {
        l.Mensagem = "[a" + std::to_string(i);
        const auto line = FormatarLinhaBuffer(fmt::format("2026-01-05 07:00:0{}", i), l);
        t << line << "\r\n";
        if (static_cast<std::size_t>(i) <= c.in_proc) proc << line << "\r\n";
      }
      if (c.pos) std::ofstream(File(".tpos")) << *c.pos << "\n";
    }
    buffer.GravarBuffer(Item("AB123456", 10, "[a4"));  // written after the process came back
    // Has to come before the replay: it puts the unsent part of ".tbuf" in front of the lines
    // already in ".buf", which is why "[a4" is expected last in every case.
    buffer.RecuperarInterrompidos();
    EXPECT_FALSE(fs::exists(File(".tbuf")));
    EXPECT_FALSE(fs::exists(File(".tpos")));
    EXPECT_EQ(Replay(), c.sent.size());
    std::vector<std::string> bodies;
    for (const auto& s : sent) bodies.push_back(s.linha.Mensagem);
    EXPECT_EQ(bodies, c.sent);
  }
}

TEST_F(BufferReplay, OldProcessedFilesAreRemovedAndRecentOnesKept) {
  const auto old_file = folder.path() / "000A_2025-01-01.proc";
  const auto new_file = folder.path() / "000A_2026-01-04.proc";
  std::ofstream(old_file) << "x\n";
  std::ofstream(new_file) << "x\n";
  // 61 days back on the file system's own clock, not on the fake one. The other file keeps its
  // write time of a moment ago.
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 61));
  // Nothing is buffered here, so the clean-up must also happen in a replay that has no lines to
  // send.
  Replay();
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(new_file));
}

TEST_F(BufferReplay, ReplayAskedForDuringOneRunsAfterItNotBesideIt) {
  buffer.GravarBuffer(Item("AB123456", 10, "[a1"));
  std::atomic<int> running{0}, most{0};
  // 99 means that the second replay was not asked for yet, so the callback starts it only once,
  // during the first line.
  std::size_t inner = 99;
  EXPECT_EQ(Replay([&](const LinhaBuffer&) {
              most = std::max(most.load(), ++running);
              if (inner == 99) {
                buffer.GravarBuffer(Item("AB123456", 10, "[a2"));
                std::thread second([&] { inner = Replay(); });  // refused now, run afterwards
                // The join is inside the callback, so the refused replay has to return at once; if
                // it waited for the running one, neither would end.
                second.join();
              }
              --running;
              return true;
            }),
            2u);
  // The refused call reports 0 lines, while the running one takes over its work and returns 2 for
  // both messages.
  EXPECT_EQ(inner, 0u);
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].linha.Mensagem, "[a2");
}

}  // namespace
}  // namespace quorvel::tunnel
