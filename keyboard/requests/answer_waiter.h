#pragma once
// A handler that waits for a correlated answer: a GUID registered in the broker reader, a
// deadline, and the answer handed over on a broker task. The wait has its own deadline; the
// reader's reaper does not cut it short.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/broker/registro_aguarda_resposta.h"
#include "platform/clock/clock.h"

namespace quorvel::keyboard {

class TdmProcessarSolicitacoes : public common::IAguardaResposta {
 public:
  using Associa = std::function<void(const std::string& guid, common::IAguardaResposta* waiter)>;
  using Desassocia = std::function<void(const std::string& guid)>;

  // A wait of 0 lasts 90 seconds.
  TdmProcessarSolicitacoes(platform::Clock& clock, platform::Milliseconds tempo_espera,
                           Associa associa, Desassocia desassocia);
  ~TdmProcessarSolicitacoes() override;
  TdmProcessarSolicitacoes(const TdmProcessarSolicitacoes&) = delete;
  TdmProcessarSolicitacoes& operator=(const TdmProcessarSolicitacoes&) = delete;

  // Made on first need, kept until the wait is cancelled.
  std::string ObterGUID();
  void RegistrarEspera();
  void CancelarEspera();
  bool EsperaExpirada();
  platform::Milliseconds TempoEspera() const { return tempo_espera_; }

  // Waits (every 100 ms, or at once when an answer arrives) until `done` holds; false, with the
  // wait cancelled, once the deadline has passed.
  bool Aguardar(const std::function<bool()>& done);

  void ProcessarRespostaRO(contracts::TROComplexType* resposta) override;

 protected:
  // The answer, on a broker task; the derived handler keeps what it needs of it.
  virtual void Receber(contracts::TROComplexType* /*resposta*/) {}

  std::mutex mutex_;
  std::condition_variable answered_;

 private:
  platform::Clock& clock_;
  platform::Milliseconds tempo_espera_;
  Associa associa_;
  Desassocia desassocia_;
  std::string guid_;
  platform::SteadyTime prazo_{};
  bool waiting_ = false;
};

}  // namespace quorvel::keyboard
