#pragma once
// One pending terminal command on a thread of its own: it reports the command as being executed
// to "DBClient", asks the tunnel whether the device can take it, builds its bytes, has the tunnel
// write them, waits for the answer and reports the final status. It also holds the packets of a
// download while the device delivers them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "common/manager/message_body.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "keyboard/commands/command_builder.h"
#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::keyboard {

// Results of the tunnel's answers.
enum TResultadoSolicitacao : uint8_t {
  Ok = 0,
  Recusado = 1,
  Processado = 2,
  Aguardando = 3,
  Ocupado = 4
};
enum TResultadoEnvioTunel : uint8_t {
  rtSucesso = 0,
  rtFalha = 1,
  rtErro = 2,
  rtQuedaConexao = 3,
  rtDesconectado = 4,
  rtNone = 5,
  rtTimeOutResposta = 6
};

// The packet of a multi-packet answer.
struct TAcumularBaixaHistorico {
  std::string Buffer;
  int PacoteAtual = 0;
  int PacoteTotal = 0;
  int Sequencial = 0;
};

// What a command thread needs of the program around it.
struct CommandThreadServices {
  platform::Clock& clock;
  common::BrokerLink& broker;
  common::TQuorvelLogger& log;
  std::function<bool(const std::string& serial)> esta_replicado;
  std::function<std::string(const std::string& serial)> receptor_tunel;
  // "Solicitar" answered busy is sent again at most this many times, then counts as refused.
  int max_repeticoes_ocupado = 200;
  // A refusal waits this long for another tunnel's positive answer before it counts.
  platform::Milliseconds espera_recusa{500};
  // The time-out of requests to the database-side servers ("getDadosMensagem").
  platform::Milliseconds time_out_db{60000};
  // The level a thread's own logger starts at; none: the main logger's.
  std::optional<common::TLogLevel> nivel_dispositivo = std::nullopt;
};

// The most packets a download can be made of: its packet counters are 2-byte numbers.
inline constexpr int kMaximoPacotes = 0xFFFF;


// A command thread's own data module: its logger writes under "Logs/FarrowindAVLS/<serial>/"
// with the prefix "logDMDispositivo_", at the main logger's level (read again at every use, so a
// change of that level reaches a running command at once). Given a starting level, it keeps that
// one for its first 5 minutes.
class TDMDispositivo {
 public:
  TDMDispositivo(const std::string& numero_serie, common::TQuorvelLogger& main_log,
                 platform::Clock& clock, std::optional<common::TLogLevel> nivel = std::nullopt);
  ~TDMDispositivo();
  TDMDispositivo(const TDMDispositivo&) = delete;
  TDMDispositivo& operator=(const TDMDispositivo&) = delete;

  common::TQuorvelLogger& Logger();

 private:
  common::TQuorvelLogger& main_log_;
  platform::Clock& clock_;
  common::TQuorvelLogger logger_;
  std::optional<platform::SteadyTime> nivel_proprio_ate_;
};

class TThreadProcessador {
 public:
  explicit TThreadProcessador(CommandThreadServices services);
  virtual ~TThreadProcessador();
  TThreadProcessador(const TThreadProcessador&) = delete;
  TThreadProcessador& operator=(const TThreadProcessador&) = delete;

  // Command fields, filled by the creator before Start.
  int32_t CodigoComando = 0;
  int32_t CodigoAVL = 0;
  int32_t CodigoDispositivo = 0;
  int32_t CodigoUsuario = 0;
  std::string IdentificadorComando;
  std::string InformacaoAdicional;
  std::string NumeroSerie;
  std::string Parametros;
  std::string TunelOrigem = "00";
  std::string IdentificadorServidor;
  int32_t Destinatario = 0;
  platform::Milliseconds TimeOut{300000};

  virtual std::string GetIdentificadorDispositivo() const { return identificador_dispositivo_; }
  virtual void SetIdentificadorDispositivo(const std::string& v) { identificador_dispositivo_ = v; }

  // Runs Execute on the thread; `ao_terminar` runs on it once the command has ended.
  void Start(std::function<void(TThreadProcessador&)> ao_terminar);
  // A thread told to terminate before it started still runs its own path when started (a
  // replicated device's command that was reported at once).
  void ExecutarMesmoTerminada() { executar_terminada_ = true; }
  // Wakes a thread waiting for download packets.
  void Resume();
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  bool Suspended() const { return suspended_.load(); }
  bool Started() const { return started_.load(); }
  bool Ended() const { return ended_.load(); }
  void Join();

  void AtualizarPrazo();
  platform::SystemTime Prazo() const;
  void SetPrazo(platform::SystemTime prazo);
  void MarcarTempoEsgotado();
  bool TempoEsgotado() const { return tempo_esgotado_.load(); }
  bool Cancelado() const { return cancelado_.load(); }
  void SetCancelado() { cancelado_ = true; }

  void ReceberRespostaSolicitar(const std::string& tunel, int resultado, int timeout_minutos,
                                bool week_number_rollover);
  void ReceberRespostaEscrever(int resultado);
  // The "getDadosMensagem" answer, taken only while the thread waits for it.
  void ReceberDadosMensagem(const contracts::Tarnwell_Intf::TDadosMensagem& dados);

  // The packet buffer, behind a lock of its own (the device control module calls these under its
  // list lock too, always taking the list lock first). A packet count above kMaximoPacotes is
  // refused: DefinirTotalPacotes answers false and the buffer keeps its size.
  bool DefinirTotalPacotes(int n);
  bool AdicionarPacote(int n, const TAcumularBaixaHistorico& pacote);
  bool MontarBufferHistorico(std::string& out) const;
  bool ProcessarPacoteBaixaMacros(std::string& out, int& tamanho) const;
  int PacotesRecebidos() const;
  int TotalPacotes() const;
  void LiberarBuffer();
  // Waits while a download's packets are not all in, until none came for `limite`: the tunnel
  // may relay the terminal's end answer before the packets the terminal sent ahead of it.
  void AguardarPacotes(platform::Milliseconds limite);

  uint8_t ResultadoEnvio() const { return resultado_envio_.load(); }
  const std::string& Mensagem() const { return mensagem_; }
  bool UsarEscreverRegiao() const;
  int TipoComandoEspecial() const;

 protected:
  // The command's bytes; false when it cannot be built (nothing is then written).
  virtual bool MontarComando();
  // After-answer step: the final status.
  virtual void ProcessarResposta() { AtualizarStatus(2); }
  void AtualizarStatus(int tipo);
  // Asks "Tarnwell" for the command's text kept in the database and waits for it, at most the
  // database time-out; empty when no answer came.
  std::string PedirDadosMensagem();
  // The thread's data module, made for its serial at the first need.
  TDMDispositivo& CriarDataModule();

  CommandThreadServices services_;
  std::string mensagem_;
  platform::Milliseconds tempo_timeout_{120000};
  std::atomic<bool> week_number_rollover_{false};

 private:
  void Execute();
  void Run();
  std::string Topico() const;
  void Send(const std::string& funcao, const std::string& receiver,
            const std::vector<std::string>& names, const std::vector<common::MessageValue>& values);
  // Sends `funcao` and waits for its answer, the sweep or a stop.
  void SolicitarTunel(const std::string& funcao, const std::vector<std::string>& names,
                      const std::vector<common::MessageValue>& values, bool extend_deadline);
  void AguardarRespostaTunel();
  void WaitGate();
  void Log(const std::string& step);

  std::string identificador_dispositivo_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> resumed_{false};
  std::atomic<bool> tempo_esgotado_{false};
  std::atomic<bool> cancelado_{false};
  std::atomic<bool> executar_terminada_{false};
  std::atomic<uint8_t> resultado_envio_{0};
  std::atomic<uint8_t> estado_solicitar_{Aguardando};
  std::atomic<uint8_t> estado_escrever_{rtNone};
  std::atomic<int> timeout_minutos_{0};

  mutable std::mutex mutex_;  // answers, deadline and the tunnel's name
  std::condition_variable changed_;
  std::string tunel_resposta_;
  platform::SystemTime prazo_{};
  std::optional<platform::SteadyTime> recusa_em_;
  // Empty text and OffSet -1 until the answer to "getDadosMensagem" came.
  contracts::Tarnwell_Intf::TDadosMensagem dados_mensagem_;

  mutable std::mutex buffer_mutex_;  // the packet buffer
  std::condition_variable buffer_changed_;
  std::vector<TAcumularBaixaHistorico> lista_pacotes_;
  int pacote_atual_ = 0;
  int total_pacotes_ = 0;
  int pacotes_recebidos_ = 0;

  std::unique_ptr<TDMDispositivo> data_module_;  // the thread's own
  std::function<void(TThreadProcessador&)> ao_terminar_;
  std::mutex join_mutex_;
  std::thread thread_;
};

// The reconnection time-out of a command's first parameter line (2 minutes when it does not read).
platform::Milliseconds LerTempoTimeout(const std::string& parametros);

}  // namespace quorvel::keyboard
