/*
 * Maps the GUID text of a request to the object waiting for its answer and delivers that answer. A
 * waiter enters through AssociaThreadAguardaResposta and leaves through the matching Desassocia
 * call, after a delivery, or when Limpar empties the map. Every access to the map is made under a
 * guard on the one semaphore.
 */
#include "common/broker/registro_aguarda_resposta.h"

#include <algorithm>
#include <cctype>

#include "common/log/quorvel_logger.h"

namespace quorvel::common {
namespace {

// Entry and exit lines around one registry operation.
class LinhasOperacao {
 public:
  // The operations declare this object before their guard, so the entry line is written before the
  // wait for the semaphore and the exit line after the guard is gone, even when a waiter throws.
  LinhasOperacao(TQuorvelLogger& log, std::string_view nome) : log_(log), nome_(nome) {
    log_.Adicionar("-> " + nome_ + " <SEMAFORO>", false, TLogLevel::stWarning);
  }
  ~LinhasOperacao() { log_.Adicionar("<- " + nome_ + " <SEMAFORO>", false, TLogLevel::stWarning); }

 private:
  TQuorvelLogger& log_;
  std::string nome_;
};

}  // namespace

bool TRegistroAguardaResposta::MenorSemCaixa::operator()(std::string_view a,
                                                          std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // "ab1f" and "AB1F" compare as neither less than the other, so the map takes them as one key.
    // The casts matter because toupper is undefined for negative char values.
    return std::toupper(static_cast<unsigned char>(x)) <
           std::toupper(static_cast<unsigned char>(y));
  });
}

TRegistroAguardaResposta::TRegistroAguardaResposta(std::shared_ptr<TQuorvelLogger> log,
                                                   platform::Clock& clock)
    : log_(std::move(log)), semaforo_("ListaThreadAguardaReposta", 1500, clock) {}

void TRegistroAguardaResposta::AssociaThreadAguardaResposta(const std::string& GUID,
                                                            IAguardaResposta* Objeto) {
  LinhasOperacao linhas(*log_, "AssociaThreadAguardaResposta");
  SemaphoreGuard guard(semaforo_);
  lista_.try_emplace(GUID, Objeto);
}

void TRegistroAguardaResposta::DesassociaThreadAguardaResposta(const std::string& GUID) {
  LinhasOperacao linhas(*log_, "DesassociaThreadAguardaResposta");
  SemaphoreGuard guard(semaforo_);
  if (auto it = lista_.find(GUID); it != lista_.end()) lista_.erase(it);
}

void TRegistroAguardaResposta::InformarThreadAguardaResposta(const std::string& GUID,
                                                             contracts::TROComplexType* Resposta) {
  LinhasOperacao linhas(*log_, "InformarThreadAguardaResposta");
  SemaphoreGuard guard(semaforo_);
  auto it = lista_.find(GUID);
  if (it == lista_.end()) return;
  // An entry registered with a null object is simply removed.
  if (it->second) it->second->ProcessarRespostaRO(Resposta);
  lista_.erase(it);
}

size_t TRegistroAguardaResposta::Quantidade() {
  SemaphoreGuard guard(semaforo_);
  return lista_.size();
}

void TRegistroAguardaResposta::Limpar() {
  SemaphoreGuard guard(semaforo_);
  lista_.clear();
}

}  // namespace quorvel::common
