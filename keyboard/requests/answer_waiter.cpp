/*
 * Lets one thread block until the answer to its GUID arrives on another. RegistrarEspera publishes
 * the GUID and starts the deadline, Aguardar sleeps and tests, and ProcessarRespostaRO hands the
 * answer to Receber and wakes the sleeper. One mutex guards the GUID, the deadline and what
 * Receber stores.
 */
#include "keyboard/requests/answer_waiter.h"

#include <fmt/format.h>

#include <random>

namespace quorvel::keyboard {

namespace {

constexpr platform::Milliseconds kPoll{100};
constexpr platform::Milliseconds kDefaultWait{90000};

// A version-4 GUID in its braced text form.
std::string NovoGuid() {
  static thread_local std::mt19937_64 random(std::random_device{}());
  // Bits 12-15 become the version digit 4: a third group of ABCD turns into 4BCD. The next line
  // sets the variant the same way, F234 becoming B234.
  const uint64_t high = (random() & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  const uint64_t low = (random() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", high >> 32, (high >> 16) & 0xFFFF,
                     high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFull);
}

}  // namespace

TdmProcessarSolicitacoes::TdmProcessarSolicitacoes(platform::Clock& clock,
                                                   platform::Milliseconds tempo_espera,
                                                   Associa associa, Desassocia desassocia)
    : clock_(clock),
      tempo_espera_(tempo_espera.count() == 0 ? kDefaultWait : tempo_espera),
      associa_(std::move(associa)),
      desassocia_(std::move(desassocia)) {}

TdmProcessarSolicitacoes::~TdmProcessarSolicitacoes() { CancelarEspera(); }

std::string TdmProcessarSolicitacoes::ObterGUID() {
  std::lock_guard lock(mutex_);
  if (guid_.empty()) guid_ = NovoGuid();
  return guid_;
}

void TdmProcessarSolicitacoes::RegistrarEspera() {
  const std::string guid = ObterGUID();
  if (associa_) associa_(guid, this);
  std::lock_guard lock(mutex_);
  prazo_ = clock_.SteadyNow() + tempo_espera_;
  waiting_ = true;
}

void TdmProcessarSolicitacoes::CancelarEspera() {
  std::string guid;
  {
    std::lock_guard lock(mutex_);
    if (guid_.empty()) return;
    guid.swap(guid_);
    waiting_ = false;
  }
  // Called with the lock released, and once per GUID, because the swap above leaves a second call
  // nothing to cancel.
  if (desassocia_) desassocia_(guid);
}

bool TdmProcessarSolicitacoes::EsperaExpirada() {
  bool expired = false;
  {
    std::lock_guard lock(mutex_);
    expired = waiting_ && clock_.SteadyNow() > prazo_;
  }
  if (expired) CancelarEspera();
  return expired;
}

// done runs with mutex_ held, so it may read what Receber stored but must not call a method that
// locks it. Without RegistrarEspera first there is no deadline, and only done ends the loop.
bool TdmProcessarSolicitacoes::Aguardar(const std::function<bool()>& done) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (done()) return true;
      clock_.WaitFor(answered_, lock, kPoll, done);
      if (done()) return true;
    }
    if (EsperaExpirada()) return false;
  }
}

void TdmProcessarSolicitacoes::ProcessarRespostaRO(contracts::TROComplexType* resposta) {
  {
    std::lock_guard lock(mutex_);
    Receber(resposta);
  }
  answered_.notify_all();
}

}  // namespace quorvel::keyboard
