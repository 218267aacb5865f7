#pragma once
// One device connection (`TAVLThread`): login, framing, silence rules, message handling,
// writes with their answers and disconnection. Every handler runs on the event loop that owns
// the socket, so the connection's state needs no lock of its own; other threads reach it only
// through the DeviceConnection operations, which post to that loop.
#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/clock_timer.h"
#include "tunnel/device_connection.h"
#include "tunnel/tunnel_context.h"

namespace quorvel::tunnel {

// What the connection did last (`EstadoConexao`): decides how "[[" and long bodies are read.
enum class ConnectionState : uint8_t {
  kNew = 0,
  kLoginAnswered = 1,       // the login answer went out
  kCommandWritten = 2,      // a command write started
  kReceivingDeviceLog = 5,  // a long body of the device log arrived
};

// The device's answer to the frame being written (`RespostaAVL`), numbered as the write results.
enum class DeviceAnswer : uint8_t {
  kAccepted = 0,      // "[["
  kFailed = 1,        // "[Z", "[]" or the server gave up
  kDisconnected = 4,  // "[c", or nothing written
  kAwaited = 5,
};

// The write result that carries the same number as the answer.
inline TResultadoEnvioTunel AsWriteResult(DeviceAnswer answer) {
  return static_cast<TResultadoEnvioTunel>(static_cast<int>(answer));
}

class TAVLThread final : public DeviceConnection, public std::enable_shared_from_this<TAVLThread> {
 public:
  // `timers` belongs to the event loop of the socket.
  TAVLThread(TunnelContext& context, asio::ip::tcp::socket socket, ClockTimerQueue& timers,
             uint64_t id);
  ~TAVLThread() override;

  // Runs the accept step and the login on the connection's loop.
  void Start();
  // Closes the socket without notices or lines (the program is ending with its loops stopped,
  // or the normal close itself failed).
  void CloseNow();

  uint64_t IDThread() const override { return id_; }
  bool Terminated() const override { return terminated_.load(); }
  bool Ended() const override { return ended_.load(); }
  bool EscritaLonga() const override { return escrita_longa_.load(); }
  bool EscritaOcupada() const override { return escrita_ocupada_.load(); }
  bool WeekNumberRollover() const override { return week_number_rollover_.load(); }
  int TimeOutComando() const override { return time_out_comando_.load(); }
  int32_t ComandoAtual() const override { return comando_atual_.load(); }

  void Desconectar(std::string motivo, bool avisar_servidores) override;
  void Escrever(Bytes mensagem, uint8_t destinatario, int32_t codigo_comando,
                WriteDone done) override;
  void EscreverRegiaoDispositivo(uint8_t destinatario, Bytes mensagem, int32_t codigo_comando,
                                 WriteDone done) override;
  void TimeOutServidor(int32_t codigo_comando) override;
  bool ApplyRealTimeRule(int tipo_comando, const std::string& requisitante) override;
  void LogAtual(LineLevel level, std::string_view text) override;

 private:
  struct PendingWrite {
    Bytes mensagem;
    uint8_t destinatario = 0;
    int32_t codigo = 0;
    WriteDone done;
    bool region = false;
  };
  struct ActiveWrite;

  using ReadHandler = void (TAVLThread::*)(bool ok, bool timed_out);

  // Reading. The socket is read in bulk into `in_` and each step takes its bytes from there:
  // `next` runs once `size` bytes are copied to `data`, or with ok false when they did not
  // arrive within `timeout` (timed_out) or the peer closed first.
  void ReadWithTimeout(char* data, std::size_t size, std::chrono::milliseconds timeout,
                       ReadHandler next);
  // Hands buffered bytes to the waiting step, step after step, reading the socket when the
  // buffer runs short; returns when no step waits or the bytes are not there yet.
  void PumpReads();
  void FinishRead(bool ok, bool timed_out);
  // One non-blocking read of what the socket holds, up to kReadBound bytes.
  void ReadAvailable();
  void WaitReadable();
  void EfetuarLogin();
  void OnLoginFirstByte(bool ok, bool timed_out);
  void OnLoginHeader(bool ok, bool timed_out);
  void ReadLoginChunk();
  void OnLoginBody(bool ok, bool timed_out);
  // What is left of the time a new connection has for its whole login frame.
  std::chrono::milliseconds LoginTimeLeft() const;
  void ProcessarLogin();
  void AfterOlderConnectionPause();
  void WaitOlderConnection();
  void FinishLogin();
  void SendLoginAnswer();
  void WaitFirstByte();
  // Reading goes on after the tunnel held it (see DeviceMessageSink::HoldReading).
  void ResumeReading();
  void OnFirstByte(bool ok, bool timed_out);
  void OnSilence();
  void OnPeerClosed();
  void OnHeader(bool ok, bool timed_out);
  void ReadPiece();
  void OnPiece(bool ok, bool timed_out);
  void AfterMessage();
  void Pause(std::chrono::milliseconds duration, void (TAVLThread::*next)());

  // Acting on messages. True when the message is to be relayed after the answer pause.
  bool ProcessarMensagem(TMensagemTunel& message);
  void RelayPending();
  bool EnviarServidor(const TMensagemTunel& message);
  void ReleaseWriter();
  void SignalWriter();

  // Writing.
  void EnviarMensagem(Bytes frame, bool login_answer);
  void StartSocketWrite();
  void DoEscrever(PendingWrite request);
  void TryStartWriter();
  void StartWrite(PendingWrite request);
  void StartRegionWrite();
  void SendRegionPiece();
  void OnRegionPieceWait();
  void ArmRegionPieceWait();
  void ArmWriterSlice();
  void OnWriterSlice();
  void FinishWrite(TResultadoEnvioTunel result);
  void LiberarEscrita();
  bool TimeOutRespostaExcedido() const;

  void DoEscreverRegiao(uint8_t destinatario, Bytes mensagem, int32_t codigo_comando,
                        WriteDone done);
  void DoTimeOutServidor(int32_t codigo_comando);

  // Runs one step of a handler; an exception closes this connection and no other.
  template <typename Step>
  void Guarded(Step&& step) noexcept;
  void OnStepError(std::string_view what) noexcept;

  // Ending.
  void DoDesconectar(const std::string& motivo, bool avisar_servidores, bool by_tunnel = true);
  void Terminate();
  void Finish();

  std::string Tag() const;  // "serial.%.6x"
  void Device(std::string_view text);
  void Main(LineLevel level, std::string_view text);
  // Whether a main or procedure line of `level` is written, asked before a line is built.
  bool LogsAt(LineLevel level) const { return context_.logs.Passes(level); }
  bool LogsDevice() const { return device_logs_open_ && context_.logs.WritesDeviceLines(); }

  TunnelContext& context_;
  asio::ip::tcp::socket socket_;
  ClockTimerQueue& timers_;
  ClockTimer timer_;
  const uint64_t id_;

  std::string serial_;  // IDAvl, set once at login
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> escrita_longa_{false};
  std::atomic<bool> escrita_ocupada_{true};
  std::atomic<bool> week_number_rollover_{false};
  std::atomic<int> time_out_comando_{0};
  std::atomic<int32_t> comando_atual_{0};

  // Read state.
  // Bytes read and not yet taken: in_[in_pos_, end). Only bytes the peer sent are kept, and the
  // socket is read only while a step waits for more than is here.
  Bytes in_;
  std::size_t in_pos_ = 0;
  char* read_to_ = nullptr;
  std::size_t want_ = 0;
  ReadHandler next_ = nullptr;  // the step waiting for bytes; null when none waits
  std::chrono::milliseconds read_timeout_{0};
  bool read_timer_armed_ = false;
  bool pumping_ = false;
  // Either the socket may hold unread bytes, or a wait for it to become readable is under way
  // (the loop's reactor reports new bytes only once; a wait started after a short read that
  // emptied the socket does not miss them).
  bool readable_ = true;
  bool wait_pending_ = false;
  bool peer_done_ = false;  // the peer closed or the socket failed: no more bytes come
  std::array<char, 5> header_{};
  // The login body is read in chunks and kept as it arrives: a peer that has not identified
  // itself gets no memory for bytes it has not sent.
  std::array<char, 64> login_chunk_{};
  std::size_t login_chunk_size_ = 0;
  platform::SteadyTime login_deadline_{};
  uint8_t rem_ = 0, dest_ = 0;
  uint16_t tam_ = 0;  // bytes of the body still to read
  uint16_t body_total_ = 0;
  uint16_t piece_index_ = 0;
  uint32_t read_seq_ = 0;
  bool logado_ = false;
  // The tunnel holds the reading: the device is not silent, it is not being read.
  bool reading_held_ = false;
  platform::SteadyTime held_since_{};
  std::atomic<bool> device_logs_open_{false};
  bool aguardando_resposta_ = false;
  bool desconectado_pelo_tunel_ = false;
  bool evento_em_espera_ = false;
  bool writing_ = false;
  ConnectionState estado_conexao_ = ConnectionState::kNew;
  DeviceAnswer resposta_avl_ = DeviceAnswer::kDisconnected;
  int time_out_ping_ = 0;
  int contador_time_out_ = 0;
  int contador_falhas_ = 0;
  platform::SteadyTime data_hora_escrita_{};
  Bytes body_;
  Bytes mensagem_login_;
  std::string hora_log_dispositivo_;
  std::unique_ptr<TMensagemTunel> message_;
  std::shared_ptr<DeviceConnection> older_;
  platform::SteadyTime older_deadline_{};

  // Write state.
  std::list<PendingWrite> writers_;
  std::unique_ptr<ActiveWrite> active_;
  std::vector<Bytes> outbox_;

  std::mutex trava_tempo_real_;
  std::vector<std::string> lista_tempo_real_;
};

}  // namespace quorvel::tunnel
