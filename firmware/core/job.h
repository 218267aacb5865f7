#pragma once
// One target of a campaign (TInterface): a tracking unit (TAVL) or a peripheral installed with one
// (TDispositivo). The window's trees, the scheduler and the transfer share it; its state,
// attempts and times are read and written from several threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock/clock.h"

namespace quorvel::firmware {

// Job states and whether a state is tried again.
enum JobState : uint8_t {
  kProcessando = 0,
  kVeiculoDesconectado = 1,
  kAguardandoIgnicao = 2,
  kSolicitandoBaixa = 3,
  kAguardandoBaixaHistorico = 4,
  kAguardandoBaixaTelemetria = 5,
  kEnviando = 6,
  kNaoUsado = 7,
  kLimpandoTelemetria = 8,
  kOk = 9,
  kTimeoutEnvio = 10,
  kCancelado = 11,
  kFalhaBaixaHistorico = 12,
  kFalhaBaixaTelemetria = 13,
  kFalhaComunicacaoTarnwell = 14,
  kTentativasExcedidas = 15,
  kFalhaEnvio = 16,
};

bool Eligible(uint8_t state);
// Local "hh:nn:ss" and "dd/mm/yyyy hh:nn:ss" of an instant.
std::string TimeText(platform::SystemTime instant);
std::string DateTimeText(platform::SystemTime instant);
// The text the window shows for a state ("%d" of state 15 filled with the attempts).
std::string StateText(uint8_t state, int attempts);

class TInterface {
 public:
  TInterface(int target_code, std::string serial, std::string kind, std::string caption);
  virtual ~TInterface() = default;

  int Codigo() const { return codigo_; }
  const std::string& NumeroSerie() const { return numero_serie_; }
  const std::string& Identificador() const { return identificador_; }
  const std::string& Caption() const { return caption_; }
  // The tracking unit that carries the target: itself for a TAVL.
  virtual int CodigoAVL() const { return codigo_; }

  uint8_t Estado() const { return estado_.load(); }
  // State and its time; states 1, 2, 10, 12, 13, 14 and 16 pause the job for one minute.
  void SetEstado(uint8_t state, const platform::Clock& clock);
  int Tentativas() const { return tentativas_.load(); }
  int AddTentativa() { return ++tentativas_; }
  platform::SystemTime DataHoraEstado() const { return FromMs(estado_em_.load()); }
  // Zero time point: no pause.
  platform::SystemTime PausaAte() const { return FromMs(pausa_ate_.load()); }
  void SetPausaAte(platform::SystemTime until) { pausa_ate_ = ToMs(until); }
  // Back to state 0 with no attempts and no pause (the device moved between the trees).
  void Reset();
  std::string Texto() const { return StateText(Estado(), Tentativas()); }

 private:
  static int64_t ToMs(platform::SystemTime t);
  static platform::SystemTime FromMs(int64_t ms);

  int codigo_;
  std::string numero_serie_;
  std::string identificador_;
  std::string caption_;
  std::atomic<int> tentativas_{0};
  std::atomic<uint8_t> estado_{0};
  std::atomic<int64_t> estado_em_{0};
  std::atomic<int64_t> pausa_ate_{0};
};

class TAVL final : public TInterface {
 public:
  using TInterface::TInterface;
};

class TDispositivo final : public TInterface {
 public:
  TDispositivo(int target_code, std::string serial, std::string kind, std::string caption,
               int unit_code)
      : TInterface(target_code, std::move(serial), std::move(kind), std::move(caption)),
        codigo_avl_(unit_code) {}
  int CodigoAVL() const override { return codigo_avl_; }

 private:
  int codigo_avl_;
};

using Job = std::shared_ptr<TInterface>;

}  // namespace quorvel::firmware
