#pragma once
// Test support: the worker base's (a worker that counts its passes, polling, log reading); the
// broker is testing::RecordingBroker.
#include <filesystem>
#include <functional>
#include <string>

#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"

namespace quorvel::devicedb::testes {

inline bool Aguardar(const std::function<bool()>& condicao) { return WaitFor(condicao); }

inline std::string LerLogs(const std::filesystem::path& pasta, const std::string& prefixo) {
  return ReadLogs(pasta, prefixo);
}

}  // namespace quorvel::devicedb::testes
