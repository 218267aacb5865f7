#include "common/broker/conexao_stomp.h"

#include <fmt/format.h>

#include <condition_variable>
#include <stdexcept>

#include "common/broker/log_filter.h"
#include "common/broker/log_masking.h"
#include "common/log/quorvel_logger.h"
#include "platform/stomp/stomp_client.h"

namespace quorvel::common {
namespace {

constexpr platform::Milliseconds kPausaPassagem{100};

}  // namespace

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
    fila_ = Fila ? std::move(Fila)
                 : std::make_shared<StompSendQueue>(opcoes_.tamanho_maximo_fila, clock_);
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
  std::string passo = "Criar item para repassar a lista";
  try {
    TItemStomp item(Destinatario, Topico, TopicoResposta, Funcao, Mensagem);
    StompSendQueue::Added added;
    int tentativa = 1;
    while (true) {
      passo = "Adicionar ItemStomp a Lista";
      try {
        added = fila_->Adicionar(item);
        break;
      } catch (const EExternalException&) {
        if (++tentativa > 3) {
          passo = fmt::format("[{}] tentativas - {}", tentativa, passo);
          throw;
        }
        clock_.SleepFor(platform::Milliseconds{50});
      }
    }
    if (added.descartado)
      fLog->AdicionarErroCritico(
          nullptr,
          fmt::format("Fila de envio cheia ({} itens): descartada a mensagem mais antiga "
                      "[{} - {}] Destinatário [{}]",
                      opcoes_.tamanho_maximo_fila, added.descartado->TopicoEscrita,
                      added.descartado->NomeFuncao, added.descartado->Destinatario),
          true);
    if (NivelPassa(fLog->LogLevel(), TLogLevel::stDebug))
      fLog->Adicionar(fmt::format("Adicionar item a lista[{}] [{} - {}] {}", added.posicao, Topico,
                                  Funcao, MascararSegredos(Mensagem)),
                      true, TLogLevel::stDebug);
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(
        e,
        fmt::format("Enviar ({}, {}, {}, {}, {}) - {}", Destinatario, Topico, TopicoResposta,
                    Funcao, MascararSegredos(Mensagem), passo),
        true);
    throw;
  }
}

void TConexaoStomp::AlterarConfiguracao(const TConfigServidoresStomp& Configuracao,
                                        TLogLevel NivelLog) {
  if (fLog->LogLevel() != NivelLog) fLog->SetLogLevel(NivelLog);
  std::lock_guard lock(configuracao_mutex_);
  if (Configuracao.IdentificadorDestinatario != ConfiguracaoAtual.IdentificadorDestinatario ||
      Configuracao.Ip != ConfiguracaoAtual.Ip || Configuracao.Porta != ConfiguracaoAtual.Porta ||
      Configuracao.TempoEspera != ConfiguracaoAtual.TempoEspera) {
    ConfiguracaoAtual.IdentificadorDestinatario = Configuracao.IdentificadorDestinatario;
    ConfiguracaoAtual.Ip = Configuracao.Ip;
    ConfiguracaoAtual.Porta = Configuracao.Porta;
    ConfiguracaoAtual.TempoEspera = Configuracao.TempoEspera;
    fNovaConfiguracao = true;
    fila_->Acordar();
  }
}

void TConexaoStomp::ForcarTerminate() {
  fLog->Adicionar("Término forçado pelo Gerenciador de Comunicação", true, TLogLevel::stError);
  parar_.request_stop();
}

void TConexaoStomp::CriarServico() {
  if (fStompPublicar && fStompPublicar->Connected()) return;
  try {
    platform::StompConnectOptions options;
    {
      std::lock_guard lock(nomes_mutex_);
      options.host = fIP;
      options.port = fPorta;
    }
    fLog->Adicionar(fmt::format("Tentar conexão com ActiveMQ [{}:{}]", options.host, options.port),
                    true, TLogLevel::stWarning);
    options.login = opcoes_.usuario;
    options.passcode = opcoes_.senha;
    options.connect_timeout = platform::Milliseconds{opcoes_.tempo_conexao_ms};
    options.send_timeout = platform::Milliseconds{opcoes_.tempo_espera_recibo_ms};
    fStompPublicar.reset();
    conectado_ = false;
    fStompPublicar = std::make_unique<platform::StompClient>(options, clock_);
    conectado_ = true;
    fLog->Adicionar("Conexão estabelecida com sucesso!", true, TLogLevel::stDebug);
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(e, "CriarServico", true);
    parar_.request_stop();
    throw;
  }
}

void TConexaoStomp::AplicarAtualizacao() {
  TConfigServidoresStomp nova;
  {
    std::lock_guard lock(configuracao_mutex_);
    if (!fNovaConfiguracao) return;
    nova = ConfiguracaoAtual;
    fNovaConfiguracao = false;
  }
  if (fStompPublicar) fStompPublicar->Disconnect();
  fStompPublicar.reset();
  conectado_ = false;
  {
    std::lock_guard lock(nomes_mutex_);
    if (!IguaisSemCaixa(nova.IdentificadorDestinatario, fSender)) {
      fSender = nova.IdentificadorDestinatario;
      fLog->SetPrefixo("logEscritor" + fSender + "_");
    }
    fIP = nova.Ip;
    fPorta = nova.Porta;
  }
  CriarServico();
}

void TConexaoStomp::Pausa(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable cv;
  std::stop_callback acordar(stop, [&] {
    std::lock_guard lock(mutex);
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  clock_.WaitFor(cv, lock, kPausaPassagem, [&] { return stop.stop_requested(); });
}

void TConexaoStomp::EnviarLote(std::stop_token stop, int& falhas, std::string& passo) {
  passo = "Verificar Lista";
  size_t havia = 0;
  std::vector<TItemStomp> lote = fila_->Retirar(consumidor_, opcoes_.lote_envio, havia);
  if (lote.empty()) return;
  passo = fmt::format("Copiar 1ª Mensagem Lida de {} itens", havia);
  bool confirmado = false;
  struct Devolucao {
    StompSendQueue& fila;
    uint64_t consumidor;
    std::vector<TItemStomp>& lote;
    bool& confirmado;
    ~Devolucao() {
      if (confirmado)
        fila.Confirmar(consumidor);
      else
        fila.Devolver(consumidor, std::move(lote));
    }
  } devolucao{*fila_, consumidor_, lote, confirmado};

  passo = "Criar Servico";
  CriarServico();
  passo = "Conectar Stomp";
  const std::string sender = Sender();
  if (!fStompPublicar || !fStompPublicar->Connected())
    throw std::runtime_error(fmt::format(
        "[{}] Não foi possível conectar no ActiveMQ [{}] caminho: {}:{}{} [Resposta: {}]",
        "TConexaoStomp", sender, IP(), Porta(), lote.front().TopicoEscrita,
        lote.front().TopicoResposta));

  const platform::Milliseconds espera_recibo{opcoes_.tempo_espera_recibo_ms};
  for (size_t i = 0; i < lote.size(); ++i) {
    const TItemStomp& item = lote[i];
    passo = "Criar Headers";
    const std::string destino = TopicoCompleto(item.TopicoEscrita);
    platform::StompHeaders headers;
    headers.reserve(6);
    headers.emplace_back("destination", destino);
    headers.emplace_back(kHeaderSender, sender);
    headers.emplace_back(kHeaderFuncao, item.NomeFuncao);
    if (!item.Destinatario.empty()) headers.emplace_back(kHeaderReceiver, item.Destinatario);
    if (!item.TopicoResposta.empty())
      headers.emplace_back(kHeaderTopicoResposta, item.TopicoResposta);
    headers.emplace_back(kHeaderDataHoraEnvio,
                         FormatarDataHoraEnvio(platform::LocalParts(clock_.Now())));
    passo = "Enviar Msg";
    if (i + 1 == lote.size())
      fStompPublicar->SendWithReceipt("SEND", std::move(headers), item.MensagemEnviada,
                                      espera_recibo);
    else
      // The connection was checked when the batch started; the receipt at its end confirms it.
      fStompPublicar->Send(destino, item.MensagemEnviada,
                           platform::StompHeaders(headers.begin() + 1, headers.end()), false);
    if (NivelPassa(fLog->LogLevel(), TLogLevel::stWarning)) {
      passo = fmt::format("Msg (1ª de {}) para [{}].{} Destinatário [{}] - {}", havia - i, destino,
                          item.NomeFuncao, item.Destinatario,
                          MascararSegredos(item.MensagemEnviada));
      fLog->Adicionar(passo, true, TLogLevel::stWarning);
    }
  }
  confirmado = true;
  passo = "Resetar Tentativas";
  falhas = 1;
  (void)stop;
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
        EnviarLote(stop, falhas, passo);
      passo = "Limpar Variáveis";
      conectado_ = fStompPublicar && fStompPublicar->Connected();
    } catch (const std::exception& e) {
      conectado_ = fStompPublicar && fStompPublicar->Connected();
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
