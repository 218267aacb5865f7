#pragma once
// Transport settings shared by the broker reader and writers, with their defaults.
#include <cstddef>
#include <string>

namespace quorvel::common {

struct BrokerOptions {
  // Optional broker login; empty user means none. The password never reaches a log.
  std::string usuario;
  std::string senha;
  // A received body above this is refused with a log line; frames are bounded a little above it.
  size_t tamanho_maximo_mensagem = 64 * 1024 * 1024;
  // Messages waiting in one writer's queue; past it the oldest is dropped with a critical line.
  size_t tamanho_maximo_fila = 100000;
  // Request tasks run at once; further ones wait in the pool's queue.
  size_t maximo_threads_processamento = 512;
  // An idle request thread ends after this long.
  int tempo_ocioso_thread_ms = 10000;
  // Messages sent before the broker confirms them with a receipt.
  size_t lote_envio = 1024;
  int tempo_espera_recibo_ms = 10000;
  int tempo_conexao_ms = 10000;
};

}  // namespace quorvel::common
