/*
 * Points the program path at a temporary folder for the logger's lifetime and reads its files back
 * as lines, flushing the shared writer first; a logger on another writer must be flushed or
 * destroyed beforehand.
 */
#include "common/log/tests/log_fixture.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "platform/clock/date_time.h"
#include "platform/process/program_path.h"

namespace quorvel::common::test {

LogFixture::LogFixture() {
  platform::SetProgramFileForTests(temp_.path() / "prog");
  logger = std::make_unique<TQuorvelLogger>(clock);
  logger->SetDiretorio("Logs");
}

LogFixture::~LogFixture() {
  // Members die in reverse order, so without this the folder would go before the logger that
  // writes in it.
  logger.reset();
  platform::SetProgramFileForTests({});
}

std::vector<std::string> LogFixture::ReadLines(const std::filesystem::path& file) {
  LogWriter::Shared().Flush();
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      // The marker makes a torn last line fail comparisons: "a\r\nb" gives "a" and "b<no CR LF>".
      lines.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> LogFixture::Bodies(const std::filesystem::path& file) {
  std::vector<std::string> bodies;
  // Throws std::out_of_range on a line shorter than the stamp.
  for (const std::string& line : ReadLines(file)) bodies.push_back(line.substr(24));
  return bodies;
}

std::filesystem::path LogFixture::TodayFile(const std::string& prefix) const {
  const platform::DateParts p = platform::LocalParts(clock.Now());
  return temp_.path() / "Logs" /
         fmt::format("{}{:02}{:02}{:02}.log", prefix, p.year % 100, p.month, p.day);
}

}  // namespace quorvel::common::test
