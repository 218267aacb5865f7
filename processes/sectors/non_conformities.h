#pragma once
// After a burn pass: were the active checkpoints burned in the order the execution expected?
// Skipped checkpoints and inversions give one non-conformity with the checkpoints involved, the
// place and time of the checkpoint alarm and its observation. The sector thread stores it and
// queues the alarm; this decides what is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processes/sectors/checkpoint_burning.h"

namespace quorvel::processes::sectors {

struct NonConformity {
  int32_t nr_inconformidades = 0;  // Intervalo - Cumpridos
  int32_t nr_queimados = 0;        // Cumpridos
  std::vector<std::pair<int32_t, bool>> pacman;  // checkpoint code, burned in this pass
  TDateTime quando;
  int64_t latitude = 0;  // micro-degrees
  int64_t longitude = 0;
  std::string observacao;
};

struct ConformityCheck {
  bool verificado = false;  // false: no active checkpoint was burned in this pass
  std::optional<NonConformity> inconformidade;
  int32_t proxima_sequencia = 0;
};

// `rows` as the burn pass left them; `proxima` is the execution's ProximaSequencia; `data_fim`
// the end of the pass's collection window.
ConformityCheck VerificarInconformidades(const CheckpointSet& rows, int32_t proxima,
                                         TDateTime data_fim, common::TQuorvelLogger& log);

}  // namespace quorvel::processes::sectors
