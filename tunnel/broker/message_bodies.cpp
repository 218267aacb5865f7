#include "tunnel/broker/message_bodies.h"

#include "contracts/json/json_text.h"
#include "tunnel/broker/latin1.h"

namespace quorvel::tunnel {

namespace {
constexpr const char* kTunelOrigem = "00";

void Comuns(contracts::JsonTextWriter& w, int64_t id_thread, const char* chave_serie,
            const std::string& serie, int periferico, const Bytes& mensagem,
            int32_t codigo_comando) {
  w.Key("IDThread");
  w.String(std::to_string(id_thread));
  w.Key(chave_serie);
  w.String(BytesParaTexto(serie));
  w.Key("NumeroSerieMobile");
  w.String("");
  w.Key("Periferico");
  w.Integer(periferico);
  w.Key("Mensagem");
  w.String(BytesParaTexto(mensagem));
  w.Key("CodigoComando");
  w.Integer(codigo_comando);
}
}  // namespace

std::string CorpoProcessar(int64_t id_thread, const std::string& serie, int periferico,
                           const Bytes& mensagem, int32_t codigo_comando) {
  std::string out;
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  Comuns(w, id_thread, "NumeroSerieAVL", serie, periferico, mensagem, codigo_comando);
  w.Key("TunelOrigem");
  w.String(kTunelOrigem);
  w.EndObject();
  return out;
}

std::string CorpoAcumular(int64_t id_thread, const std::string& serie, int periferico,
                          const Bytes& mensagem, int32_t codigo_comando,
                          const std::string& informacao) {
  std::string out;
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  Comuns(w, id_thread, "NumeroSerie", serie, periferico, mensagem, codigo_comando);
  w.Key("Informacao");
  w.String(BytesParaTexto(informacao));
  w.Key("TunelOrigem");
  w.String(kTunelOrigem);
  w.EndObject();
  return out;
}

std::string CorpoPacotesEnviados(int32_t codigo_comando, const Bytes& pacotes) {
  std::string out;
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  w.Key("CodigoComando");
  w.Integer(codigo_comando);
  w.Key("Pacotes");
  w.String(BytesParaTexto(pacotes));
  w.Key("TunelOrigem");
  w.String(kTunelOrigem);
  w.EndObject();
  return out;
}

}  // namespace quorvel::tunnel
