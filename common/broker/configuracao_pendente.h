#pragma once

#include <mutex>
#include <optional>

#include "common/broker/stomp_envelope.h"

namespace quorvel::common {

// A change of broker, receiver or wait time handed from any thread to the writer or reader
// thread, which applies it between two messages. Only the fields that need a new connection
// count as a change; the application name travels with the thread itself.
class ConfiguracaoPendente {
 public:
  // True when the configuration differs from the last one offered: it is then pending.
  bool Oferecer(const TConfigServidoresStomp& Configuracao) {
    std::lock_guard lock(mutex_);
    if (Configuracao.IdentificadorDestinatario == atual_.IdentificadorDestinatario &&
        Configuracao.Ip == atual_.Ip && Configuracao.Porta == atual_.Porta &&
        Configuracao.TempoEspera == atual_.TempoEspera)
      return false;
    atual_.IdentificadorDestinatario = Configuracao.IdentificadorDestinatario;
    atual_.Ip = Configuracao.Ip;
    atual_.Porta = Configuracao.Porta;
    atual_.TempoEspera = Configuracao.TempoEspera;
    pendente_ = true;
    return true;
  }

  // The pending configuration, once; nothing when there is none.
  std::optional<TConfigServidoresStomp> Tomar() {
    std::lock_guard lock(mutex_);
    if (!pendente_) return std::nullopt;
    pendente_ = false;
    return atual_;
  }

 private:
  std::mutex mutex_;
  TConfigServidoresStomp atual_;
  bool pendente_ = false;
};

}  // namespace quorvel::common
