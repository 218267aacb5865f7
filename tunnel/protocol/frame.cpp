/*
 * Sorts device bodies into kinds and lays out the frames sent back, with helpers for piece counts
 * and traffic lines. Carregar stores a body and then classifies the stored text, while BuildFrame
 * puts the header before a body. The functions share no state, so they need no call order.
 */
#include "tunnel/protocol/frame.h"

namespace quorvel::tunnel {

TTipoMensagemTunel ClassifyBody(std::string_view body) {
  if (body.empty()) return tmVazia;
  // A lone 0x5B has no kind byte and counts as a plain message, as does an unknown second byte.
  if (body.size() < 2 || body[0] != 0x5B) return tmMensagem;
  switch (static_cast<unsigned char>(body[1])) {
    case 0x5B:
      return tmResposta;
    case 0x04:
      return tmLogAVL;
    case 0x5A:
      return tmRespostaFalha;
    case 0x63:
      return tmRespostaDesconexao;
    case 0x5D:
      return tmRespostaErro;
    case 0x01:
      return tmLogin;
    default:
      return tmMensagem;
  }
}

void TMensagemTunel::Carregar(Bytes body) {
  Texto = std::move(body);
  Tipo = ClassifyBody(Texto);
  // A short login keeps what it has: a 5-byte body gives a 3-character serial. Other kinds leave
  // NumeroSerie as it was.
  if (Tipo == tmLogin) NumeroSerie = Texto.size() > 2 ? Texto.substr(2, 8) : std::string();
}

Bytes BuildFrame(uint8_t dest, std::string_view body) {
  Bytes frame;
  frame.reserve(kHeaderSize + body.size());
  frame.push_back(kFrameMarker);
  frame.push_back(static_cast<char>(kTunnelOrigin));
  frame.push_back(static_cast<char>(dest));
  // A 300-byte body is 0x012C, sent as 01 then 2C; above 65535 the higher bits would be lost.
  frame.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(body.size() & 0xFF));
  frame.append(body);
  return frame;
}

std::size_t PieceCount(std::size_t size, std::size_t piece) {
  // With pieces of 545, 1090 bytes make 2 and 1091 make 3. A piece of 0 would divide by zero.
  return size / piece + (size % piece != 0 ? 1 : 0);
}

std::string HexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

const char* PeripheralLabel(int code) {
  switch (code) {
    case 10:
      return "KBD";
    case 11:
      return "MOB";
    case 12:
      return "CAN";
    case 13:
      return "RFID";
    case 14:
      return "SER";
    case 15:
    case 20:
    case 25:
      return "SEA";
    case 28:
      return "APC";
    case 31:
      return "MFR";
    default:
      return "AVL";
  }
}

}  // namespace quorvel::tunnel
