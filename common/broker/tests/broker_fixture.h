#pragma once
// Loggers writing under a temporary program folder, and a dispatcher class for reader tests.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/broker/processar_solicitacoes.h"
#include "common/log/quorvel_logger.h"
#include "platform/clock/clock.h"
#include "testing/services.h"

namespace quorvel::common::test {

class LogCapture {
 public:
  explicit LogCapture(platform::Clock& clock = platform::RealClock());
  ~LogCapture();
  std::shared_ptr<TQuorvelLogger> NewLogger(const std::string& folder = "Logs");
  // Every line written so far under the program folder, without time stamps, file by file.
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;
  // Waits in real time (up to 10 s) until a line contains `text`.
  bool WaitFor(const std::string& text) const;

 private:
  testing::TempFolder temp_{"qvbroker"};
  platform::Clock& clock_;
};

// What the recording dispatcher saw, shared by all its tasks.
struct Recorded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TDadosSolicitacao> messages;
  std::atomic<int> created{0};
  std::atomic<int> running{0};
  std::atomic<int> destroyed{0};
  bool release = false;  // tasks whose function is "Bloquear" wait for this, ignoring stop
  bool WaitCount(size_t n, int seconds = 10);
  void Release();
};

// Records each message; "Bloquear" blocks until released; "Falhar" throws.
class RecordingTask : public TProcessarSolicitacoes {
 public:
  RecordingTask(TDadosSolicitacao dados, std::shared_ptr<Recorded> recorded);
  ~RecordingTask() override;

 protected:
  void ProcessarRespostaComando() override;

 private:
  TDadosSolicitacao copia_;
  std::shared_ptr<Recorded> recorded_;
};

ClasseProcessarSolicitacoes RecordingClass(std::shared_ptr<Recorded> recorded);

}  // namespace quorvel::common::test
