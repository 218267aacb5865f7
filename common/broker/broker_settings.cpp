#include "common/broker/broker_settings.h"

#include "platform/ini/ini_file.h"

namespace quorvel::common {

TConfigServidoresStomp LerConfigServidoresStomp(const platform::IniFile& ini,
                                                std::string_view identificador_padrao,
                                                std::string_view aplicacao, int tempo_espera) {
  TConfigServidoresStomp config;
  config.IdentificadorDestinatario =
      ini.ReadString(kSecaoActiveMQ, "Identificador", identificador_padrao);
  config.Ip = ini.ReadString(kSecaoActiveMQ, "IP", "127.0.0.1");
  config.Porta = ini.ReadInteger(kSecaoActiveMQ, "Porta", 61613);
  config.Aplicacao = std::string(aplicacao);
  config.TempoEspera = tempo_espera;
  return config;
}

BrokerOptions LerOpcoesBroker(const platform::IniFile& ini) {
  BrokerOptions opcoes;
  opcoes.usuario = ini.ReadString(kSecaoActiveMQ, "Usuario", "");
  if (!opcoes.usuario.empty()) opcoes.senha = ini.ReadString(kSecaoActiveMQ, "Senha", "");
  auto positivo = [&](std::string_view chave, size_t padrao) {
    const int valor = ini.ReadInteger(kSecaoActiveMQ, chave, static_cast<int>(padrao));
    return valor > 0 ? static_cast<size_t>(valor) : padrao;
  };
  opcoes.tamanho_maximo_mensagem = positivo("TamanhoMaximoMensagem", opcoes.tamanho_maximo_mensagem);
  opcoes.tamanho_maximo_fila = positivo("TamanhoMaximoFila", opcoes.tamanho_maximo_fila);
  opcoes.maximo_threads_processamento =
      positivo("MaximoThreadsProcessamento", opcoes.maximo_threads_processamento);
  return opcoes;
}

}  // namespace quorvel::common
