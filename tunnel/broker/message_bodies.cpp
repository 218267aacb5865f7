/*
 * Builds the JSON text of what the tunnel sends to the servers, one function for each kind of
 * body. The two bodies that carry a device message share their first six members through
 * CommonMembers and then add their own; every body ends with the same TunelOrigem value. Keys go
 * out in the order of the calls, so moving a call changes the text that is sent.
 */
#include "tunnel/broker/message_bodies.h"

#include "contracts/json/json_text.h"
#include "tunnel/broker/latin1.h"

namespace quorvel::tunnel {

namespace {
constexpr const char* kTunelOrigem = "00";
// Room for the keys and the short members of a body, so that a message's body is made in one
// allocation (a byte of the message takes up to two characters).
constexpr std::size_t kMembersSize = 192;

// Writes into an object that the caller has opened and must close. The serial's key is a parameter
// because the two bodies name it differently. The thread id goes out as decimal text: 255 becomes
// "255", where the relay's log lines show 0000ff.
void CommonMembers(contracts::JsonTextWriter& w, int64_t id_thread, const char* serial_key,
                   const std::string& serial, int periferico, const Bytes& mensagem,
                   int32_t codigo_comando) {
  w.Key("IDThread");
  w.String(std::to_string(id_thread));
  w.Key(serial_key);
  w.String(BytesToText(serial));
  w.Key("NumeroSerieMobile");
  w.String("");
  w.Key("Periferico");
  w.Integer(periferico);
  w.Key("Mensagem");
  w.String(BytesToText(mensagem));
  w.Key("CodigoComando");
  w.Integer(codigo_comando);
}
}  // namespace

std::string CorpoProcessar(int64_t id_thread, const std::string& serial, int periferico,
                           const Bytes& mensagem, int32_t codigo_comando) {
  std::string out;
  // A starting size, not a limit: a 100-byte message with a 10-character serial reserves 192 + 10
  // + 200 = 402, and a longer body still makes the string grow.
  out.reserve(kMembersSize + serial.size() + 2 * mensagem.size());
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  CommonMembers(w, id_thread, "NumeroSerieAVL", serial, periferico, mensagem, codigo_comando);
  w.Key("TunelOrigem");
  w.String(kTunelOrigem);
  w.EndObject();
  return out;
}

std::string CorpoAcumular(int64_t id_thread, const std::string& serial, int periferico,
                          const Bytes& mensagem, int32_t codigo_comando,
                          const std::string& informacao) {
  std::string out;
  out.reserve(kMembersSize + serial.size() + 2 * (mensagem.size() + informacao.size()));
  contracts::JsonTextWriter w(out);
  w.BeginObject();
  CommonMembers(w, id_thread, "NumeroSerie", serial, periferico, mensagem, codigo_comando);
  w.Key("Informacao");
  w.String(BytesToText(informacao));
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
  w.String(BytesToText(pacotes));
  w.Key("TunelOrigem");
  w.String(kTunelOrigem);
  w.EndObject();
  return out;
}

}  // namespace quorvel::tunnel
