#pragma once
// What the two alarm writers share: how a queued item wakes the writer, and how a failure is
// reported to the writer's own log and to the main one.
#include <exception>
#include <string_view>

#include "common/log/quorvel_logger.h"
#include "devicedb/workers/processar.h"

namespace quorvel::devicedb {

// A writer that waits until signalled (or longer than a second) switches to one pass a second
// and runs one at once; a writer already on one-second passes takes the item at its next pass.
void StartOneSecondPasses(TProcessar& writer);

// Logs `e` as a critical error in the writer's log and, when there is one, in the main log.
void LogWriterFailure(common::TQuorvelLogger& writer_log, common::TQuorvelLogger* main_log,
                      const std::exception& e, std::string_view where);

}  // namespace quorvel::devicedb
