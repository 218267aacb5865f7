#pragma once
// Test support: a worker that counts its passes and reading a program folder's main log; the
// broker is testing::RecordingBroker.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicedb/processar.h"
#include "testing/broker/recording_broker.h"
#include "testing/wait.h"

namespace quorvel::devicedb::testes {

class Contador : public TProcessar {
 public:
  Contador(AmbienteProcessar ambiente, std::string classe = "TContador")
      : TProcessar(std::move(ambiente), std::move(classe)) {}
  ~Contador() override {
    Finalizar();
    Juntar();
  }
  std::atomic<int> passes{0};
  std::atomic<int> apos{0};
  std::function<void(int passe)> no_passe;

 protected:
  void Processar() override {
    const int n = ++passes;
    if (no_passe) no_passe(n);
  }
  void AposProcessar() override { ++apos; }
};

// Polls in real time until `condicao` holds (at most 5 s).
inline bool Aguardar(const std::function<bool()>& condicao) {
  return testing::WaitUntil(condicao, std::chrono::seconds(5), std::chrono::milliseconds(2));
}

// Every line of the files under `pasta` whose name starts with `prefixo`.
std::string LerLogs(const std::filesystem::path& pasta, const std::string& prefixo);

}  // namespace quorvel::devicedb::testes
