#pragma once
// An execution's progress: the class of a sector status, the status applied to an execution
// held in memory, and the checkpoint counters loaded when the execution is first held.
#include <cstdint>
#include <functional>
#include <vector>

#include "processes/sectors/checkpoint_burning.h"

namespace quorvel::processes::sectors {

struct TStatus {
  int32_t CodigoStatus = 0;
  bool Finaliza = false;
  bool Inicia = false;
  bool IniciaSetor = false;
};

// Status classes.
constexpr int kInicioColeta = 0;
constexpr int kFinalizarSetor = 1;
constexpr int kFimColeta = 2;
constexpr int kInicioSetor = 3;

int VerificaStatus(const std::vector<TStatus>& status, int32_t codigo, common::TQuorvelLogger& log);

struct ProgressHooks {
  // Loads the execution's new collection windows (scheduling a later attempt when none yet).
  std::function<void(TSetorRealizado&)> adicionar_coleta;
  // Closes the execution's compliance record unless another execution still uses it.
  std::function<void(TSetorRealizado&)> encerrar_cumprimento;
  std::function<void(int32_t codigo_realizado)> remover_tentativa;
};

// Applies a sector macro's status (its class, code and position time) to an execution. True only
// when the execution ended without any collection.
bool AtualizarSetor(TSetorRealizado& execucao, int32_t codigo_status, int classe,
                    TDateTime quando, ProgressHooks& hooks, common::TQuorvelLogger& log);

// A stored checkpoint of the compliance record, as the count query reads it.
struct StoredCheckpoint {
  int32_t CODIGOPACMAN = 0;
  bool CUMPRIDO = false;
  int32_t ORDEM_CUMPRIDO = 0;
};

// The counters of an execution first held (only while its TotalPacman is 0): totals, percentage,
// the next burn order and the route position expected next, that of the checkpoint whose stored
// burn came last plus one. `rows` is the burning working set as opened.
void QuantidadesPacman(TSetorRealizado& execucao, const std::vector<StoredCheckpoint>& stored,
                       CheckpointSet& rows, common::TQuorvelLogger& log);

}  // namespace quorvel::processes::sectors
