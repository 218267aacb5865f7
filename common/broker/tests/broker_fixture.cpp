/*
 * Gives broker tests a temporary program folder whose logs they can read back, and a task class
 * that records what the dispatcher hands it. Loggers made by LogCapture write under that folder;
 * Contains, Count and WaitFor all go through Lines, which flushes the shared writer and reads the
 * files again. RecordingClass builds a RecordingTask per message, and all tasks of one class share
 * a single Recorded, whose mutex guards the messages and the release flag while the counters are
 * atomic.
 */
#include "common/broker/tests/broker_fixture.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "platform/process/program_path.h"
#include "testing/wait.h"

namespace quorvel::common::test {

LogCapture::LogCapture(platform::Clock& clock) : clock_(clock) {
  platform::SetProgramFileForTests(temp_.path() / "prog");
  LogWriter::Shared();  // its thread, there for the whole run, is not one a test leaves behind
}

LogCapture::~LogCapture() { platform::SetProgramFileForTests({}); }

std::shared_ptr<TQuorvelLogger> LogCapture::NewLogger(const std::string& folder) {
  auto logger = std::make_shared<TQuorvelLogger>(clock_);
  logger->SetDiretorio(folder);
  logger->SetMultiThread(true);
  return logger;
}

std::vector<std::string> LogCapture::Lines() const {
  // Lines still queued in the writer are not on disk yet, so the search below would miss them.
  LogWriter::Shared().Flush();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path()))
    if (entry.is_regular_file() && entry.path().extension() == ".log") files.push_back(entry.path());
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      // A last line without CRLF runs to the end of the text; `start` then passes the size and the
      // loop ends.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      // Cuts the 24 characters of time stamp: a line of 30 keeps its last 6, one of 24 or fewer
      // stays whole.
      lines.push_back(line.size() > 24 ? line.substr(24) : line);
      start = end + 2;
    }
  }
  return lines;
}

bool LogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

size_t LogCapture::Count(const std::string& text) const {
  const auto lines = Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Each poll flushes and reads all the log files again.
bool LogCapture::WaitFor(const std::string& text) const {
  return testing::WaitUntil([&] { return Contains(text); }, std::chrono::seconds(10),
                            std::chrono::milliseconds(10));
}

bool Recorded::WaitCount(size_t n, int seconds) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return messages.size() >= n; });
}

void Recorded::Release() {
  std::lock_guard lock(mutex);
  release = true;
  changed.notify_all();
}

// The base is initialised first, so it gets a copy and only then is `dados` moved into `copia_`.
RecordingTask::RecordingTask(TDadosSolicitacao dados, std::shared_ptr<Recorded> recorded)
    : TProcessarSolicitacoes(dados), copia_(std::move(dados)), recorded_(std::move(recorded)) {
  ++recorded_->created;
}

RecordingTask::~RecordingTask() { ++recorded_->destroyed; }

void RecordingTask::ProcessarRespostaComando() {
  ++recorded_->running;
  std::unique_lock lock(recorded_->mutex);
  // Recorded before any blocking, so WaitCount also sees a task that is still held.
  recorded_->messages.push_back(copia_);
  recorded_->changed.notify_all();
  // The wait gives up the mutex, so other tasks can record meanwhile. Nothing here resets
  // `release`, so later tasks pass straight through.
  if (FuncaoAtual("Bloquear"))
    recorded_->changed.wait(lock, [&] { return recorded_->release; });
  --recorded_->running;
  if (FuncaoAtual("Erro")) throw std::runtime_error("handler failed");
}

ClasseProcessarSolicitacoes RecordingClass(std::shared_ptr<Recorded> recorded) {
  return [recorded](TDadosSolicitacao dados) -> std::shared_ptr<TProcessarSolicitacoes> {
    // Thrown before a task exists, so `created` stays unchanged.
    if (dados.Funcao == "Falhar") throw std::runtime_error("cannot start task");
    return std::make_shared<RecordingTask>(std::move(dados), recorded);
  };
}

}  // namespace quorvel::common::test
