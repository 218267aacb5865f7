#pragma once
// The operation assignment of statistics rows: works off the queue the statistics processor
// fills for companies and vehicles with real-time operation, writing into each queued row the
// operation the vehicle was carrying out at the row's time.
#include <atomic>
#include <memory>

#include "devicedb/workers/processar.h"

namespace quorvel::devicedb {

class TProcessarEstatisticoOpTempoReal final : public TProcessar {
 public:
  // At most this many queue entries are handled in one pass, the lowest codes first.
  static constexpr int kRowsPerPass = 5000;
  // Writes are committed every this many rows.
  static constexpr int kRowsPerCommit = 500;
  // A pass that walked more rows than this starts the next one at once.
  static constexpr int kBusyPass = 4000;

  explicit TProcessarEstatisticoOpTempoReal(WorkerEnvironment environment);
  ~TProcessarEstatisticoOpTempoReal() override;

  int Passes() const { return passes_.load(); }
  // Commits of queue work since the start (the procedure's commits are not counted).
  int Commits() const { return commits_.load(); }

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  struct PendingRow {
    int64_t codigo = 0;
    int64_t codigo_estatisticos_avls = 0;
    int32_t codigo_veiculo = 0;
    platform::TDateTime data_hora;
    std::string empresa_operacao_temporeal;
    std::string veiculo_operacao_temporeal;
    std::string tipo_insercao;
  };

  void ReprocessarTelemetria();
  std::vector<PendingRow> LoadQueue();
  // Returns the number of rows walked.
  int WorkQueue(std::vector<PendingRow>& rows);

  std::unique_ptr<fb::Transaction> transaction_;
  std::atomic<int> passes_{0};
  std::atomic<int> commits_{0};
};

}  // namespace quorvel::devicedb
