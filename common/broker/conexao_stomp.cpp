#include "common/broker/conexao_stomp.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <span>
#include <stdexcept>

#include "common/broker/formatted_log.h"
#include "common/broker/log_filter.h"
#include "common/broker/log_masking.h"
#include "common/broker/message_id.h"
#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"
#include "platform/stomp/stomp_client.h"

namespace quorvel::common {
namespace {

constexpr platform::Milliseconds kPausaPassagem{100};
// Encoded frames are handed to the socket once they reach this size (and at a batch's end).
constexpr size_t kTamanhoEscrita = 256 * 1024;
// Batches written and not yet confirmed by a receipt, at most.
constexpr size_t kLotesEmVoo = 64;
// Emptied batches whose memory is kept for the next ones, at most.
constexpr size_t kLotesLivres = 2;

}  // namespace

StompSendQueue::Added AppendWithRetries(
    const std::function<StompSendQueue::Added()>& adicionar, platform::Clock& clock,
    std::string& passo) {
  int tentativa = 1;
  while (true) {
    try {
      return adicionar();
    } catch (const EExternalException&) {
      // The lock timed out: two more tries after a short pause.
      if (++tentativa <= 3) {
        clock.SleepFor(platform::Milliseconds{50});
        continue;
      }
      passo = fmt::format("[{}] tentativas - {}", tentativa, passo);
      throw;
    } catch (...) {
      passo = fmt::format("[{}] tentativas - {}", tentativa, passo);
      throw;
    }
  }
}

TConexaoStomp::TConexaoStomp(std::string Sender, std::string IP, int Porta,
                             std::shared_ptr<TQuorvelLogger> Log, AoTerminarEscritor AoTerminar,
                             bool Replicado, platform::Clock& clock, BrokerOptions opcoes,
                             std::shared_ptr<StompSendQueue> Fila)
    : clock_(clock), opcoes_(std::move(opcoes)) {
  std::string passo = "Log";
  if (!Log) throw std::invalid_argument("TConexaoStomp: no logger");
  try {
    fLog = std::move(Log);
    fLog->SetPrefixo("logEscritor" + Sender + "_");
    passo = "Info";
    fReplicado = Replicado;
    passo = "ProcedimentoFinalizacao";
    FAoTerminarProcedure = std::move(AoTerminar);
    passo = "Configs";
    fSender = std::move(Sender);
    fIP = std::move(IP);
    fPorta = Porta;
    fila_ =
        Fila ? std::move(Fila) : std::make_shared<StompSendQueue>(opcoes_.max_queue_length, clock_);
    passo = "CriarServico";
    CriarServico();
    passo = "Resume";
    consumidor_ = fila_->Assumir();
    thread_ = std::jthread([this, stop = parar_.get_token()] { Execute(stop); });
    fDataHoraConexao = platform::TDateTime::FromLocal(clock_.Now());
  } catch (...) {
    fLog->Adicionar("CREATE: " + passo, true, TLogLevel::stError);
    throw;
  }
}

TConexaoStomp::~TConexaoStomp() {
  parar_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (fStompPublicar) fStompPublicar->Disconnect();
}

std::string TConexaoStomp::Sender() const {
  std::lock_guard lock(nomes_mutex_);
  return fSender;
}
std::string TConexaoStomp::IP() const {
  std::lock_guard lock(nomes_mutex_);
  return fIP;
}
int TConexaoStomp::Porta() const {
  std::lock_guard lock(nomes_mutex_);
  return fPorta;
}

void TConexaoStomp::Enviar(const std::string& Destinatario, const std::string& Topico,
                           const std::string& TopicoResposta, const std::string& Funcao,
                           const std::string& Mensagem) {
  EnviarItem(TItemStomp(Destinatario, Topico, TopicoResposta, Funcao, Mensagem));
}

void TConexaoStomp::EnviarItem(TItemStomp item) {
  std::string passo = "Adicionar ItemStomp a Lista";
  // The queue takes the item itself; what the lines below need of it is kept first.
  const bool debug = NivelPassa(fLog->LogLevel(), TLogLevel::stDebug);
  // Kept per calling thread, so that they keep their memory from one message to the next.
  thread_local std::string topico;
  thread_local std::string funcao;
  thread_local std::string corpo_log;
  thread_local std::string mascarado;
  if (debug) {
    topico.assign(item.TopicoEscrita);
    funcao.assign(item.NomeFuncao);
    corpo_log.assign(MascararSegredos(item.MensagemEnviada, mascarado));
  }
  try {
    const StompSendQueue::Added added =
        AppendWithRetries([&] { return fila_->Adicionar(std::move(item)); }, clock_, passo);
    if (added.descartado)
      fLog->AdicionarErroCritico(nullptr,
                                 DroppedMessageLine(fmt::format("Fila de envio cheia ({} itens)",
                                                                opcoes_.max_queue_length),
                                                    *added.descartado),
                                 true);
    if (debug) {
      LogFormatted(*fLog, true, TLogLevel::stDebug, "Adicionar item a lista[{}] [{} - {}] {}",
                   added.posicao, topico, funcao, corpo_log);
      // An unusually large body does not stay with the thread.
      if (corpo_log.capacity() > 64 * 1024) std::string().swap(corpo_log);
      if (mascarado.capacity() > 64 * 1024) std::string().swap(mascarado);
    }
  } catch (const std::exception& e) {
    // Not queued: the item is still whole.
    fLog->AdicionarErroCritico(
        e,
        fmt::format("Enviar ({}, {}, {}, {}, {}) - {}", item.Destinatario, item.TopicoEscrita,
                    item.TopicoResposta, item.NomeFuncao, MascararSegredos(item.MensagemEnviada),
                    passo),
        true);
    throw;
  }
}

void TConexaoStomp::AlterarConfiguracao(const TConfigServidoresStomp& Configuracao,
                                        TLogLevel NivelLog) {
  if (fLog->LogLevel() != NivelLog) fLog->SetLogLevel(NivelLog);
  if (configuracao_.Oferecer(Configuracao)) fila_->Acordar();
}

void TConexaoStomp::ForcarTerminate() {
  fLog->Adicionar("Término forçado pelo Gerenciador de Comunicação", true, TLogLevel::stError);
  parar_.request_stop();
}

bool TConexaoStomp::ClientConnected() {
  if (!fStompPublicar) return false;
  if (fStompPublicar->Connected()) return true;
  // A failure noticed only by this check (an ERROR and a close while idle) raised nothing.
  const std::string& reason = fStompPublicar->last_error();
  if (!client_failure_logged_ && !reason.empty()) {
    client_failure_logged_ = true;
    fLog->Adicionar("Conexão com ActiveMQ perdida: " + reason, true, TLogLevel::stError);
  }
  return false;
}

void TConexaoStomp::CriarServico() {
  if (ClientConnected()) return;
  try {
    platform::StompConnectOptions options;
    {
      std::lock_guard lock(nomes_mutex_);
      options.host = fIP;
      options.port = fPorta;
    }
    fLog->Adicionar(fmt::format("Tentar conexão com ActiveMQ [{}:{}]", options.host, options.port),
                    true, TLogLevel::stWarning);
    options.login = opcoes_.user;
    options.passcode = opcoes_.password;
    options.connect_timeout = platform::Milliseconds{opcoes_.connect_timeout_ms};
    options.send_timeout = platform::Milliseconds{opcoes_.receipt_wait_ms};
    fStompPublicar.reset();
    conectado_ = false;
    fStompPublicar = std::make_unique<platform::StompClient>(options, clock_);
    client_failure_logged_ = false;
    conectado_ = true;
    fLog->Adicionar("Conexão estabelecida com sucesso!", true, TLogLevel::stDebug);
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(e, "CriarServico", true);
    parar_.request_stop();
    throw;
  }
}

void TConexaoStomp::AplicarAtualizacao() {
  const auto pendente = configuracao_.Tomar();
  if (!pendente) return;
  const TConfigServidoresStomp& nova = *pendente;
  if (fStompPublicar) fStompPublicar->Disconnect();
  fStompPublicar.reset();
  conectado_ = false;
  {
    std::lock_guard lock(nomes_mutex_);
    if (!StringsIguais(nova.IdentificadorDestinatario, fSender)) {
      fSender = nova.IdentificadorDestinatario;
      fLog->SetPrefixo("logEscritor" + fSender + "_");
    }
    fIP = nova.Ip;
    fPorta = nova.Porta;
  }
  CriarServico();
}

void TConexaoStomp::Pausa(std::stop_token stop) {
  platform::SleepUnlessStopped(clock_, kPausaPassagem, stop);
}

void TConexaoStomp::EscreverLote(const std::vector<TItemStomp>& lote, const std::string& sender,
                                 const std::string& recibo, std::string& passo) {
  std::string& quadros = quadros_;
  quadros.clear();
  std::string destino;
  for (size_t i = 0; i < lote.size(); ++i) {
    const TItemStomp& item = lote[i];
    passo = "Criar Headers";
    destino.assign(kPrefixoTopico);
    destino.append(item.TopicoEscrita);
    // The text shows milliseconds: made again only when they change.
    const auto agora = std::chrono::floor<std::chrono::milliseconds>(clock_.Now());
    if (agora != hora_envio_em_) {
      hora_envio_em_ = agora;
      hora_envio_ = FormatarDataHoraEnvio(partes_locais_(agora));
    }
    platform::StompHeaderView headers[8];
    size_t n = 0;
    headers[n++] = {"destination", destino};
    headers[n++] = {kHeaderSender, sender};
    headers[n++] = {kHeaderFuncao, item.NomeFuncao};
    if (!item.Destinatario.empty()) headers[n++] = {kHeaderReceiver, item.Destinatario};
    if (!item.TopicoResposta.empty()) headers[n++] = {kHeaderTopicoResposta, item.TopicoResposta};
    headers[n++] = {kHeaderDataHoraEnvio, hora_envio_};
    if (!item.message_id.empty()) headers[n++] = {kHeaderMessageId, item.message_id};
    // One receipt, on the last frame, confirms the whole batch.
    const bool ultimo = i + 1 == lote.size();
    if (ultimo) headers[n++] = {"receipt", recibo};
    passo = "Enviar Msg";
    platform::AppendStompFrame(quadros, "SEND", std::span(headers, n), item.MensagemEnviada);
    // Written in pieces of a bounded size: a batch of large bodies is not gathered whole.
    if (ultimo || quadros.size() >= kTamanhoEscrita) {
      fStompPublicar->WriteEncoded(quadros);
      quadros.clear();
    }
  }
  if (quadros.capacity() > 4 * kTamanhoEscrita) std::string().swap(quadros);
}

void TConexaoStomp::LogSent(const std::vector<TItemStomp>& batch, size_t queue_length,
                            std::string& passo) {
  if (!NivelPassa(fLog->LogLevel(), TLogLevel::stWarning)) return;
  for (size_t i = 0; i < batch.size(); ++i) {
    const TItemStomp& item = batch[i];
    // Made in place: the step keeps its memory from one line to the next.
    passo.clear();
    fmt::format_to(std::back_inserter(passo), "Msg (1ª de {}) para [{}{}].{} Destinatário [{}] - {}",
                   queue_length - i, kPrefixoTopico, item.TopicoEscrita, item.NomeFuncao,
                   item.Destinatario, MascararSegredos(item.MensagemEnviada, mascarado_));
    fLog->Adicionar(passo, true, TLogLevel::stWarning);
  }
}

void TConexaoStomp::EnviarLotes(std::stop_token stop, int& falhas, std::string& passo) {
  // What is queued goes on the wire at once, batch after batch, while the receipts of earlier
  // batches are on their way: a receipt is awaited only when nothing new waits to be written.
  // Until its receipt arrives a batch stays in flight in the queue's eyes; on any failure every
  // batch not confirmed goes back to the head.
  struct Lote {
    std::vector<TItemStomp> itens;
    std::string recibo;
    size_t queue_length = 0;  // when the batch was taken
    platform::SteadyTime prazo{};  // its receipt is due by then
  };
  std::deque<Lote> em_voo;
  struct Devolucao {
    StompSendQueue& fila;
    uint64_t consumidor;
    std::deque<Lote>& em_voo;
    ~Devolucao() {
      if (em_voo.empty()) return;
      std::vector<TItemStomp> itens;
      for (auto& lote : em_voo)
        itens.insert(itens.end(), std::make_move_iterator(lote.itens.begin()),
                     std::make_move_iterator(lote.itens.end()));
      fila.Devolver(consumidor, std::move(itens));
    }
  } devolucao{*fila_, consumidor_, em_voo};
  std::stop_callback acordar(stop, [this] { fila_->Acordar(); });

  const platform::Milliseconds espera_recibo{opcoes_.receipt_wait_ms};
  std::string sender;
  while (true) {
    while (em_voo.size() < kLotesEmVoo && !stop.stop_requested()) {
      passo = "Verificar Lista";
      size_t havia = 0;
      std::vector<TItemStomp> livre;
      if (!lotes_livres_.empty()) {
        livre = std::move(lotes_livres_.back());
        lotes_livres_.pop_back();
      }
      std::vector<TItemStomp> itens =
          fila_->Retirar(consumidor_, opcoes_.send_batch, havia, std::move(livre));
      if (itens.empty()) {
        lotes_livres_.push_back(std::move(itens));
        break;
      }
      em_voo.push_back(Lote{std::move(itens), {}, havia});
      Lote& lote = em_voo.back();
      passo = fmt::format("Copiar 1ª Mensagem Lida de {} itens", havia);
      if (em_voo.size() == 1) {
        passo = "Criar Servico";
        CriarServico();
        passo = "Conectar Stomp";
        sender = Sender();
        if (!ClientConnected())
          throw std::runtime_error(fmt::format(
              "[{}] Não foi possível conectar no ActiveMQ [{}] caminho: {}:{}{} [Resposta: {}]",
              "TConexaoStomp", sender, IP(), Porta(), lote.itens.front().TopicoEscrita,
              lote.itens.front().TopicoResposta));
      }
      lote.recibo = fStompPublicar->NextReceiptId();
      EscreverLote(lote.itens, sender, lote.recibo, passo);
      lote.prazo = clock_.SteadyNow() + espera_recibo;
    }
    if (em_voo.empty()) return;
    passo = "Enviar Msg";
    const Lote& primeiro = em_voo.front();
    const bool vigiar_fila = em_voo.size() < kLotesEmVoo && !stop.stop_requested() &&
                             fila_->Dono(consumidor_);
    if (vigiar_fila) {
      // Messages queued meanwhile go on the wire before any receipt is taken in.
      if (fila_->Tamanho() > 0) continue;
      // New messages end the wait; so does the receipt's deadline, checked below.
      const auto resta = std::max(
          platform::Milliseconds{0},
          std::chrono::duration_cast<platform::Milliseconds>(primeiro.prazo - clock_.SteadyNow()));
      if (!fStompPublicar->AwaitReceiptOrWake(primeiro.recibo, resta, fila_->ConsumerWake())) {
        if (clock_.SteadyNow() < primeiro.prazo) continue;
        fStompPublicar->AwaitReceipt(primeiro.recibo, platform::Milliseconds{0});
      }
    } else {
      const auto resta = std::max(
          platform::Milliseconds{0},
          std::chrono::duration_cast<platform::Milliseconds>(primeiro.prazo - clock_.SteadyNow()));
      fStompPublicar->AwaitReceipt(primeiro.recibo, resta);
    }
    // Only now is the batch sent: a frame refused or lost before its receipt goes back to the
    // queue and is logged when it is sent again.
    Lote sent = std::move(em_voo.front());
    em_voo.pop_front();
    fila_->Confirmar(consumidor_);
    LogSent(sent.itens, sent.queue_length, passo);
    for (auto& item : sent.itens)
      if (item.on_outcome) item.on_outcome(SendOutcome::Sent);
    // The batch's memory serves a later batch.
    if (lotes_livres_.size() < kLotesLivres) {
      sent.itens.clear();
      lotes_livres_.push_back(std::move(sent.itens));
    }
    passo = "Resetar Tentativas";
    falhas = 1;
  }
}

void TConexaoStomp::Execute(std::stop_token stop) {
  int falhas = 0;
  std::string passo;
  while (!stop.stop_requested()) {
    try {
      passo = "Aguarde";
      fila_->Aguardar(kPausaPassagem, stop);
      if (stop.stop_requested()) break;
      if (!fila_->Dono(consumidor_)) {
        fLog->Adicionar("Fila de envio assumida por outro escritor", true, TLogLevel::stError);
        break;
      }
      passo = "Aplicar Atualizacao";
      AplicarAtualizacao();
      while (!stop.stop_requested() && fila_->Tamanho() > 0 && fila_->Dono(consumidor_))
        EnviarLotes(stop, falhas, passo);
      passo = "Limpar Variáveis";
      conectado_ = ClientConnected();
    } catch (const std::exception& e) {
      // The client's own failure is what `e` says: it is logged right below.
      if (fStompPublicar && fStompPublicar->last_error() == e.what()) client_failure_logged_ = true;
      conectado_ = ClientConnected();
      fLog->AdicionarErroCritico(
          e, fmt::format("TConexaoStomp.Execute.{} na tentativa: {}", passo, falhas), true);
      if (falhas == 3)
        parar_.request_stop();
      else
        ++falhas;
      if (!stop.stop_requested()) Pausa(stop);
    }
  }
  fLog->Adicionar("* * * * Saindo função EXECUTE", true, TLogLevel::stError);
  Terminar();
}

void TConexaoStomp::Terminar() {
  try {
    fLog->Adicionar(fmt::format("INICIANDO DESTROY - [{}] ITENS NA LISTA", fila_->Tamanho()), true,
                    TLogLevel::stError);
    if (fStompPublicar) fStompPublicar->Disconnect();
    conectado_ = false;
    terminado_ = true;
    if (FAoTerminarProcedure) FAoTerminarProcedure(*this);
    fLog->Adicionar("FINALIZADO DESTROY", true, TLogLevel::stError);
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(e, "TConexaoStomp.Terminar", true);
  }
}

}  // namespace quorvel::common
