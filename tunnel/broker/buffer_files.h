#pragma once
// Buffer files of device messages that could not reach the broker: one file per origin code and
// day, "<folder>/PPPP_yyyy-mm-dd.buf", one line per message; a replay sends the lines again in
// order and moves them to the ".proc" file of the same name.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "tunnel/protocol/frame.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

// One queued message for the servers (also what a buffer line holds).
struct TEnviaServidores {
  int64_t IDThread = 0;
  std::string NumeroSerie;
  int Periferico = 0;
  Bytes Mensagem;
  int32_t CodigoComando = 0;
  std::string Informacao;
  TTipoMensagemTunel Tipo = tmVazia;
};

// Kind written in a buffer line.
inline constexpr int kBufferProcessar = 0x01;
inline constexpr int kBufferPacotesEnviados = 0x02;
inline constexpr int kBufferAcumular = 0x03;

struct LinhaBuffer {
  int Tipo = kBufferProcessar;
  int64_t IDThread = 0;
  std::string NumeroSerie;
  int Periferico = 0;
  int32_t CodigoComando = 0;
  std::string Informacao;  // decoded
  Bytes Mensagem;          // decoded
};

// "yyyy-mm-dd hh:nn:ss KK IIIIII SSSSSSSS PPPP CCCC <hex Informacao> <hex Mensagem>".
std::string FormatarLinhaBuffer(const std::string& data_hora, const LinhaBuffer& linha);
// Reads a line by its separators (the serial is what lies between the fourth blank and the
// fourth blank from the end), so long connection numbers and serials of any length read back
// whole. Nothing for a line that does not parse.
std::optional<LinhaBuffer> LerLinhaBuffer(std::string_view texto);

// Whether the first two bytes of the message, as four hexadecimal digits, are listed in the
// setting (e.g. "5B61; 5B5C; 5B40").
bool Bufferavel(std::string_view mensagem, std::string_view string_comandos_buffer);

class BufferFiles {
 public:
  enum class Envio { Enviado, Falhou, SemTopico };
  // Sends one replayed line; Falhou stops the replay, SemTopico moves the line to ".proc".
  using Enviar = std::function<Envio(const LinhaBuffer& linha, const std::string& informacao)>;

  BufferFiles(std::filesystem::path pasta, platform::Clock& clock, TunnelLogs& logs,
              int dias_processados = 60);

  const std::filesystem::path& Pasta() const { return pasta_; }

  // Appends the message's line to the day's file of its origin code. Throws on a file error.
  void GravarBuffer(const TEnviaServidores& item);

  // Replays every ".buf" file once, pausing `pausa` after each line sent; a replay asked for
  // while one runs is run once more right after it instead of beside it. `parar` ends the replay
  // between lines (the rest stays in the ".buf" file). Answers the number of lines sent.
  std::size_t Reproduzir(const Enviar& enviar, std::function<platform::Milliseconds()> pausa,
                         const std::function<bool()>& parar = [] { return false; });

  // Lines a replay interrupted by the end of the process left in ".tbuf" files go back to the
  // front of their ".buf" files.
  void RecuperarInterrompidos();
  // Deletes ".proc" files older than the retention.
  void LimparProcessados();

  // Where a replayed line is also shown: the traffic panel's screen log, under the device name
  // "BUFFER". Any thread.
  using Tela = std::function<void(const std::string& dispositivo, const std::string& texto)>;
  void SetTela(Tela tela);

 private:
  std::size_t ReproduzirUmaVez(const Enviar& enviar, const std::function<platform::Milliseconds()>& pausa,
                               const std::function<bool()>& parar);
  // Puts `linhas` before the current content of `buf`. Buffer lock held.
  void DevolverAoInicio(const std::filesystem::path& buf, const std::vector<std::string>& linhas);

  std::filesystem::path pasta_;
  platform::Clock& clock_;
  TunnelLogs& logs_;
  int dias_processados_;
  std::mutex trava_buffer_;  // "Tunel.TravaBuffer"
  std::mutex replay_;        // one replay at a time
  std::atomic<bool> pedido_{false};
  std::mutex tela_mutex_;
  Tela tela_;
};

}  // namespace quorvel::tunnel
