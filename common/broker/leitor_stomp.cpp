/*
 * Reads frames from a broker topic on a thread of its own and turns those meant for this receiver
 * into tasks for a pool. Execute drives it all: between reads it applies a pending configuration
 * and clears out old tasks, then it filters, drops repeats and lets AceitarMensagem build a task.
 * Tasks collect in pendentes_ and are started in batches, while fListas, guarded by lista_mutex_,
 * tracks them until they finish or grow too old. A failed connection, the third failure in a row
 * or a stop request ends the loop, and Terminar then tells the owner.
 */
#include "common/broker/leitor_stomp.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "common/broker/formatted_log.h"
#include "common/broker/log_filter.h"
#include "common/broker/log_masking.h"
#include "common/config/common_functions.h"
#include "common/broker/task_pool.h"
#include "common/log/quorvel_logger.h"
#include "platform/stomp/stomp_client.h"

namespace quorvel::common {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using platform::Milliseconds;

constexpr Milliseconds kIntervaloReaper{1000};
constexpr seconds kIntervaloAmostra{15};
constexpr auto kIntervaloBatimento = std::chrono::minutes(30);
// Tasks of frames already read that wait to be started together, at most.
constexpr size_t kPendentesMaximo = 64;

std::string HoraMinSeg(platform::TDateTime quando) {
  const auto p = quando.ToParts();
  return fmt::format("{:02d}:{:02d}:{:02d}", p.hour, p.minute, p.second);
}

}  // namespace

// The first connection is made on the calling thread, so its failure reaches the caller as an
// exception. passo names the step under way and ends up in the "CREATE" line. A given `seen`
// carries the known message ids over from another reader; without one a new window is made.
TLeitorStomp::TLeitorStomp(ClasseProcessarSolicitacoes ProcessarSolicitacoes,
                           std::string Receiver, std::string Aplicacao, std::string IP, int Porta,
                           int /*TempoEspera*/, std::shared_ptr<TQuorvelLogger> Log,
                           AoTerminarLeitor AoTerminar, platform::Clock& clock,
                           BrokerOptions opcoes, std::shared_ptr<SeenMessageIds> seen)
    : clock_(clock),
      opcoes_(std::move(opcoes)),
      seen_(seen ? std::move(seen) : std::make_shared<SeenMessageIds>(opcoes_.duplicate_window)) {
  // Checked before the try block, because its catch handler writes to fLog.
  if (!Log) throw std::invalid_argument("TLeitorStomp: no logger");
  std::string passo = "Log";
  try {
    fLog = std::move(Log);
    fLog->SetPrefixo("logLeitor" + Receiver + "_");
    passo = "Info";
    passo = "ProcedimentoFinalizacao";
    FAoTerminarProcedure = std::move(AoTerminar);
    pool_ = std::make_unique<GrowableTaskPool>(
        opcoes_.max_request_threads, Milliseconds{opcoes_.idle_thread_ms}, clock_,
        [log = fLog](size_t esperando) {
          log->Adicionar(fmt::format("Processamento em espera: {} mensagens aguardam uma thread "
                                     "livre",
                                     esperando),
                         true, TLogLevel::stWarning);
        });
    passo = "Configs";
    fReceiver = std::move(Receiver);
    fAplicacao = std::move(Aplicacao);
    fTopico = TopicoCompleto(fAplicacao);
    fIP = std::move(IP);
    fPorta = Porta;
    // The wait starts at 1200 ms whatever the constructor was given; AplicarAtualizacao replaces
    // it with the configuration's TempoEspera.
    fTempoEspera = 1200;
    passo = "fProcessarSolicitacoes";
    if (!ProcessarSolicitacoes) throw std::invalid_argument("no request-processing class");
    fProcessarSolicitacoes = std::move(ProcessarSolicitacoes);
    passo = "fListaThreadAguardaResposta";
    registro_ = std::make_shared<TRegistroAguardaResposta>(fLog, clock_);
    vinculo_ = std::make_shared<const VinculoRegistro>(VinculoRegistro{registro_});
    passo = "CriarServico";
    CriarServico();
    passo = "Resume";
    // Started last, since Execute uses the fields set above from its first pass. When an earlier
    // step throws, there is no thread to stop.
    thread_ = std::jthread([this, stop = parar_.get_token()] { Execute(stop); });
  } catch (...) {
    fLog->Adicionar("CREATE: " + passo, true, TLogLevel::stError);
    throw;
  }
}

// The reader thread is joined first, because it is the one that adds tasks; after that fListas no
// longer grows. Must not run on the reader thread itself, which includes the FAoTerminarProcedure
// callback, as it would join itself.
TLeitorStomp::~TLeitorStomp() {
  parar_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<TProcessarSolicitacoes>> tracked;
  {
    std::lock_guard lock(lista_mutex_);
    // Copied so that Finalizar and the logging below run without the lock. The copy also keeps the
    // tasks alive for the report on those still running.
    tracked = fListas;
  }
  for (auto& tarefa : tracked) tarefa->Finalizar();
  // A handler that never returns must not hold up a restart or the program's stop.
  const size_t left = pool_->Shutdown(kTaskWaitOnDestroy);
  if (left > 0) {
    for (auto& tarefa : tracked)
      if (!tarefa->Finalizado())
        fLog->Adicionar(fmt::format("[{}] Tarefa ainda em execução ao encerrar o leitor - Criado "
                                    "em [{}] {}",
                                    tarefa->Identificador(), HoraMinSeg(tarefa->DataHoraCriacao()),
                                    tarefa->getUltimoLog()),
                        true, TLogLevel::stError);
    fLog->Adicionar(fmt::format("{:02d} Threads de processamento seguem em execução após {} "
                                "milisegundos; cada uma é liberada quando terminar",
                                left, kTaskWaitOnDestroy.count()),
                    true, TLogLevel::stError);
  }
  pool_.reset();
  if (fStompReceber) fStompReceber->Disconnect();
}

// Includes tasks that have finished but have not yet been cleared out by VerificarThreadsPresas,
// and leaves out those it has given up on.
size_t TLeitorStomp::TarefasAcompanhadas() const {
  std::lock_guard lock(lista_mutex_);
  return fListas.size();
}

size_t TLeitorStomp::ThreadsProcessamento() const { return pool_->Threads(); }

// The log level changes at once, on the calling thread. The connection settings only wait in
// configuracao_ until the reader thread takes them between two reads.
void TLeitorStomp::AlterarConfiguracao(const TConfigServidoresStomp& Configuracao,
                                       TLogLevel NivelLog) {
  if (fLog->LogLevel() != NivelLog) fLog->SetLogLevel(NivelLog);
  configuracao_.Oferecer(Configuracao);
}

void TLeitorStomp::AssociaThreadAguardaResposta(const std::string& GUID, IAguardaResposta* Objeto) {
  registro_->AssociaThreadAguardaResposta(GUID, Objeto);
}
void TLeitorStomp::DesassociaThreadAguardaResposta(const std::string& GUID) {
  registro_->DesassociaThreadAguardaResposta(GUID);
}
void TLeitorStomp::InformarThreadAguardaResposta(const std::string& GUID,
                                                 contracts::TROComplexType* Resposta) {
  registro_->InformarThreadAguardaResposta(GUID, Resposta);
}

// Only asks for the stop and returns; the loop ends on its own thread, and joining is left to the
// destructor.
void TLeitorStomp::ForcarTerminate() {
  fLog->Adicionar("Término forçado pelo Gerenciador de Comunicação", true, TLogLevel::stError);
  parar_.request_stop();
}

void TLeitorStomp::Pausa(Milliseconds tempo) {
  platform::SleepUnlessStopped(clock_, tempo, parar_.get_token());
}

// Used for the first connection and for each later one. A failure both requests the stop and
// throws, so the reader ends instead of trying again. Once a stop has been requested it returns
// without connecting.
void TLeitorStomp::CriarServico() {
  if (parar_.stop_requested()) return;
  Pausa(Milliseconds{100});
  // A client that is still connected is not replaced: the reader is stopped instead. A caller that
  // wants a new connection must drop the old client first, as AplicarAtualizacao does.
  if (fStompReceber && fStompReceber->Connected()) {
    fLog->Adicionar("Não recriado o serviço! - TERMINATE", false, TLogLevel::stError);
    parar_.request_stop();
    return;
  }
  try {
    fLog->Adicionar(
        fmt::format("Tentar conexão com ActiveMQ [{}:{}] - Tópico: {}", fIP, fPorta, fTopico), true,
        TLogLevel::stError);
    platform::StompConnectOptions options;
    options.host = fIP;
    options.port = fPorta;
    options.login = opcoes_.user;
    options.passcode = opcoes_.password;
    options.connect_timeout = Milliseconds{opcoes_.connect_timeout_ms};
    const size_t limite = opcoes_.max_message_size;
    // The client may read bodies up to twice the limit, so that AceitarMensagem can refuse the
    // ones in between with a log line: with a limit of 1000, a body of 1500 bytes is read and then
    // refused. The test before doubling keeps a huge limit from overflowing.
    options.limits.max_body_bytes = limite > SIZE_MAX / 2 ? SIZE_MAX : limite * 2;
    fStompReceber.reset();
    fStompReceber = std::make_unique<platform::StompClient>(options, clock_);
    // The receipt tells that the subscription is active before the reader reports itself ready.
    fStompReceber->SendWithReceipt("SUBSCRIBE", {{"destination", fTopico}, {"ack", "auto"}}, {},
                                   Milliseconds{opcoes_.receipt_wait_ms});
    fLog->Adicionar("Conexão estabelecida com sucesso!", true, TLogLevel::stDebug);
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(e, "CriarServico", true);
    parar_.request_stop();
    throw;
  }
}

// Runs on the reader thread between two reads, so the client and the connection fields change
// while no read is under way. Tomar gives each change once; with none pending this costs only a
// lock.
void TLeitorStomp::AplicarAtualizacao() {
  const auto pendente = configuracao_.Tomar();
  if (!pendente) return;
  // Messages already taken do not wait for the new connection.
  IniciarPendentes();
  const TConfigServidoresStomp& nova = *pendente;
  fLog->Adicionar("Aplicar atualização", false, TLogLevel::stError);
  // Without dropping the client here, CriarServico would find it connected and stop the reader.
  if (fStompReceber) fStompReceber->Disconnect();
  fStompReceber.reset();
  // Only the receiver and the log prefix follow the new name. The topic comes from the application
  // name and stays as it was.
  if (!StringsIguais(nova.IdentificadorDestinatario, fReceiver)) {
    fReceiver = nova.IdentificadorDestinatario;
    fLog->SetPrefixo("logLeitor" + fReceiver + "_");
  }
  fIP = nova.Ip;
  fPorta = nova.Porta;
  fTempoEspera = nova.TempoEspera;
  CriarServico();
}

// Execute calls this on each pass, but the list is walked at most about once a second; the first
// call walks it at once. Finished tasks are dropped, old ones are told to stop, and still older
// ones are dropped even if they are running.
void TLeitorStomp::VerificarThreadsPresas() {
  const platform::SteadyTime agora = clock_.SteadyNow();
  if (fTempoVerificacaoThreads && agora - *fTempoVerificacaoThreads <= kIntervaloReaper) return;
  // Tasks dropped from the list are freed on a pool thread: a pass may drop tens of thousands,
  // and freeing them here would hold up reading.
  std::vector<std::shared_ptr<TProcessarSolicitacoes>> removidas_lista;
  {
    std::lock_guard lock(lista_mutex_);
    const platform::SteadyTime anotado = clock_.SteadyNow();
    int removidas = 0;
    // One pass that keeps the tasks still tracked, so a long list costs linear time.
    const size_t tamanho = fListas.size();
    size_t mantidas = 0;
    for (size_t indice = 0; indice < tamanho; ++indice) {
      auto& tarefa = fListas[indice];
      // Positions and length as seen by a walk that removes entries in place.
      const size_t posicao = mantidas;
      // With three tasks of which the first has finished, that one is logged as 00 of 03 and the
      // next as 00 of 02.
      const size_t comprimento = tamanho - static_cast<size_t>(removidas);
      if (tarefa->Finalizado()) {
        LogFormatted(*fLog, true, TLogLevel::stDebug, "[{}] Removendo item EXECUTADO {:02d} de {:02d}",
                     tarefa->Identificador(), posicao, comprimento);
        ++removidas;
        removidas_lista.push_back(std::move(tarefa));
        continue;
      }
      // Whole seconds, rounded down: with a limit of 60, a task passes the test below only from 61
      // seconds on.
      const auto idade = duration_cast<seconds>(anotado - tarefa->CriadoEm()).count();
      // Interrompido keeps a task that was already interrupted from being logged and told again on
      // every pass.
      if (idade > opcoes_.task_stop_after_s && !tarefa->Interrompido()) {
        fLog->Adicionar(
            fmt::format("[{}] Setando TERMINATE por TIMEOUT {:02d} de {:02d} - Criado em [{}] {}",
                        tarefa->Identificador(), posicao, comprimento,
                        HoraMinSeg(tarefa->DataHoraCriacao()), tarefa->getUltimoLog()),
            true, TLogLevel::stError);
        tarefa->Finalizar();
      }
      // Tested apart from the stop above, so a task past both limits is told to stop and dropped
      // in the same pass.
      if (idade > opcoes_.task_forget_after_s) {
        // No longer tracked here; the pool still owns the task and frees it when it ends.
        fLog->Adicionar(
            fmt::format("[{}] FORÇAR TERMINO item TIMEOUT {:02d} de {:02d} - Criado em [{}] {}",
                        tarefa->Identificador(), posicao, comprimento,
                        HoraMinSeg(tarefa->DataHoraCriacao()), tarefa->getUltimoLog()),
            true, TLogLevel::stError);
        ++removidas;
        removidas_lista.push_back(std::move(tarefa));
        continue;
      }
      // Kept tasks move down over the gaps in their old order. Slots from mantidas on hold nothing
      // needed any more, and the resize below cuts them off.
      if (mantidas != indice) fListas[mantidas] = std::move(tarefa);
      ++mantidas;
    }
    fListas.resize(mantidas);
    // Taken at the end of the walk, so a slow pass does not make the next one due at once.
    fTempoVerificacaoThreads = clock_.SteadyNow();
    if (removidas > 0)
      fLog->Adicionar(
          fmt::format("{:02d} Threads removidas em {:03d} milisegundos - restam: {:02d}", removidas,
                      duration_cast<Milliseconds>(clock_.SteadyNow() - anotado).count(),
                      fListas.size()),
          true, TLogLevel::stWarning);
  }
  pool_->RecolherOciosas();
  // The list is cleared explicitly inside the job, so its references go on the pool thread even if
  // the job object itself lives longer.
  if (!removidas_lista.empty())
    pool_->Executar([lixo = std::make_shared<decltype(removidas_lista)>(
                         std::move(removidas_lista))] { lixo->clear(); },
                    false);
}

// Turns one frame into a task waiting in pendentes_. passo and identificador belong to Execute,
// whose handler logs them when something here throws. The frame's body is moved out, so the caller
// must not use it afterwards.
void TLeitorStomp::AceitarMensagem(platform::StompFrame& frame,
                                   platform::SteadyTime inicio_leitura, std::string& passo,
                                   std::string& identificador) {
  passo = "Calcular ID";
  FormatarIdentificadorMensagem(partes_locais_(clock_.Now()), contador_, identificador);
  ++desde_amostra_;

  passo = "Interpretar Headers";
  TDadosSolicitacao dados;
  dados.Sender = frame.Header(kHeaderSender);
  dados.Funcao = frame.Header(kHeaderFuncao);
  dados.TopicoOrigem = frame.Header(kHeaderTopicoResposta);
  const std::string_view data_hora = frame.HeaderView(kHeaderDataHoraEnvio);
  dados.Identificador = identificador;

  passo = "Logar Tempo Procedimento";
  const platform::SteadyTime agora = clock_.SteadyNow();
  // True for the first message and then for the first one at least 15 seconds after the last
  // sample. That message is logged at stError, the others at stWarning, and it refreshes the
  // figures for packets read and delay.
  const bool amostra = !amostra_ || duration_cast<seconds>(agora - *amostra_) >= kIntervaloAmostra;
  if (amostra) {
    amostra_ = agora;
    fQtdePacotesLidos = desde_amostra_;
    const auto enviado = DataHoraParaDateTime(data_hora, clock_, *fLog);
    const auto lido = platform::TDateTime::FromLocal(clock_.Now());
    const int64_t diferenca = lido.TotalMilliseconds() - enviado.TotalMilliseconds();
    // The difference compares the sender's clock with this one and may be negative. Sent at
    // 10:00:00.500 and read at 10:00:00.750 gives 250; a sender whose clock is ahead gives 0
    // instead of a huge unsigned number.
    fTempoDiferencaLeituraPacote =
        static_cast<uint32_t>(std::clamp<int64_t>(diferenca, 0, UINT32_MAX));
    desde_amostra_ = 0;
  }
  const TLogLevel nivel = amostra ? TLogLevel::stError : TLogLevel::stWarning;
  // LogFormatted tests the level too, but its arguments are worked out before the call; this test
  // saves masking the body for a line that is not written.
  if (NivelPassa(fLog->LogLevel(), nivel))
    LogFormatted(*fLog, false, nivel,
                 "Msg: Sender[{}] ID[{}] TempoLeituraStomp[{:03d}] TopicoResposta[{}] "
                 "Funcao[{}] DataHora[{}] - Texto[{}]",
                 dados.Sender, identificador,
                 duration_cast<Milliseconds>(agora - inicio_leitura).count(), dados.TopicoOrigem,
                 dados.Funcao, data_hora, MascararSegredos(frame.body, mascarado_));

  passo = "Processar Solicitacoes";
  // Comes after the log line, so a refused message still leaves its headers and masked text there.
  // Refusing is no failure: the caller goes on as after an accepted message.
  if (frame.body.size() > opcoes_.max_message_size) {
    fLog->Adicionar(fmt::format("[{}] Mensagem recusada: corpo de {} bytes acima do limite de {} "
                                "- Sender[{}] Funcao[{}]",
                                identificador, frame.body.size(), opcoes_.max_message_size,
                                dados.Sender, dados.Funcao),
                    true, TLogLevel::stError);
    return;
  }
  // Must stay after the last use of frame.body, in the log line and the size check.
  dados.Mensagem = std::move(frame.body);
  dados.Log = fLog;
  // Plain pointers: the functions are stored without an allocation each, and the task keeps
  // what they point at.
  const VinculoRegistro* vinculo = vinculo_.get();
  // The registry is held weakly: a task that outlives the reader finds it gone, and the call does
  // nothing.
  dados.Associar = [vinculo](const std::string& guid, IAguardaResposta* objeto) {
    if (auto r = vinculo->registro.lock()) r->AssociaThreadAguardaResposta(guid, objeto);
  };
  dados.Desassociar = [vinculo](const std::string& guid) {
    if (auto r = vinculo->registro.lock()) r->DesassociaThreadAguardaResposta(guid);
  };
  dados.Informar = [vinculo](const std::string& guid, contracts::TROComplexType* resposta) {
    if (auto r = vinculo->registro.lock()) r->InformarThreadAguardaResposta(guid, resposta);
  };
  // Keeps the object behind the plain pointer above alive for as long as the task holds its data.
  dados.Vinculo = vinculo_;
  // Only a pointer, so the clock must outlive the tasks, including those still running after the
  // reader has been destroyed.
  dados.Clock = &clock_;
  std::shared_ptr<TProcessarSolicitacoes> tarefa = fProcessarSolicitacoes(std::move(dados));
  if (!tarefa) throw std::runtime_error("the request-processing class made no task");
  {
    std::lock_guard lock(lista_mutex_);
    fListas.push_back(tarefa);
  }
  // Started with the others of the same read, before the reader waits for the network.
  TProcessarSolicitacoes* rodar = tarefa.get();
  // The function holds a plain pointer; the shared pointer stored beside it keeps the task alive
  // even if fListas drops it first.
  pendentes_.push_back({[rodar] { rodar->Rodar(); }, std::move(tarefa)});
}

// Called on the reader thread only, like the code that fills pendentes_, so the batch needs no
// lock.
void TLeitorStomp::IniciarPendentes() { pool_->ExecutarLote(pendentes_); }

// Errors are caught at two levels. The inner handler covers reading and upkeep and makes a new
// connection; the outer one covers message handling and a connection that could not be made again,
// and counts failures.
void TLeitorStomp::Execute(std::stop_token stop) {
  platform::SystemTime batimento = clock_.Now();
  // Number of the current try: failures one and two raise it to 2 and 3, the third stops the
  // reader. Any frame that gets through sets it back to 1.
  int falhas = 1;
  contador_ = 0;
  amostra_.reset();
  desde_amostra_ = 0;
  // Kept from one pass to the next with their memory.
  std::string passo;
  std::string identificador;
  while (!stop.stop_requested()) {
    passo.clear();
    identificador.clear();
    try {
      // The frame's strings keep their memory from one message to the next.
      platform::StompFrame& frame = quadro_;
      bool chegou = false;
      passo = "Ler Stomp";
      while (!chegou && !stop.stop_requested()) {
        platform::SteadyTime inicio_leitura = clock_.SteadyNow();
        try {
          passo = "AplicarAtualizacao";
          AplicarAtualizacao();
          passo = "VerificarThreadsPresas";
          VerificarThreadsPresas();
          passo = "Ler Stopm";
          inicio_leitura = clock_.SteadyNow();
          if (!fStompReceber) throw std::runtime_error("no broker connection");
          // While tasks wait to be started, only what has already arrived is taken; they are
          // started before any wait (and after a bounded number of frames).
          if (!pendentes_.empty() && pendentes_.size() < kPendentesMaximo)
            chegou = fStompReceber->Receive(frame, Milliseconds{0}, stop);
          // With 64 tasks waiting the poll above is skipped, so chegou is still false and the full
          // batch is started here as well.
          if (!chegou && !pendentes_.empty()) {
            passo = "Processar Solicitacoes";
            IniciarPendentes();
            passo = "Ler Stopm";
            // Taken again so that the time spent starting tasks does not count as reading time in
            // the log line.
            inicio_leitura = clock_.SteadyNow();
          }
          // The wait is bounded, so even on a silent topic the loop comes back to look for a new
          // configuration and for stuck tasks.
          if (!chegou) chegou = fStompReceber->Receive(frame, Milliseconds{fTempoEspera.load()}, stop);
          passo = "Tempo Leitura";
          // Reached only when the reads did not throw. The first pass writes the line at once; the
          // next is due 30 minutes after the previous due time, not after the moment of writing.
          if (clock_.Now() >= batimento) {
            fLog->Adicionar("fStompReceber.Receive - OK", false, TLogLevel::stError);
            batimento += kIntervaloBatimento;
          }
        } catch (const std::exception& e) {
          chegou = false;
          fLog->AdicionarErroCritico(e, passo + " - Tentar Reconectar AMQ", true);
          // Messages taken before the failure do not wait for the new connection.
          passo = "Processar Solicitacoes";
          IniciarPendentes();
          passo = "TLeitorStomp.Execute.CriarServico";
          // If the connection had already failed in AplicarAtualizacao, the stop is requested and
          // this returns at once. A new failure here goes on to the outer handler.
          CriarServico();
        }
        if (chegou) {
          passo = "Verificar Receiver";
          // Messages for other receivers on the same topic are passed over, but they still show
          // that reading works and reset the failure count.
          if (MensagemParaMim(frame.HeaderView(kHeaderReceiver), fReceiver)) {
            const std::string_view id = frame.HeaderView(kHeaderMessageId);
            // A message without an id cannot be recognised as a repeat and is always accepted.
            if (!id.empty() && !seen_->FirstTime(id)) {
              // Sent again after the broker took it but its receipt was lost.
              if (NivelPassa(fLog->LogLevel(), TLogLevel::stDebug))
                fLog->Adicionar(fmt::format("Mensagem repetida descartada: ID[{}] Sender[{}] "
                                            "Funcao[{}]",
                                            id, frame.Header(kHeaderSender),
                                            frame.Header(kHeaderFuncao)),
                                true, TLogLevel::stDebug);
            } else {
              try {
                AceitarMensagem(frame, inicio_leitura, passo, identificador);
              } catch (...) {
                // Moves on after a failure too, so the next message does not get the number of the
                // failed one. It runs from 0 to 9999 and starts over.
                contador_ = (contador_ + 1) % 10000;
                throw;
              }
              passo = "Limpar Variaveis";
              contador_ = (contador_ + 1) % 10000;
            }
          }
          passo = "Resetar Tentativas";
          falhas = 1;
        }
      }
    } catch (const std::exception& e) {
      fLog->AdicionarErroCritico(e,
                                 fmt::format("TLeitorStomp.Execute.{} na tentativa: {} - ID[{}]",
                                             passo, falhas, identificador),
                                 true);
      if (falhas == 3)
        parar_.request_stop();
      else
        ++falhas;
    }
  }
  // Tasks from frames read before the stop are still handed to the pool. Has a handler of its own
  // so that a failure here does not keep Terminar from running.
  try {
    IniciarPendentes();
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(e, "TLeitorStomp.Execute.Processar Solicitacoes", true);
  }
  fLog->Adicionar("* * * * Saindo função EXECUTE", true, TLogLevel::stError);
  Terminar();
}

void TLeitorStomp::Terminar() {
  try {
    fLog->Adicionar(
        fmt::format("INICIANDO DESTROY - [{}] ITENS NA LISTA", registro_->Quantidade()), true,
        TLogLevel::stError);
    registro_->Limpar();
    if (fStompReceber) fStompReceber->Disconnect();
    // Set before the callback, so that the owner already sees the reader as ended.
    terminado_ = true;
    // Runs on the reader thread, and this object is used again right after it. The owner must
    // therefore leave destroying the reader to another thread, whose join waits for this function
    // to finish.
    if (FAoTerminarProcedure) FAoTerminarProcedure(*this);
    fLog->Adicionar("FINALIZADO DESTROY", true, TLogLevel::stError);
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(e, "TLeitorStomp.Terminar", true);
  }
}

}  // namespace quorvel::common
