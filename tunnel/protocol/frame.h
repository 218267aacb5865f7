#pragma once
// Frames between a device and the tunnel: "t", Rem, Dest, Tam (2 bytes, big-endian), body.
// A device may also send the single byte "P" as a ping.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::tunnel {

using Bytes = std::string;  // raw bytes, one char per byte

inline constexpr char kFrameMarker = 't';
inline constexpr char kPingByte = 'P';
inline constexpr std::size_t kHeaderSize = 5;        // marker, Rem, Dest, Tam
inline constexpr std::size_t kReadPieceSize = 545;   // long bodies are read and relayed in pieces
inline constexpr std::size_t kWritePieceSize = 512;  // frames are written in pieces
inline constexpr std::size_t kMaxBodySize = 65535;
inline constexpr uint8_t kTunnelOrigin = 0x01;  // Rem of every frame the tunnel sends

enum TTipoMensagemTunel : int {
  tmVazia = 0,
  tmResposta = 1,
  tmLogAVL = 3,
  tmRespostaFalha = 4,
  tmRespostaDesconexao = 5,
  tmRespostaErro = 6,
  tmMensagem = 7,
  tmAcumular = 8,
  tmLogin = 10,
};

// One device message (or one piece of a long one).
struct TMensagemTunel {
  int Rem = 0;
  int Dest = 0;
  Bytes Texto;
  int64_t IDThread = 0;
  std::string NumeroSerie;
  TTipoMensagemTunel Tipo = tmVazia;
  int32_t CodigoComando = 0;
  std::string Informacao;

  // Stores the body and sets the kind (and, for a login, the serial).
  void Carregar(Bytes body);
};

TTipoMensagemTunel ClassifyBody(std::string_view body);

// "t", 0x01, dest, length big-endian, body. The body must not exceed kMaxBodySize.
Bytes BuildFrame(uint8_t dest, std::string_view body);

// Number of pieces of `size` bytes cut into pieces of `piece` bytes (0 for 0).
std::size_t PieceCount(std::size_t size, std::size_t piece);

// Upper-case hexadecimal, two digits per byte.
std::string HexUpper(std::string_view bytes);

// Traffic label of a device part code ("KBD", "MOB", ..., "AVL").
const char* PeripheralLabel(int code);

}  // namespace quorvel::tunnel
