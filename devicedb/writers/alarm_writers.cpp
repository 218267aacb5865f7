/*
 * Switches a writer to one-second passes and copies failures to one or two logs.
 */
#include "devicedb/writers/alarm_writers.h"

namespace quorvel::devicedb {

void StartOneSecondPasses(TProcessar& writer) {
  const int interval = writer.Intervalo();  // negative or 0: until signalled
  // A writer already at 1 to 1000 ms is left alone, with no signal, so queued items do not force
  // extra passes.
  if (interval > 0 && interval <= 1000) return;
  writer.SetIntervalo(1000);
  writer.Sinalizar();
}

void LogWriterFailure(common::TQuorvelLogger& writer_log, common::TQuorvelLogger* main_log,
                      const std::exception& e, std::string_view where) {
  writer_log.AdicionarErroCritico(e, where, false);
  if (main_log != nullptr) main_log->AdicionarErroCritico(e, where, false);
}

}  // namespace quorvel::devicedb
