#pragma once
// The registry of objects that wait for an answer, keyed by the GUID text of the request
// (compared without regard to letter case). It is shared by the reader and its request tasks,
// so a task that outlives its reader still reaches a valid registry.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/sync/quorvel_semaphore.h"
#include "platform/clock/clock.h"

namespace quorvel::contracts {
class ComplexBase;
using TROComplexType = ComplexBase;  // base of every contract record
}

namespace quorvel::common {

class TQuorvelLogger;

// Any object that waits for an answer. The registry holds it by reference and never frees it.
class IAguardaResposta {
 public:
  virtual ~IAguardaResposta() = default;
  virtual void ProcessarRespostaRO(contracts::TROComplexType* Resposta) = 0;
};

class TRegistroAguardaResposta {
 public:
  TRegistroAguardaResposta(std::shared_ptr<TQuorvelLogger> log,
                           platform::Clock& clock = platform::RealClock());

  // The first object registered under a GUID stays registered.
  void AssociaThreadAguardaResposta(const std::string& GUID, IAguardaResposta* Objeto);
  void DesassociaThreadAguardaResposta(const std::string& GUID);
  // Hands the answer to the waiter and unregisters it; an unknown GUID is ignored. The waiter runs
  // under the registry's semaphore and must not call the registry. When it throws, it stays
  // registered and the exception reaches the caller.
  void InformarThreadAguardaResposta(const std::string& GUID,
                                     contracts::TROComplexType* Resposta);
  size_t Quantidade();
  void Limpar();

 private:
  struct MenorSemCaixa {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  std::shared_ptr<TQuorvelLogger> log_;
  TQuorvelSemaphore semaforo_;
  std::map<std::string, IAguardaResposta*, MenorSemCaixa> lista_;
};

}  // namespace quorvel::common
