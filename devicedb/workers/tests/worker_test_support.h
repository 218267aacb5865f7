#pragma once
// Test support for the worker base: a worker that counts its passes, polling for a condition,
// and reading the log files a worker or the program wrote.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/log/log_writer.h"
#include "devicedb/workers/processar.h"
#include "testing/log_files.h"
#include "testing/wait.h"

namespace quorvel::devicedb::test {

class CountingWorker : public TProcessar {
 public:
  CountingWorker(WorkerEnvironment environment, std::string class_name = "TCounter")
      : TProcessar(std::move(environment), std::move(class_name)) {}
  ~CountingWorker() override {
    Finalizar();
    Join();
  }
  std::atomic<int> passes{0};
  std::atomic<int> after_passes{0};
  // Run inside the pass and inside AposProcessar, with the count so far.
  std::function<void(int pass)> in_pass;
  std::function<void(int pass)> after_pass;

 protected:
  void Processar() override {
    const int n = ++passes;
    if (in_pass) in_pass(n);
  }
  void AposProcessar() override {
    const int n = ++after_passes;
    if (after_pass) after_pass(n);
  }
};

// Polls in real time until `condition` holds; the 30 s limit only ends a test that has already
// failed, so a loaded machine never trips it.
inline bool WaitFor(const std::function<bool()>& condition) {
  return testing::WaitUntil(condition, std::chrono::seconds(30), std::chrono::milliseconds(2));
}

// Every line of the files in `folder` whose name starts with `prefix`.
inline std::string ReadLogs(const std::filesystem::path& folder, const std::string& prefix) {
  return testing::ReadLogs(folder, prefix, testing::LogDepth::kFolderOnly);
}

}  // namespace quorvel::devicedb::test
