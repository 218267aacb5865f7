#pragma once
// JSON bodies of the device messages the tunnel sends to the servers, keys in wire order.
#include <string>

#include "tunnel/broker/buffer_files.h"

namespace quorvel::tunnel {

// {"IDThread","NumeroSerieAVL","NumeroSerieMobile","Periferico","Mensagem","CodigoComando",
//  "TunelOrigem"}
std::string CorpoProcessar(int64_t id_thread, const std::string& serial, int periferico,
                           const Bytes& mensagem, int32_t codigo_comando);
// {"IDThread","NumeroSerie","NumeroSerieMobile","Periferico","Mensagem","CodigoComando",
//  "Informacao","TunelOrigem"}
std::string CorpoAcumular(int64_t id_thread, const std::string& serial, int periferico,
                          const Bytes& mensagem, int32_t codigo_comando,
                          const std::string& informacao);
// {"CodigoComando","Pacotes","TunelOrigem"}
std::string CorpoPacotesEnviados(int32_t codigo_comando, const Bytes& pacotes);

}  // namespace quorvel::tunnel
