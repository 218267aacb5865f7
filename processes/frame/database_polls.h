#pragma once
// The main data module's two database polls: the collector events of TABELAS_BUFFER_PROCESSOS
// inserted after a high-water mark (read with every column the table holds), and whether the
// route thread has work (routes waiting for geocoding, or route versions due for activation).
#include <atomic>

#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"
#include "platform/firebird/transaction.h"

namespace quorvel::processes {

struct CollectorPoll {
  contracts::TipoGeoReferenciamento_Intf::ListaNotificacaoColetor events;
  // The highest DATAHORA_INSERCAO read; the mark given when no row was read.
  platform::TDateTime high_water;
};

// Rows inserted after `after`, in CODIGO order, until the end or until `stop` holds. Starts the
// transaction when none is active and commits it retaining.
CollectorPoll LerEventosColetor(platform::firebird::Transaction& transaction,
                                platform::TDateTime after, const std::atomic<bool>& stop);

// True when routes wait for geocoding or a route version is due for activation at `now`.
bool RotasComTrabalho(platform::firebird::Transaction& transaction, platform::TDateTime now);

}  // namespace quorvel::processes
