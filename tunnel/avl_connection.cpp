/*
 * Runs one device connection as a chain of steps on the socket's executor: log in, read frames,
 * relay them to the sink, and write one queued command at a time while its answer is awaited. A
 * step ends by registering a read or a pause that names the next step. Calls such as Escrever and
 * Desconectar post themselves to the same executor, while the real-time list has its own mutex.
 * Guarded turns an exception in a step into a disconnect, and pending handlers keep the object
 * alive through shared_from_this.
 */
#include "tunnel/avl_connection.h"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "platform/clock/date_time.h"
#include "tunnel/protocol/login.h"
#include "tunnel/silence_rule.h"

namespace quorvel::tunnel {

namespace {

// Bytes written as upper-case hexadecimal, two digits each, straight into a formatted line.
struct Hex {
  // A view and not a copy, so the bytes must outlive the formatting call.
  std::string_view bytes;
};

}  // namespace
}  // namespace quorvel::tunnel

template <>
struct fmt::formatter<quorvel::tunnel::Hex> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const quorvel::tunnel::Hex& hex, Context& ctx) const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    auto out = ctx.out();
    // Reading the bytes as unsigned keeps both indexes within 0..15, also from 0x80 up: 0xC3 gives
    // digits 12 and 3, written C3.
    for (unsigned char b : hex.bytes) {
      *out++ = kDigits[b >> 4];
      *out++ = kDigits[b & 0x0F];
    }
    return out;
  }
};

namespace quorvel::tunnel {
namespace {

// A line of the message path, formatted into a buffer of the event loop's thread: valid until
// the next call on that thread.
template <typename... Args>
std::string_view Formatted(fmt::format_string<Args...> format, Args&&... args) {
  // One buffer per thread is reused, so most lines need no allocation. Once it has grown past 64
  // KiB the next call replaces it, so one huge line does not keep its memory for good.
  thread_local fmt::memory_buffer buffer;
  if (buffer.capacity() > 64 * 1024) buffer = fmt::memory_buffer();
  buffer.clear();
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  return {buffer.data(), buffer.size()};
}

// The most one read of a connection takes from its socket.
constexpr std::size_t kReadBound = 4096;
// A read buffer left empty keeps up to this much of its memory.
constexpr std::size_t kKeptReadCapacity = 512;
constexpr std::size_t kLongWritePieces = 6;
// A frame above this size, header included, has its answer time-out replaced by
// kLongCommandMinutes for that one write: 5001 bytes get 8 minutes, 5000 keep the configured time.
constexpr std::size_t kLongCommandFrame = 5000;
constexpr int kLongCommandMinutes = 8;
// The count must exceed this, so the tenth counted failure ends the connection.
constexpr int kMaxFailures = 9;
// Held in comando_atual_ while the login answer is unanswered. It is negative because
// ProcessarMensagem takes a failure answer under a negative code as a refused login.
constexpr int32_t kLoginCommand = -33;
constexpr std::size_t kRegionPiece = 200;
constexpr std::size_t kRegionDataStart = 7;  // the data begins at the message's 8th byte
constexpr std::size_t kMaxRegionData = 65535 + kRegionPiece;  // the last offset must fit 2 bytes
constexpr int kMaxRegionPieceMinutes = 10;
constexpr int kNoticeCodes[] = {0, 12, 13, 31, 28};

// Local time as six digits: 07:05:09 gives 070509.
std::string Hhnnss(platform::SystemTime now) {
  const auto p = platform::LocalParts(now);
  return fmt::format("{:02}{:02}{:02}", p.hour, p.minute, p.second);
}
}  // namespace

// The one write that holds the writer's slot, from StartWrite to FinishWrite. Its timer is the
// wait for the device's answer: it runs out by itself, or SignalWriter cancels it to wake the
// writer early.
struct TAVLThread::ActiveWrite {
  explicit ActiveWrite(ClockTimerQueue& timers) : timer(timers) {}
  PendingWrite request;
  // The answer time-out from before this write, put back by FinishWrite because a long command
  // replaces it.
  int saved_time_out = 0;
  // Tells a wake-up by SignalWriter from a timer that ran out, since both run the same handler.
  bool signalled = false;
  std::size_t offset = 0;  // region write: offset of the piece being answered
  std::size_t piece_size = 0;
  TResultadoEnvioTunel result = rtNone;
  ClockTimer timer;
};

// Only stores its arguments. Start must wait until a shared_ptr owns the object, because it calls
// shared_from_this.
TAVLThread::TAVLThread(TunnelContext& context, asio::ip::tcp::socket socket,
                       ClockTimerQueue& timers, uint64_t id)
    : context_(context), socket_(std::move(socket)), timers_(timers), timer_(timers), id_(id) {}

TAVLThread::~TAVLThread() = default;

// The id is padded to six hexadecimal digits: id 255 gives ".0000ff" while the serial is still
// empty.
std::string TAVLThread::Tag() const { return fmt::format("{}.{:06x}", serial_, id_); }

void TAVLThread::Main(LineLevel level, std::string_view text) { context_.logs.Main(level, text); }

// Lines are dropped until FinishLogin has opened the device's logs; LogAtual sends its lines to
// the main log in that time.
void TAVLThread::Device(std::string_view text) {
  if (device_logs_open_) context_.logs.Device(serial_, text);
}

void TAVLThread::LogAtual(LineLevel level, std::string_view text) {
  if (device_logs_open_)
    context_.logs.Procedure(serial_, level, text);
  else
    context_.logs.Main(level, text);
}

// Runs a step so that no exception reaches the event loop. OnStepError tries the full disconnect
// first and falls back to CloseNow when that throws as well.
template <typename Step>
void TAVLThread::Guarded(Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    OnStepError(e.what());
  } catch (...) {
    OnStepError("(exceção desconhecida)");
  }
}

void TAVLThread::OnStepError(std::string_view what) noexcept {
  try {
    Main(LineLevel::Error,
         fmt::format("ERRO CRÍTICO! Erro em ([{}] TCPServerTunelExecute) = {}", Tag(), what));
    DoDesconectar("Desconectado por exceção na thread", true);
  } catch (...) {
    CloseNow();
  }
}

// ---------------------------------------------------------------------------------------------
// Accepting and logging in

void TAVLThread::Start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    self->socket_.set_option(asio::socket_base::send_buffer_size(1024), ignored);
    // Reads are made when the loop has said the socket is readable, and must never block it.
    asio::error_code ec;
    self->socket_.non_blocking(true, ec);
    // A blocking read would stall every connection on the loop, so the peer is taken as gone and
    // the first login read reports a closed connection.
    if (ec) self->peer_done_ = true;
    self->Guarded([&] { self->EfetuarLogin(); });
  });
}

// Registers the one outstanding read. `next` gets (true, false) once all `size` bytes are copied
// to `data`, (false, false) when the peer closed first, and (false, true) on a time-out. `data`
// must stay in place until then. The new sequence number disarms timer handlers of earlier reads.
void TAVLThread::ReadWithTimeout(char* data, std::size_t size, std::chrono::milliseconds timeout,
                                 ReadHandler next) {
  ++read_seq_;
  read_to_ = data;
  want_ = size;
  next_ = next;
  read_timeout_ = timeout;
  PumpReads();
}

// Serves the registered read and those that its steps register in turn, in a loop and not by
// recursion, so a buffer full of small frames does not deepen the stack. Buffered bytes are used
// before the closed state is looked at, so frames that came before the close are still handled.
// With nothing to read it leaves, and the socket's wait or the timer carries on.
void TAVLThread::PumpReads() {
  if (pumping_) return;  // a step run from the loop below asked for its bytes: the loop serves it
  pumping_ = true;
  // Clears the flag on every way out, also by an exception; left set, it would keep any later read
  // from being served.
  struct Done {
    bool& pumping;
    ~Done() { pumping = false; }
  } done{pumping_};
  while (next_ && !terminated_) {
    if (in_.size() - in_pos_ >= want_) {
      FinishRead(true, false);
    } else if (peer_done_) {
      FinishRead(false, false);
    } else if (readable_) {
      ReadAvailable();
    } else {
      // The step's time-out runs from the moment it had to wait, across partial reads.
      if (!read_timer_armed_) {
        read_timer_armed_ = true;
        timer_.ExpiresAfter(read_timeout_);
        timer_.AsyncWait([self = shared_from_this(), seq = read_seq_](const asio::error_code& ec) {
          // A handler may already be queued when its read completes. Without the sequence check it
          // would time out the read registered after it.
          if (ec || seq != self->read_seq_ || !self->next_ || self->terminated_) return;
          self->read_timer_armed_ = false;
          self->Guarded([&] {
            self->FinishRead(false, true);
            self->PumpReads();
          });
        });
      }
      break;
    }
  }
}

void TAVLThread::FinishRead(bool ok, bool timed_out) {
  // Taken out before the step runs, because the step usually registers the next read in the same
  // member.
  const ReadHandler next = next_;
  next_ = nullptr;
  if (read_timer_armed_) {
    read_timer_armed_ = false;
    timer_.Discard();  // its handler would do nothing
  }
  if (ok) {
    // Bytes leave the buffer only when the whole read is there; after a time-out or a close, a
    // partial read stays in in_.
    std::copy_n(in_.data() + in_pos_, want_, read_to_);
    in_pos_ += want_;
    if (in_pos_ == in_.size()) {
      in_pos_ = 0;
      // Clearing alone would keep the capacity, so a connection that once took a burst would hold
      // that memory while idle. Swapping with an empty buffer gives it back.
      if (in_.capacity() > kKeptReadCapacity)
        Bytes().swap(in_);
      else
        in_.clear();
    }
  }
  Guarded([&] { (this->*next)(ok, timed_out); });
}

void TAVLThread::ReadAvailable() {
  // Shared by the connections of this thread: the bytes are copied into in_ before another
  // connection can run, so none needs a 4096-byte buffer of its own.
  thread_local std::array<char, kReadBound> scratch;
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    readable_ = false;
    return WaitReadable();
  }
  if (ec) {
    peer_done_ = true;  // end of stream or a failed socket: what is buffered is still taken
    return;
  }
  // The used front is cut off only when new bytes arrive, so many small reads from a full buffer
  // do not move the remainder each time.
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  in_.append(scratch.data(), n);
  // A full scratch buffer may mean that more is waiting, so readable_ then stays set and the next
  // pass that lacks bytes reads again without a wait.
  if (n < scratch.size()) {
    readable_ = false;  // the socket gave all it had
    WaitReadable();
  }
}

void TAVLThread::WaitReadable() {
  // Keeps to one wait at a time. It may fire when no read is registered, as in a pause; it then
  // only notes that the socket is readable, and the bytes stay there until a step asks for them.
  if (wait_pending_) return;
  wait_pending_ = true;
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const asio::error_code&) {
                       self->wait_pending_ = false;
                       if (self->terminated_) return;
                       self->readable_ = true;  // a failed socket shows itself on the read
                       self->Guarded([&] { self->PumpReads(); });
                     });
}

void TAVLThread::EfetuarLogin() {
  if (terminated_) return;
  // These two time-outs are copied once per connection, so a later settings change does not reach
  // them. The read time-out in seconds is looked up again at each use.
  const auto settings = context_.Settings();
  time_out_ping_ = settings->DeltaTimeOutPing;
  time_out_comando_ = settings->TimeOutResposta;
  ReadWithTimeout(header_.data(), 1, context_.timing.second * settings->TimeOutLeituraSegundos,
                  &TAVLThread::OnLoginFirstByte);
}

void TAVLThread::OnLoginFirstByte(bool ok, bool timed_out) {
  if (!ok) {
    if (timed_out) {
      Main(LineLevel::Error, fmt::format("AVL [{}] - EfetuarLogin: nenhum dado recebido", Tag()));
      DoDesconectar("Erro Em EfetuarLogin", true);
    } else {
      OnPeerClosed();
    }
    return;
  }
  if (header_[0] != kFrameMarker) {
    DoDesconectar("Login cabecalho invalido", true);
    return;
  }
  // From its first byte the login frame has one read time-out for all of it, so a peer that
  // trickles it cannot hold the connection longer.
  login_deadline_ = context_.clock.SteadyNow() +
                    context_.timing.second * context_.Settings()->TimeOutLeituraSegundos;
  ReadWithTimeout(header_.data() + 1, 4, LoginTimeLeft(), &TAVLThread::OnLoginHeader);
}

// Never negative: past the deadline it gives 0 ms. A read can then still take bytes that are
// already there, but times out as soon as it has to wait.
std::chrono::milliseconds TAVLThread::LoginTimeLeft() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      login_deadline_ - context_.clock.SteadyNow());
  return std::max(left, std::chrono::milliseconds(0));
}

void TAVLThread::OnLoginHeader(bool ok, bool timed_out) {
  if (!ok) {
    if (!timed_out) return OnPeerClosed();
    DoDesconectar("Erro Em EfetuarLogin", true);
    return;
  }
  rem_ = static_cast<uint8_t>(header_[1]);
  dest_ = static_cast<uint8_t>(header_[2]);
  // The length is sent high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
  tam_ = static_cast<uint16_t>(static_cast<uint8_t>(header_[3]) * 256 +
                               static_cast<uint8_t>(header_[4]));
  if (tam_ == 0) {
    DoDesconectar("Login sem dados de login", true);
    return;
  }
  // Checked before any of the body is read, so the limit also bounds the memory that a login can
  // take.
  if (tam_ > kMaxLoginBodySize) {
    Main(LineLevel::Error, fmt::format("AVL [.{:06x}] - Login recusado: Tam {} acima de {}", id_,
                                       tam_, kMaxLoginBodySize));
    DoDesconectar("ReceberEnviarLogin", true);
    return;
  }
  body_.clear();
  ReadLoginChunk();
}

// Reads the next part of the body, at most one chunk long. body_ thus grows with the bytes
// received and not by the announced length, and all chunks share the one login deadline.
void TAVLThread::ReadLoginChunk() {
  login_chunk_size_ = std::min<std::size_t>(login_chunk_.size(), tam_ - body_.size());
  ReadWithTimeout(login_chunk_.data(), login_chunk_size_, LoginTimeLeft(),
                  &TAVLThread::OnLoginBody);
}

void TAVLThread::OnLoginBody(bool ok, bool timed_out) {
  if (!ok) {
    if (!timed_out) return OnPeerClosed();
    Main(LineLevel::Error, fmt::format("AVL [.{:06x}] - Login incompleto (Tam {})", id_, tam_));
    DoDesconectar("ReceberEnviarLogin", true);
    return;
  }
  body_.append(login_chunk_.data(), login_chunk_size_);
  if (body_.size() < tam_) return ReadLoginChunk();
  ProcessarLogin();
}

// Checks the login, enters the serial in the registry and asks an older connection of the same
// device to end. The device gets its answer only later, in SendLoginAnswer, after the pauses in
// between.
void TAVLThread::ProcessarLogin() {
  const auto login = ParseLoginBody(body_);
  Main(LineLevel::Debug, std::string(51, '#'));
  if (LogsAt(LineLevel::Debug))
    Main(LineLevel::Debug,
         fmt::format("AVL [{}] - ProcessarLogin [{:x}]", Tag(), reinterpret_cast<uintptr_t>(this)));
  // Only a device that sent a login gets the answer with the password, and only a serial that
  // can name its log folders is taken.
  if (!login) {
    Main(LineLevel::Error,
         fmt::format("AVL [{}] - Mensagem enviada pelo Equipamento não identificado: {}", Tag(),
                     HexUpper(body_.substr(0, 16))));
    DoDesconectar("Equipamento não identificado", true);
    return;
  }
  if (!IsValidSerial(login->serial)) {
    Main(LineLevel::Error,
         fmt::format("AVL [.{:06x}] - Número de série recusado: {}", id_, HexUpper(login->serial)));
    DoDesconectar("Equipamento não identificado", true);
    return;
  }
  // Adds the minutes that the device announces to the configured margin: a margin of 2 and a login
  // with 5 make 7 minutes of allowed silence.
  time_out_ping_ += login->ping_minutes;
  week_number_rollover_ = login->week_number_rollover;
  serial_ = login->serial;
  context_.registry.SetSerial(id_, serial_);
  // Kept because the servers hear of the login only after the device has accepted the answer;
  // ProcessarMensagem then relays these bytes as tmLogin.
  mensagem_login_ = std::move(body_);
  body_ = Bytes();

  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug, fmt::format("AVL [{}] - Nova Conexão", Tag()));
  older_ = context_.registry.DesconectarDuplo(serial_, id_);
  Pause(context_.timing.pause, &TAVLThread::AfterOlderConnectionPause);
}

void TAVLThread::AfterOlderConnectionPause() {
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug,
             fmt::format("AVL [{}] TimeOut Ping [{}] TimeOut Comando [{}] WeekNumberRollover[{}]",
                         Tag(), time_out_ping_, time_out_comando_.load(),
                         week_number_rollover_ ? "True" : "False"));
  if (!older_) return FinishLogin();
  older_deadline_ = context_.clock.SteadyNow() + context_.timing.older_connection_wait;
  WaitOlderConnection();
}

// Looks once per pause whether the older connection has ended. The deadline bounds the wait, so
// one that does not end can only delay this login, not block it.
void TAVLThread::WaitOlderConnection() {
  if (terminated_) return;
  if (older_->Ended() || context_.clock.SteadyNow() >= older_deadline_) {
    older_.reset();
    return FinishLogin();
  }
  Pause(context_.timing.pause, &TAVLThread::WaitOlderConnection);
}

void TAVLThread::FinishLogin() {
  context_.logs.OpenDevice(serial_);
  // From here Device and LogAtual write to the device's own logs, which is why the login frame
  // received earlier is logged only now.
  device_logs_open_ = true;
  Device(fmt::format("IN ({:06x} {:02x} {:02x} {:04x}) 1/1 ({})", id_, rem_, dest_,
                     mensagem_login_.size(), HexUpper(mensagem_login_)));
  Device(fmt::format(
      "AVL [{}] Logado com sucesso - TimeOut Ping [{}] TimeOut Comando [{}] WeekNumberRollover[{}]",
      Tag(), time_out_ping_, time_out_comando_.load(), week_number_rollover_ ? "True" : "False"));
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug,
             fmt::format("[{:06x}] Logado com sucesso - TimeOut Ping [{}] TimeOut Comando [{}]",
                         id_, time_out_ping_, time_out_comando_.load()));
  asio::error_code ec;
  // Fails when the socket is already gone; the address is then logged as empty and the next steps
  // find the closed connection.
  const auto endpoint = socket_.remote_endpoint(ec);
  Device("IP = " + (ec ? std::string() : endpoint.address().to_string()));
  Pause(context_.timing.pause, &TAVLThread::SendLoginAnswer);
}

void TAVLThread::SendLoginAnswer() {
  const auto settings = context_.Settings();
  const SummerWindow window{settings->InicioHorarioVerao, settings->FimHorarioVerao};
  const auto clock = DeviceClockBytes(platform::TDateTime::FromLocal(context_.clock.Now()), window,
                                      week_number_rollover_);
  Device(fmt::format("AVL [{}] envia senha de login para dispositivo", Tag()));
  comando_atual_ = kLoginCommand;
  EnviarMensagem(BuildLoginAnswer(rem_, settings->SenhaLoginDispositivo, clock), true);
  // Makes ProcessarMensagem read the next tmResposta as the acceptance of the login and not as the
  // answer to a command.
  estado_conexao_ = ConnectionState::kLoginAnswered;
  aguardando_resposta_ = true;
  logado_ = true;
  contador_time_out_ = 0;
  WaitFirstByte();
}

// ---------------------------------------------------------------------------------------------
// Reading frames

void TAVLThread::WaitFirstByte() {
  if (terminated_) return;
  // While the sink holds reading, no read is registered and the device's bytes stay in the socket.
  // The callback has only a weak pointer, so it does not keep an ended connection alive, and it
  // posts so that reading resumes on this connection's executor.
  const bool held =
      context_.sink.MayHoldReading() && context_.sink.HoldReading([weak = weak_from_this()] {
        if (auto self = weak.lock())
          asio::post(self->socket_.get_executor(),
                     [self] { self->Guarded([&] { self->ResumeReading(); }); });
      });
  if (held) {
    reading_held_ = true;
    held_since_ = context_.clock.SteadyNow();
    return;
  }
  ReadWithTimeout(header_.data(), 1, context_.timing.minute * time_out_ping_,
                  &TAVLThread::OnFirstByte);
}

void TAVLThread::ResumeReading() {
  // Makes a repeated callback harmless: a second one would register another first-byte read over
  // the pending one.
  if (!reading_held_) return;
  reading_held_ = false;
  // The time the tunnel held the reading does not count against the device's answer.
  if (active_) data_hora_escrita_ += context_.clock.SteadyNow() - held_since_;
  WaitFirstByte();
}

void TAVLThread::OnFirstByte(bool ok, bool timed_out) {
  if (!ok) return timed_out ? OnSilence() : OnPeerClosed();
  // Any byte ends the silence, a ping as well as the start of a frame.
  contador_time_out_ = 0;
  if (LogsAt(LineLevel::Debug))
    Main(LineLevel::Debug, Formatted("AVL [{}.{:06x}] - Zerar TimeOut ping [{} {}]", serial_, id_,
                                     time_out_ping_, contador_time_out_));
  // A ping is this single byte with no frame around it, so the next byte is a first byte again.
  if (header_[0] == kPingByte) {
    Device(fmt::format("({:06x} ) PING", id_));
    if (LogsAt(LineLevel::Debug)) LogAtual(LineLevel::Debug, fmt::format("AVL [{}] - PING", Tag()));
    return WaitFirstByte();
  }
  if (header_[0] != kFrameMarker) {
    Device(fmt::format(
        "Equipamento [{}] desconectado por erro de resposta na Thread(Cabecalho invalido) {:06x}",
        serial_, id_));
    return DoDesconectar("ReceberComando cabecalho invalido", true);
  }
  // Inside a frame the read time-out in seconds applies in place of the ping time-out in minutes.
  ReadWithTimeout(header_.data() + 1, 4,
                  context_.timing.second * context_.Settings()->TimeOutLeituraSegundos,
                  &TAVLThread::OnHeader);
}

// Runs each time the ping time-out passes without a byte. KeepWaiting registers a new wait but
// leaves the counter alone, so silences in a row add up until a byte arrives.
void TAVLThread::OnSilence() {
  ++contador_time_out_;
  switch (DecideOnSilence(contador_time_out_, context_.fechando, aguardando_resposta_,
                          time_out_comando_)) {
    case SilenceAction::DisconnectPing:
      Device(fmt::format("AVL [{}] desconectado por TimeOut", Tag()));
      Main(LineLevel::Error, fmt::format("AVL [{}] desconectado por TimeOut ping [{} {}]", Tag(),
                                         time_out_ping_, contador_time_out_));
      return DoDesconectar(
          fmt::format("Desconectado por TimeOut ping [{} {}]", time_out_ping_, contador_time_out_),
          true);
    case SilenceAction::DisconnectCommandAnswer: {
      const auto line =
          fmt::format("AVL [{}] desconectado por TimeOut de resposta de comando", Tag());
      Device(line);
      Main(LineLevel::Error, line);
      return DoDesconectar("Desconectado por TimeOut de resposta de comando", true);
    }
    case SilenceAction::KeepWaiting:
      return WaitFirstByte();
  }
}

void TAVLThread::OnPeerClosed() {
  if (terminated_) return;
  // Without a serial no login was taken, so the connection ends with no notice to the servers and
  // no error line.
  if (serial_.empty()) return DoDesconectar("", false, false);
  Device(fmt::format("Equipamento [{}] enviou mensagem zerada ou queda de conexão", Tag()));
  Main(LineLevel::Error,
       fmt::format("AVL [{}] - Equipamento enviou mensagem zerada ou queda de conexão", Tag()));
  // The socket is gone either way; the servers still learn that the device left.
  DoDesconectar(context_.Settings()->DesconectAoReceberMsgmZerada
                    ? "Desconectada por Receber Mensagem Zerada"
                    : "",
                true, false);
}

void TAVLThread::OnHeader(bool ok, bool timed_out) {
  if (!ok) return timed_out ? DoDesconectar("Erro Em ReceberParametros", true) : OnPeerClosed();
  rem_ = static_cast<uint8_t>(header_[1]);
  dest_ = static_cast<uint8_t>(header_[2]);
  tam_ = static_cast<uint16_t>(static_cast<uint8_t>(header_[3]) * 256 +
                               static_cast<uint8_t>(header_[4]));
  if (tam_ == 0) {
    Device(fmt::format("IN({:06x} 00 00 0000) 0/0 ()", id_));
    return WaitFirstByte();
  }
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug,
             Formatted("AVL [{}.{:06x}] - Mensagem recebida (Dest {}, Rem {}, Tam {:04x})", serial_,
                       id_, dest_, rem_, tam_));
  // Keeps the length of the whole frame for the piece count, while tam_ counts down to what is
  // still to be read.
  body_total_ = tam_;
  piece_index_ = 0;
  // One object serves all pieces of the frame, so what Carregar set from the first piece carries
  // over to the later ones unless OnPiece changes it.
  message_ = std::make_unique<TMensagemTunel>();
  message_->Rem = rem_;
  message_->Dest = dest_;
  ReadPiece();
}

void TAVLThread::ReadPiece() {
  // Sized beforehand because the read copies straight into it; body_ must not be touched until
  // OnPiece runs. Each piece has a read time-out of its own.
  body_.assign(std::min<std::size_t>(tam_, kReadPieceSize), '\0');
  ReadWithTimeout(body_.data(), body_.size(),
                  context_.timing.second * context_.Settings()->TimeOutLeituraSegundos,
                  &TAVLThread::OnPiece);
}

void TAVLThread::OnPiece(bool ok, bool timed_out) {
  if (!ok) return timed_out ? DoDesconectar("Erro em ReceberResposta", true) : OnPeerClosed();
  const auto pieces = static_cast<int>(PieceCount(body_total_, kReadPieceSize));
  const int i = ++piece_index_;
  TMensagemTunel& message = *message_;
  // Only the first piece goes through Carregar; later ones are continuations and become the text
  // as they are.
  if (i == 1) {
    message.Carregar(std::move(body_));
  } else {
    message.Texto = std::move(body_);
  }
  body_ = Bytes();
  // Each piece restarts the time allowed for an answer, so a long answer does not run out of time
  // while it is still arriving.
  data_hora_escrita_ = context_.clock.SteadyNow();
  message.NumeroSerie = serial_;
  // Later pieces of a split frame cannot tell their own type. The state remembers that a device
  // log began, so they stay tmLogAVL, and other split frames become tmAcumular from the first
  // piece on. The state outlasts the frame, until the next command is written.
  if (pieces > 1) {
    if (message.Tipo == tmLogAVL)
      estado_conexao_ = ConnectionState::kReceivingDeviceLog;
    else
      message.Tipo =
          estado_conexao_ == ConnectionState::kReceivingDeviceLog ? tmLogAVL : tmAcumular;
  }
  tam_ = static_cast<uint16_t>(tam_ - message.Texto.size());
  if (LogsDevice())
    Device(Formatted("IN ({:06x} {:02x} {:02x} {:04x}) {}/{} ({})", id_, rem_, dest_,
                     message.Texto.size(), i, pieces, Hex{message.Texto}));
  if (pieces > 1) message.Informacao = fmt::format("{} de {}", i, pieces);
  // True means that the message still has to be relayed. No read is registered during the pause,
  // so the next piece or frame cannot overtake this one.
  if (ProcessarMensagem(message))
    Pause(context_.timing.relay_pause, &TAVLThread::RelayPending);
  else
    AfterMessage();
}

void TAVLThread::RelayPending() {
  // A refused relay has already ended the connection, so the reading chain stops here.
  if (message_ && EnviarServidor(*message_)) AfterMessage();
}

void TAVLThread::AfterMessage() {
  if (terminated_) return;
  if (tam_ > 0) return ReadPiece();
  if (body_total_ > kReadPieceSize && LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug, fmt::format("AVL [{}] - Liberando Estrutura Mensagem", Tag()));
  message_.reset();
  WaitFirstByte();
}

// Uses the same timer as the reads, so a step may end with a pause or a read but not both. `next`
// is not run when the connection ends in the meantime.
void TAVLThread::Pause(std::chrono::milliseconds duration, void (TAVLThread::*next)()) {
  ++read_seq_;  // a pause is no read: a stale read time-out must not cancel anything
  timer_.ExpiresAfter(duration);
  timer_.AsyncWait([self = shared_from_this(), next](const asio::error_code& ec) {
    if (ec || self->terminated_) return;
    self->Guarded([&] { (self.get()->*next)(); });
  });
}

// ---------------------------------------------------------------------------------------------
// Acting on a message

bool TAVLThread::ProcessarMensagem(TMensagemTunel& message) {
  // Returns true when the caller still has to relay the message, and false when it was relayed
  // here, is not for the servers or ended the connection. Answers set resposta_avl_ before they
  // wake the writer, because the writer takes its result from there.
  switch (message.Tipo) {
    case tmResposta:
      if (estado_conexao_ == ConnectionState::kLoginAnswered) {
        aguardando_resposta_ = false;
        // Carregar loads the saved login over this answer, so the sender and destination of the
        // frame just received are kept aside and put back.
        const int rem = message.Rem, dest = message.Dest;
        message.Carregar(mensagem_login_);
        message.Tipo = tmLogin;
        message.Rem = rem;
        message.Dest = dest;
        message.CodigoComando = 0;
        message.NumeroSerie = serial_;
        if (!EnviarServidor(message)) return false;
        comando_atual_ = 0;
        if (LogsAt(LineLevel::Debug))
          LogAtual(LineLevel::Debug,
                   fmt::format("AVL [{}] - Logado com sucesso senha aceita", Tag()));
        // A writer that waited for the acceptance starts right here.
        if (escrita_ocupada_ && !active_) LiberarEscrita();
        return false;
      }
      // An answer after a device log closes that log: the time stamp is cleared so that the next
      // log takes a new one, and nothing is relayed.
      if (estado_conexao_ == ConnectionState::kReceivingDeviceLog) {
        resposta_avl_ = DeviceAnswer::kAccepted;
        aguardando_resposta_ = false;
        hora_log_dispositivo_.clear();
        ReleaseWriter();
        if (LogsAt(LineLevel::Debug))
          LogAtual(LineLevel::Debug, fmt::format("AVL [{}] - Log gravado com sucesso", Tag()));
        return false;
      }
      // Copied before the code is cleared below, so the servers learn which command this answers.
      message.CodigoComando = comando_atual_;
      if (LogsAt(LineLevel::Debug))
        LogAtual(LineLevel::Debug,
                 fmt::format("[{:06x}] Liberando variável com código de comando: {}", id_,
                             comando_atual_.load()));
      comando_atual_ = 0;
      resposta_avl_ = DeviceAnswer::kAccepted;
      aguardando_resposta_ = false;
      ReleaseWriter();
      return true;
    case tmLogAVL:
      // The time of the first piece stamps the whole log; later pieces find it set and pass the
      // same value.
      if (hora_log_dispositivo_.empty()) hora_log_dispositivo_ = Hhnnss(context_.clock.Now());
      context_.device_logs.LogDispositivo(HexUpper(message.Texto), serial_, hora_log_dispositivo_,
                                          "AVL");
      return false;
    case tmRespostaFalha:
    case tmRespostaErro: {
      message.CodigoComando = comando_atual_;
      resposta_avl_ = DeviceAnswer::kFailed;
      aguardando_resposta_ = false;
      ReleaseWriter();
      // Must be read before the next line clears the code. After a refused login the connection
      // stays open, and a writer's slot held with no active write is freed so that queued commands
      // can start.
      const bool refused_login = comando_atual_ < 0;
      comando_atual_ = 0;
      if (refused_login && escrita_ocupada_ && !active_) LiberarEscrita();
      return true;
    }
    case tmRespostaDesconexao:
      if (LogsAt(LineLevel::Debug))
        Main(LineLevel::Debug,
             fmt::format("AVL [{}] desconectou por {}", Tag(), "tmRespostaDesconexao"));
      Device(fmt::format("AVL [{}] - Pedido de desconexao", Tag()));
      aguardando_resposta_ = false;
      comando_atual_ = 0;
      // The writer is not woken here. A waiting command finds this value when its current slice of
      // one minute ends.
      resposta_avl_ = DeviceAnswer::kDisconnected;
      return false;
    case tmMensagem:
    case tmAcumular:
      message.CodigoComando = comando_atual_;
      // The result needs no check: a failed relay ends the connection, and AfterMessage stops when
      // it sees that.
      EnviarServidor(message);
      return false;
    case tmVazia:
    case tmLogin:
      Device(fmt::format("AVL [{}] - Mensagem enviada pelo Equipamento não identificado: {}", Tag(),
                         HexUpper(message.Texto)));
      if (LogsAt(LineLevel::Debug))
        LogAtual(
            LineLevel::Debug,
            fmt::format("AVL [{}] - Mensagem enviada pelo equipamento não identificado", Tag()));
      return false;
  }
  return false;
}

bool TAVLThread::EnviarServidor(const TMensagemTunel& message) {
  if (LogsAt(LineLevel::Debug))
    LogAtual(
        LineLevel::Debug,
        Formatted("AVL [{}.{:06x}] Adicionando comando para enviar ao servidor", serial_, id_));
  // A copy goes out because the caller's message is used again for the next piece of the frame.
  TMensagemTunel copy = message;
  copy.IDThread = static_cast<int64_t>(id_);
  if (context_.sink.EnviarServidor(std::move(copy))) return true;
  LogAtual(LineLevel::Error, fmt::format("AVL [{}] - EnviarServidor", Tag()));
  // Passes false because the notices to the servers would go through the sink that has just
  // refused a message.
  DoDesconectar("Erro em EnviarServidor", false);
  return false;
}

// Lets an answer wake the writer once: the flag is set when a frame is sent, and an answer that
// comes when nobody waits changes nothing here.
void TAVLThread::ReleaseWriter() {
  if (!evento_em_espera_) return;
  evento_em_espera_ = false;
  SignalWriter();
}

// Cancelling the timer runs its handler early. The handlers do not look at the error code, so
// `signalled` must be set first to tell them that this was no time-out.
void TAVLThread::SignalWriter() {
  if (!active_) return;
  active_->signalled = true;
  active_->timer.Cancel();
}

// ---------------------------------------------------------------------------------------------
// Writing

void TAVLThread::EnviarMensagem(Bytes frame, bool login_answer) {
  if (terminated_ || frame.empty()) return;
  // The min keeps substr from throwing on a frame shorter than a header.
  const std::string_view body = std::string_view(frame).substr(std::min(frame.size(), kHeaderSize));
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug, fmt::format("AVL [{}] - EnviarMensagem: {}", Tag(),
                                           TrafficHex(body.substr(0, 4), login_answer)));
  const std::size_t pieces = PieceCount(frame.size(), kWritePieceSize);
  if (pieces > kLongWritePieces) escrita_longa_ = true;
  const uint8_t dest = frame.size() > 2 ? static_cast<uint8_t>(frame[2]) : 0;
  const uint8_t rem = frame.size() > 1 ? static_cast<uint8_t>(frame[1]) : 0;
  for (std::size_t i = 0; i < pieces && LogsDevice(); ++i) {
    std::string_view piece = std::string_view(frame).substr(i * kWritePieceSize, kWritePieceSize);
    if (i == 0) piece = piece.substr(std::min(piece.size(), kHeaderSize));
    Device(fmt::format("OUT({:06x} {:02x} {:02x} {:04x}) {}/{}>({})", id_, rem, dest, piece.size(),
                       i + 1, pieces, TrafficHex(piece, login_answer && i == 0)));
  }
  // A frame always goes out whole, also when the device answers while it is being written: a
  // cut frame would leave the device reading the next frame's bytes as the rest of this one.
  outbox_.push_back(std::move(frame));
  // Only one write may run on the socket at a time. A frame queued during one is started by that
  // write's handler.
  if (!writing_) StartSocketWrite();
}

void TAVLThread::StartSocketWrite() {
  writing_ = true;
  asio::async_write(socket_, asio::buffer(outbox_.front()),
                    [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      if (self->terminated_) return;
                      self->Guarded([&] {
                        if (ec) {
                          self->LogAtual(LineLevel::Error,
                                         fmt::format("AVL [{}] - EnviarMensagem", self->Tag()));
                          return self->DoDesconectar("Erro Em EnviarMensagem", true);
                        }
                        // Erased only after its write has ended, since the write reads from this
                        // frame's memory.
                        self->outbox_.erase(self->outbox_.begin());
                        if (!self->outbox_.empty()) self->StartSocketWrite();
                      });
                    });
}

// The work moves to the connection's executor, and `done` gets its result there, also when the
// message is too long or the connection has already ended.
void TAVLThread::Escrever(Bytes mensagem, uint8_t destinatario, int32_t codigo_comando,
                          WriteDone done) {
  asio::post(
      socket_.get_executor(), [self = shared_from_this(), mensagem = std::move(mensagem),
                               destinatario, codigo_comando, done = std::move(done)]() mutable {
        self->Guarded([&] {
          self->DoEscrever(
              PendingWrite{std::move(mensagem), destinatario, codigo_comando, std::move(done)});
        });
      });
}

// Queues a region as a single writer, so no other command comes between its pieces. The first
// three bytes of `mensagem` are repeated in each piece, and the data starts at the eighth.
void TAVLThread::EscreverRegiaoDispositivo(uint8_t destinatario, Bytes mensagem,
                                           int32_t codigo_comando, WriteDone done) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), mensagem = std::move(mensagem),
                                      destinatario, codigo_comando,
                                      done = std::move(done)]() mutable {
    self->Guarded([&] {
      self->DoEscreverRegiao(destinatario, std::move(mensagem), codigo_comando, std::move(done));
    });
  });
}

void TAVLThread::DoEscreverRegiao(uint8_t destinatario, Bytes mensagem, int32_t codigo_comando,
                                  WriteDone done) {
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug,
             fmt::format("[{:06x}] EscreverRegiaoDispositivo [Comando: {}] => [Dest: {}]", id_,
                         codigo_comando, destinatario));
  if (mensagem.size() > kRegionDataStart + kMaxRegionData) {
    LogAtual(LineLevel::Error,
             fmt::format("[{:06x}] EscreverRegiaoDispositivo [Comando: {}]: {} bytes de dados "
                         "não cabem nos deslocamentos",
                         id_, codigo_comando, mensagem.size() - kRegionDataStart));
    if (done) done(rtFalha);
    return;
  }
  writers_.push_back(
      PendingWrite{std::move(mensagem), destinatario, codigo_comando, std::move(done), true});
  TryStartWriter();
}

void TAVLThread::DoEscrever(PendingWrite request) {
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug,
             fmt::format("[{:06x}] Escrever [Comando: {}] => [Dest: {}]: {}", id_, request.codigo,
                         request.destinatario, HexUpper(request.mensagem.substr(0, 2))));
  // Refused before it is queued, so the caller hears at once and the writes in progress are not
  // disturbed.
  if (request.mensagem.size() > kMaxBodySize) {
    LogAtual(
        LineLevel::Error,
        fmt::format("[{:06x}] Escrever [Comando: {}]: mensagem de {} bytes não cabe em um quadro",
                    id_, request.codigo, request.mensagem.size()));
    if (request.done) request.done(rtFalha);
    return;
  }
  writers_.push_back(std::move(request));
  TryStartWriter();
}

// Starts the next queued write when none is active and the slot is free. Once the connection has
// ended it empties the queue instead and gives each request rtDesconectado, so no caller waits for
// an answer that cannot come.
void TAVLThread::TryStartWriter() {
  if (active_) return;
  if (terminated_) {
    while (!writers_.empty()) {
      PendingWrite request = std::move(writers_.front());
      writers_.pop_front();
      LogAtual(
          LineLevel::Debug,
          fmt::format(
              "[{:06x}] - TravaRespostaServidor: Não enviado pois thread <{}> está Terminada: {}",
              id_, Tag(), request.codigo));
      if (request.done) request.done(rtDesconectado);
    }
    return;
  }
  if (writers_.empty() || escrita_ocupada_) return;
  escrita_ocupada_ = true;
  PendingWrite request = std::move(writers_.front());
  writers_.pop_front();
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug, fmt::format("[{:06x}] PermissaoParaEscrever [Comando: {}]: SUCESSO",
                                           id_, request.codigo));
  StartWrite(std::move(request));
}

void TAVLThread::StartWrite(PendingWrite request) {
  active_ = std::make_unique<ActiveWrite>(timers_);
  active_->saved_time_out = time_out_comando_;
  if (request.region) {
    active_->request = std::move(request);
    return StartRegionWrite();
  }
  resposta_avl_ = DeviceAnswer::kAwaited;
  comando_atual_ = request.codigo;
  estado_conexao_ = ConnectionState::kCommandWritten;
  aguardando_resposta_ = true;
  // The state has left kLoginAnswered, so the saved login will not be relayed any more and its
  // memory can go.
  mensagem_login_ = Bytes();
  Bytes frame = BuildFrame(request.destinatario, request.mensagem);
  if (frame.size() > kLongCommandFrame) time_out_comando_ = kLongCommandMinutes;
  active_->request = std::move(request);
  evento_em_espera_ = true;
  EnviarMensagem(std::move(frame), false);
  contador_time_out_ = 0;
  // The time for the answer runs from here and not from when the command was queued, so waiting
  // behind other writes costs it nothing.
  data_hora_escrita_ = context_.clock.SteadyNow();
  ArmWriterSlice();
}

void TAVLThread::StartRegionWrite() {
  escrita_longa_ = true;
  contador_time_out_ = 0;
  active_->result = rtDesconectado;
  resposta_avl_ = DeviceAnswer::kDisconnected;
  estado_conexao_ = ConnectionState::kCommandWritten;
  aguardando_resposta_ = true;
  comando_atual_ = active_->request.codigo;
  mensagem_login_ = Bytes();
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug, fmt::format("AVL [{}] - Enviando Regiao para Dispositivo", Tag()));
  active_->offset = 0;
  SendRegionPiece();
}

// Builds one piece: the first three bytes of the message, offset and size as two bytes each with
// the high one first, then up to 200 bytes of data. 450 bytes go out as 200 at offset 0, 200 at
// 200 and 50 at 400; the last piece carries 01 90 and 00 32.
void TAVLThread::SendRegionPiece() {
  const Bytes& mensagem = active_->request.mensagem;
  const std::size_t start = kRegionDataStart + active_->offset;
  // Reached when the data length is a multiple of 200: the last piece is then full and does not
  // show that it is the last, so the write ends here with that piece's result.
  if (start >= mensagem.size()) return FinishWrite(active_->result);
  const std::string_view data = std::string_view(mensagem).substr(start, kRegionPiece);
  Bytes body = mensagem.substr(0, 3);
  body.push_back(static_cast<char>((active_->offset >> 8) & 0xFF));
  body.push_back(static_cast<char>(active_->offset & 0xFF));
  body.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
  body.push_back(static_cast<char>(data.size() & 0xFF));
  body.append(data);
  active_->piece_size = data.size();
  active_->signalled = false;
  evento_em_espera_ = true;
  EnviarMensagem(BuildFrame(active_->request.destinatario, body), false);
  ArmRegionPieceWait();
}

// Takes the shorter of the command time-out and ten minutes: 15 configured minutes give 10, while
// 3 stay 3.
void TAVLThread::ArmRegionPieceWait() {
  const int minutes = std::min(time_out_comando_.load(), kMaxRegionPieceMinutes);
  active_->timer.ExpiresAfter(context_.timing.minute * minutes);
  active_->timer.AsyncWait([self = shared_from_this()](const asio::error_code&) {
    self->Guarded([&] { self->OnRegionPieceWait(); });
  });
}

void TAVLThread::OnRegionPieceWait() {
  // Terminate may have finished the write while this handler was still queued.
  if (!active_) return;
  // The answer may be among the bytes the tunnel has not read yet.
  if (!active_->signalled && reading_held_ && !terminated_) return ArmRegionPieceWait();
  if (!active_->signalled) {
    active_->result = rtQuedaConexao;
  } else {
    active_->signalled = false;
    active_->result = AsWriteResult(resposta_avl_);
  }
  // A connection that ended cannot take the next piece, whatever the last answer was.
  if (terminated_) active_->result = rtDesconectado;
  const auto result = active_->result;
  // A failure stops the remaining pieces, and a piece of less than 200 bytes was the last one.
  // Otherwise the next piece goes out, and only after this one was answered.
  if (result == rtFalha || result == rtQuedaConexao || result == rtDesconectado ||
      active_->piece_size < kRegionPiece) {
    if (LogsAt(LineLevel::Debug))
      LogAtual(LineLevel::Debug, fmt::format("AVL [{}] - Regiao Enviada para Dispositivo", Tag()));
    return FinishWrite(result);
  }
  active_->offset += kRegionPiece;
  SendRegionPiece();
}

// The wait is cut into slices of one minute because its limit can move: arriving pieces and a hold
// of the reading shift data_hora_escrita_. OnWriterSlice checks again after each slice.
void TAVLThread::ArmWriterSlice() {
  active_->timer.ExpiresAfter(context_.timing.minute);
  active_->timer.AsyncWait([self = shared_from_this()](const asio::error_code&) {
    self->Guarded([&] { self->OnWriterSlice(); });
  });
}

void TAVLThread::OnWriterSlice() {
  if (!active_) return;
  // The slice ran out without a wake-up. The wait goes on while the answer is still due and in
  // time; during a hold of the reading the limit is not applied, since the answer may lie unread
  // in the socket.
  if (!active_->signalled) {
    if (resposta_avl_ == DeviceAnswer::kAwaited && !terminated_ &&
        (reading_held_ || !TimeOutRespostaExcedido()))
      return ArmWriterSlice();
    // Ends the write on a time-out, reported as rtFalha, or on an answer that was noted without
    // waking the writer.
    if (resposta_avl_ != DeviceAnswer::kAccepted) {
      return FinishWrite(resposta_avl_ == DeviceAnswer::kAwaited ? rtFalha
                                                                 : AsWriteResult(resposta_avl_));
    }
  }
  active_->signalled = false;
  // A refusal by the device and a time-out reported by the server both arrive here and count as
  // failures. The caller gets rtDesconectado even while the connection stays up.
  if (resposta_avl_ == DeviceAnswer::kFailed) {
    ++contador_falhas_;
    if (contador_falhas_ > kMaxFailures) {
      Device(fmt::format("Equipamento [{}] desconectado por falha de comando {} na thread {:06x}",
                         serial_, active_->request.codigo, id_));
      LogAtual(LineLevel::Error,
               fmt::format("AVL [{}]<{}> - Desconectado por falha de comando: {} ", Tag(), Tag(),
                           active_->request.codigo));
      // Ending the connection also finishes the active write, so the FinishWrite below then finds
      // none and returns.
      DoDesconectar("Desconectado por falha de comando", true);
    }
    return FinishWrite(rtDesconectado);
  }
  if (resposta_avl_ == DeviceAnswer::kAwaited) return FinishWrite(rtDesconectado);
  FinishWrite(AsWriteResult(resposta_avl_));
}

// Ends the active write once; a second call does nothing. The callback and the code are taken out
// before active_ is destroyed, and the slot is freed last, so the caller has its result before the
// next write starts.
void TAVLThread::FinishWrite(TResultadoEnvioTunel result) {
  if (!active_) return;
  escrita_longa_ = false;
  time_out_comando_ = active_->saved_time_out;
  WriteDone done = std::move(active_->request.done);
  const int32_t codigo = active_->request.codigo;
  active_.reset();
  evento_em_espera_ = false;
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug,
             fmt::format("AVL [{}] - Finalizado TravaRespostaServidor para o comando: {} = {}",
                         Tag(), codigo, static_cast<int>(result)));
  if (done) done(result);
  LiberarEscrita();
}

void TAVLThread::LiberarEscrita() {
  escrita_ocupada_ = false;
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug,
             fmt::format("[{:06x}] LiberarEscrita [Comando: {}]", id_, comando_atual_.load()));
  TryStartWriter();
}

bool TAVLThread::TimeOutRespostaExcedido() const {
  // The division counts whole minutes and the comparison is strict: with a time-out of 2, an
  // elapsed 2 min 59 s counts as 2 and is still in time, while 3 min is not.
  const auto elapsed = context_.clock.SteadyNow() - data_hora_escrita_;
  return elapsed / context_.timing.minute > time_out_comando_;
}

void TAVLThread::TimeOutServidor(int32_t codigo_comando) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), codigo_comando] {
    self->Guarded([&] { self->DoTimeOutServidor(codigo_comando); });
  });
}

void TAVLThread::DoTimeOutServidor(int32_t codigo_comando) {
  // A time-out may arrive after its command was answered or another one began. Comparing the codes
  // keeps it from failing the wrong write.
  if (codigo_comando == comando_atual_) {
    resposta_avl_ = DeviceAnswer::kFailed;
    SignalWriter();
    if (LogsAt(LineLevel::Debug))
      LogAtual(LineLevel::Debug,
               fmt::format("[{:06x}] TimeOutServidor [Comando: {}]: SUCESSO", id_, codigo_comando));
  } else {
    LogAtual(
        LineLevel::Debug,
        fmt::format("[{:06x}] TimeOutServidor [ComandoEsperado: {}]: FALHA [ComandoEncontrado: {}]",
                    id_, codigo_comando, comando_atual_.load()));
  }
}

// True for a requester's first start and for the stop that empties the list: start A and start B
// give true, stop A false, stop B true. A repeated start or a stop by someone not listed gives
// false. Any type other than InicioTempoReal counts as a stop. It runs on the caller's thread,
// hence the lock.
bool TAVLThread::ApplyRealTimeRule(int tipo_comando, const std::string& requisitante) {
  std::lock_guard lock(trava_tempo_real_);
  auto it = std::find(lista_tempo_real_.begin(), lista_tempo_real_.end(), requisitante);
  if (tipo_comando == static_cast<int>(InicioTempoReal)) {
    if (it != lista_tempo_real_.end()) return false;
    lista_tempo_real_.push_back(requisitante);
    return true;
  }
  if (it == lista_tempo_real_.end()) return false;
  lista_tempo_real_.erase(it);
  return lista_tempo_real_.empty();
}

// ---------------------------------------------------------------------------------------------
// Ending

void TAVLThread::Desconectar(std::string motivo, bool avisar_servidores) {
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), motivo = std::move(motivo), avisar_servidores] {
               self->Guarded([&] { self->DoDesconectar(motivo, avisar_servidores); });
             });
}

void TAVLThread::DoDesconectar(const std::string& motivo, bool avisar_servidores, bool by_tunnel) {
  // The first reason wins: later calls, such as one from a read that fails after the close,
  // neither log nor notify again.
  if (terminated_) return;
  if (!serial_.empty() && avisar_servidores) {
    LogAtual(LineLevel::Error,
             fmt::format("AVL [{}] {}", Tag(), motivo.empty() ? "Desconectado" : motivo));
    Device(fmt::format("[{:06x}] - Equipamento desconectado{}", id_,
                       motivo.empty() ? "" : ": " + motivo));
    // One notice goes out for each code, as both sender and destination. The results are ignored
    // because the connection is ending anyway.
    for (int code : kNoticeCodes) {
      TMensagemTunel notice;
      notice.Rem = code;
      notice.Dest = code;
      notice.Carregar("[c");
      notice.NumeroSerie = serial_;
      notice.IDThread = static_cast<int64_t>(id_);
      notice.CodigoComando = 0;
      context_.sink.EnviarServidor(std::move(notice));
    }
  } else if (!motivo.empty()) {
    Main(LineLevel::Error, fmt::format("AVL [{}] {}", Tag(), motivo));
  }
  // Must be read before Terminate closes the socket; Finish chooses its closing line by it.
  desconectado_pelo_tunel_ = by_tunnel && socket_.is_open();
  if (LogsAt(LineLevel::Debug))
    LogAtual(LineLevel::Debug, fmt::format("AVL [{}] Desconectar -> Terminate", Tag()));
  Terminate();
}

void TAVLThread::Terminate() {
  // The exchange lets only the first caller go on. Handlers that run later see the flag and stop.
  if (terminated_.exchange(true)) return;
  // Out of the look-ups before the device can see the close and connect again.
  context_.registry.Remove(id_);
  if (LogsAt(LineLevel::Debug)) LogAtual(LineLevel::Debug, fmt::format("[{:06x}] Terminate;", id_));
  Device(fmt::format("[{:06x}] Liberando Espera de Resposta ao terminar thread", id_));
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.Cancel();
  if (active_) {
    FinishWrite(rtDesconectado);
  }
  evento_em_espera_ = false;
  // Finishing an active write already empties the queue on its way; this call answers the queued
  // writers when none was active.
  TryStartWriter();
  Finish();
}

void TAVLThread::Finish() {
  if (desconectado_pelo_tunel_) {
    const auto line =
        fmt::format("AVL [{}]  ############ desconectado pelo túnel #############", Tag());
    Main(LineLevel::Debug, line);
    Device(line);
  } else {
    const auto line = fmt::format("AVL [{}]  ************ closed by peer ************", Tag());
    Main(LineLevel::Debug, line);
    Device(line);
  }
  outbox_.clear();
  message_.reset();
  older_.reset();
  // Set last, when the waiting writers have their answers and the closing lines are logged.
  ended_ = true;
}

// The short way out for when the normal disconnect threw. It sends no notices and writes no
// closing lines, and an exception from a writer's callback is swallowed so that ended_ is still
// set.
void TAVLThread::CloseNow() {
  terminated_ = true;
  context_.registry.Remove(id_);
  asio::error_code ignored;
  socket_.close(ignored);
  timer_.Cancel();
  try {
    // Writers waiting on this connection get their answer.
    if (active_) FinishWrite(rtDesconectado);
    TryStartWriter();
  } catch (...) {
  }
  older_.reset();
  ended_ = true;
}

}  // namespace quorvel::tunnel
