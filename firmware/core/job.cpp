/*
 * Keeps one target's state, attempt count and times, and turns states into decisions and window
 * texts. SetEstado stamps each change with the clock's time and sets a pause for the states that
 * wait for another try; Eligible then tells the scheduler which states may be tried once that
 * pause is over. Times are held as whole milliseconds since the epoch so that they fit in atomics,
 * and ToMs and FromMs convert at the edges.
 */
#include "firmware/core/job.h"

#include <fmt/format.h>

#include "platform/clock/date_time.h"

namespace quorvel::firmware {

std::string TimeText(platform::SystemTime instant) {
  const auto p = platform::LocalParts(instant);
  return fmt::format("{:02}:{:02}:{:02}", p.hour, p.minute, p.second);
}

std::string DateTimeText(platform::SystemTime instant) {
  const auto p = platform::LocalParts(instant);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

// Holds the seven states that SetEstado pauses, plus the initial one. A job being sent or waiting
// for a download is refused, which keeps a second transfer from starting for it.
bool Eligible(uint8_t state) {
  switch (state) {
    case kProcessando:
    case kVeiculoDesconectado:
    case kAguardandoIgnicao:
    case kTimeoutEnvio:
    case kFalhaBaixaHistorico:
    case kFalhaBaixaTelemetria:
    case kFalhaComunicacaoTarnwell:
    case kFalhaEnvio:
      return true;
    default:
      return false;
  }
}

std::string StateText(uint8_t state, int attempts) {
  switch (state) {
    case kVeiculoDesconectado: return "Veículo Desconectado";
    case kAguardandoIgnicao: return "Aguardando desligar ignição";
    case kSolicitandoBaixa: return "Solicitando envio comando baixa";
    case kAguardandoBaixaHistorico: return "Aguardando baixa de histórico";
    case kAguardandoBaixaTelemetria: return "Aguardando baixa de telemetria";
    case kEnviando: return "ENVIANDO...";
    case kLimpandoTelemetria: return "Limpando Memória Telemetria";
    case kOk: return "OK";
    case kTimeoutEnvio: return "Timeout de tempo de envio";
    case kCancelado: return "Cancelado por usuário ou timeout de agendamento";
    case kFalhaBaixaHistorico: return "Falha Baixa Histórico";
    case kFalhaBaixaTelemetria: return "Falha Baixa Telemetria";
    case kFalhaComunicacaoTarnwell: return "Falha de comunicação com Tarnwell";
    // With a limit of 2 attempts, the third failure brings the count to 3 and the text ends in
    // "[3]".
    case kTentativasExcedidas:
      return fmt::format("Falha: Numero máximo de tentativas Excedido [{}]", attempts);
    case kFalhaEnvio: return "Falha ao enviar atualização";
    default: return "Processando";
  }
}

TInterface::TInterface(int target_code, std::string serial, std::string kind, std::string caption)
    : codigo_(target_code),
      numero_serie_(std::move(serial)),
      identificador_(std::move(kind)),
      caption_(std::move(caption)) {}

void TInterface::SetEstado(uint8_t state, const platform::Clock& clock) {
  const auto now = clock.Now();
  estado_ = state;
  estado_em_ = ToMs(now);
  switch (state) {
    case kVeiculoDesconectado:
    case kAguardandoIgnicao:
    case kTimeoutEnvio:
    case kFalhaBaixaHistorico:
    case kFalhaBaixaTelemetria:
    case kFalhaComunicacaoTarnwell:
    case kFalhaEnvio:
      SetPausaAte(now + std::chrono::minutes(1));
      break;
    // An earlier pause stays as it was in these states; only Reset and SetPausaAte clear or move
    // it.
    default:
      break;
  }
}

// The time of the last state change is kept.
void TInterface::Reset() {
  estado_ = kProcessando;
  tentativas_ = 0;
  pausa_ate_ = 0;
}

int64_t TInterface::ToMs(platform::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

platform::SystemTime TInterface::FromMs(int64_t ms) {
  return platform::SystemTime(std::chrono::milliseconds(ms));
}

}  // namespace quorvel::firmware
