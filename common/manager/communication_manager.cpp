#include "common/manager/communication_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>

#include "common/log/quorvel_logger.h"

namespace quorvel::common {

namespace {

constexpr auto kPassoEspera = platform::Milliseconds{334};
constexpr auto kEsperaReinicio = std::chrono::minutes{1};
constexpr auto kEsperaAposTeste = std::chrono::seconds{1};
constexpr long kSegundosReinicioRapido = 30;

}  // namespace

CommunicationManager::CommunicationManager(platform::Clock& clock,
                                           std::unique_ptr<BrokerThreadFactory> fabrica,
                                           BrokerOptions opcoes)
    : clock_(clock),
      fabrica_(std::move(fabrica)),
      opcoes_(std::move(opcoes)),
      fila_(std::make_shared<StompSendQueue>(opcoes_.tamanho_maximo_fila, clock)),
      // Ten minutes back, so that the first start neither stops anything nor waits.
      ultimo_inicio_(clock.Now() - std::chrono::minutes{10}),
      liberacao_(clock.Now() - std::chrono::minutes{10}) {}

CommunicationManager::~CommunicationManager() {
  inicio_.request_stop();
  if (inicio_.joinable()) inicio_.join();
  TerminarGerenciamentoComunicacao();
  std::vector<std::shared_ptr<void>> todos;
  {
    std::lock_guard lock(mutex_);
    todos.push_back(std::move(leitor_));
    todos.push_back(std::move(escritor_));
    for (auto& r : replicas_) todos.push_back(std::move(r.escritor));
    replicas_.clear();
    for (auto& e : encerrados_) todos.push_back(std::move(e));
    encerrados_.clear();
  }
  todos.clear();  // joins, outside the lock: the threads' end procedures take it
}

std::function<void()> CommunicationManager::EndProcedureOf(uint64_t id) {
  return [this, id] { LimparThread(id); };
}

void CommunicationManager::JoinEnded() {
  std::vector<std::shared_ptr<void>> juntar;
  {
    std::lock_guard lock(mutex_);
    juntar.swap(encerrados_);
  }
}

void CommunicationManager::IniciarGerenciamentoComunicacao(const StartParameters& p,
                                                           std::stop_token stop) {
  std::lock_guard inicio(inicio_mutex_);
  const auto agora = clock_.Now();
  bool parar_tudo = false;
  {
    std::lock_guard lock(mutex_);
    // Whole seconds between the two moments, whichever is later (the wall clock may be set back).
    const auto passados = std::abs(
        std::chrono::duration_cast<std::chrono::seconds>(agora - ultimo_inicio_).count());
    if (passados <= kSegundosReinicioRapido) {
      parar_tudo = true;
      liberacao_ = agora + kEsperaReinicio;
    }
  }
  if (parar_tudo) TerminarGerenciamentoComunicacao();

  while (true) {
    std::optional<platform::SystemTime> ate;
    {
      std::lock_guard lock(mutex_);
      ate = liberacao_;
    }
    if (!ate || clock_.Now() >= *ate) break;
    if (stop.stop_requested()) return;
    platform::SleepUnlessStopped(clock_, kPassoEspera, stop);
  }
  JoinEnded();

  if (p.ProcessarSolicitacoes) {
    std::shared_ptr<BrokerReader> anterior;
    bool criar = false;
    {
      std::lock_guard lock(mutex_);
      if (!leitor_ || leitor_->EstaTerminada()) {
        criar = true;
        anterior = std::move(leitor_);
        topico_aplicacao_ = p.Aplicacao;
      }
    }
    if (criar) {
      if (anterior) {
        anterior->ForcarTerminate();
        anterior.reset();  // joined before a new reader subscribes to the same topic
      }
      if (p.LogLeitor) CorrigirDiretorio(*p.LogLeitor, p.Aplicacao);
      uint64_t id;
      {
        std::lock_guard lock(mutex_);
        id = ++proximo_id_;
      }
      std::shared_ptr<BrokerReader> novo = fabrica_->CreateReader(
          {p.ProcessarSolicitacoes, p.Identificador, p.Aplicacao, p.IP, p.Porta, p.TempoEspera,
           p.LogLeitor, EndProcedureOf(id)});
      std::lock_guard lock(mutex_);
      leitor_ = std::move(novo);
      leitor_id_ = id;
    }
  }

  {
    std::shared_ptr<BrokerWriter> anterior;
    bool criar = false;
    std::string nome_pasta;
    {
      std::lock_guard lock(mutex_);
      if (!escritor_ || !escritor_->Conectado()) {
        criar = true;
        anterior = std::move(escritor_);
        nome_pasta = topico_aplicacao_.empty() ? p.Identificador : topico_aplicacao_;
        log_escritor_ = p.LogEscritor;
      }
    }
    if (criar) {
      if (anterior) {
        // Stopped and joined first: one writer at a time takes from the queue.
        anterior->ForcarTerminate();
        anterior.reset();
      }
      if (p.LogEscritor) CorrigirDiretorio(*p.LogEscritor, nome_pasta);
      uint64_t id;
      {
        std::lock_guard lock(mutex_);
        id = ++proximo_id_;
      }
      std::shared_ptr<BrokerWriter> novo = fabrica_->CreateWriter(
          {p.Identificador, p.IP, p.Porta, p.LogEscritor, false, fila_, EndProcedureOf(id)});
      std::lock_guard lock(mutex_);
      escritor_ = std::move(novo);
      escritor_id_ = id;
    }
  }

  std::lock_guard lock(mutex_);
  ultimo_inicio_ = clock_.Now();
  liberacao_.reset();
}

bool CommunicationManager::StartInBackground(StartParameters parametros, StartFinished finished) {
  if (iniciando_.exchange(true)) return false;
  if (inicio_.joinable()) inicio_.join();
  inicio_ = std::jthread([this, p = std::move(parametros),
                          finished = std::move(finished)](std::stop_token stop) {
    try {
      IniciarGerenciamentoComunicacao(p, stop);
      std::lock_guard lock(mutex_);
      ultima_falha_.clear();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mutex_);
        ultima_falha_ = e.what();
      }
      if (!finished && p.LogEscritor)
        p.LogEscritor->AdicionarErroCritico(e, "IniciarGerenciamentoComunicacao", true);
      if (finished) finished(&e);
      iniciando_ = false;
      return;
    }
    if (finished) finished(nullptr);
    iniciando_ = false;
  });
  return true;
}

void CommunicationManager::AbandonStart() {
  inicio_.request_stop();
  if (inicio_.joinable()) inicio_.join();
}

std::string CommunicationManager::LastStartFailure() const {
  std::lock_guard lock(mutex_);
  return ultima_falha_;
}

bool CommunicationManager::GerenciamentoIniciado() {
  std::lock_guard lock(mutex_);
  const bool iniciado =
      leitor_ && !leitor_->EstaTerminada() && escritor_ && escritor_->Conectado();
  if (!iniciado && !liberacao_) liberacao_ = clock_.Now() + kEsperaAposTeste;
  return iniciado;
}

CommunicationManager::Threads CommunicationManager::CurrentThreads() const {
  std::lock_guard lock(mutex_);
  Threads threads{leitor_, escritor_, {}};
  for (const auto& r : replicas_)
    if (r.escritor) threads.replicas.push_back(r.escritor);
  return threads;
}

void CommunicationManager::TerminarGerenciamentoComunicacao() {
  const Threads threads = CurrentThreads();
  if (threads.leitor) threads.leitor->ForcarTerminate();
  if (threads.escritor) {
    threads.escritor->ForcarTerminate();
    for (const auto& r : threads.replicas) r->ForcarTerminate();
  }
}

void CommunicationManager::AplicarAlteracaoGerenteComunicacao(
    const TConfigServidoresStomp& Configuracao, TLogLevel NivelLog) {
  const Threads threads = CurrentThreads();
  if (threads.leitor) threads.leitor->AlterarConfiguracao(Configuracao, NivelLog);
  if (threads.escritor) threads.escritor->AlterarConfiguracao(Configuracao, NivelLog);
  for (const auto& r : threads.replicas) {
    try {
      r->Log().SetLogLevel(NivelLog);
    } catch (...) {
      // one replica that cannot take the level does not keep the others from it
    }
  }
}

void CommunicationManager::KeepCopy(StompSendQueue& fila, TItemStomp item,
                                        TQuorvelLogger* log) {
  auto adicionado = fila.Adicionar(std::move(item));
  if (adicionado.descartado && log)
    log->AdicionarErroCritico(
        nullptr,
        fmt::format("Fila de envio cheia: descartada a mensagem mais antiga [{} - {}]",
                    adicionado.descartado->TopicoEscrita, adicionado.descartado->NomeFuncao),
        true);
}

void CommunicationManager::EnviarMensagemServidores(const std::string& Destinatario,
                                                    const std::string& Topico,
                                                    const std::string& Funcao,
                                                    const std::string& Mensagem) {
  std::shared_ptr<BrokerWriter> escritor;
  std::vector<std::shared_ptr<BrokerWriter>> replicas;
  std::vector<std::shared_ptr<StompSendQueue>> filas_vazias;
  std::string resposta;
  std::shared_ptr<TQuorvelLogger> log;
  {
    std::lock_guard lock(mutex_);
    escritor = escritor_;
    for (const auto& r : replicas_) {
      if (r.escritor)
        replicas.push_back(r.escritor);
      else if (r.fila)
        filas_vazias.push_back(r.fila);
    }
    resposta = topico_aplicacao_;
    log = log_escritor_;
  }
  if (escritor)
    escritor->Enviar(Destinatario, Topico, resposta, Funcao, Mensagem);
  else  // no writer now: the message waits for the next one
    KeepCopy(*fila_, TItemStomp(Destinatario, Topico, resposta, Funcao, Mensagem), log.get());
  for (const auto& r : replicas) r->Enviar(Destinatario, Topico, resposta, Funcao, Mensagem);
  for (const auto& f : filas_vazias)
    KeepCopy(*f, TItemStomp(Destinatario, Topico, resposta, Funcao, Mensagem), log.get());
}

std::optional<ReaderStatistics> CommunicationManager::Statistics() const {
  std::shared_ptr<BrokerReader> leitor;
  {
    std::lock_guard lock(mutex_);
    leitor = leitor_;
  }
  if (!leitor) return std::nullopt;
  return ReaderStatistics{leitor->QtdePacotesLidos(), leitor->TempoDiferencaLeituraPacote()};
}

uint64_t CommunicationManager::CreateReplica(const std::string& Nome, const std::string& Sender,
                                            const std::string& IP, int Porta,
                                            std::shared_ptr<TQuorvelLogger> Log) {
  uint64_t id;
  std::shared_ptr<StompSendQueue> fila;
  {
    std::lock_guard lock(mutex_);
    id = ++proximo_id_;
    for (const auto& r : replicas_)
      if (r.nome == Nome) fila = r.fila;
  }
  if (!fila) fila = std::make_shared<StompSendQueue>(opcoes_.tamanho_maximo_fila, clock_);
  std::shared_ptr<BrokerWriter> escritor =
      fabrica_->CreateWriter({Sender, IP, Porta, std::move(Log), true, fila, EndProcedureOf(id)});
  std::lock_guard lock(mutex_);
  for (auto& r : replicas_)
    if (r.nome == Nome) {
      if (r.escritor) {
        r.escritor->ForcarTerminate();
        encerrados_.push_back(std::move(r.escritor));
      }
      r.escritor = std::move(escritor);
      r.id = id;
      r.fila = fila;
      return id;
    }
  replicas_.push_back({Nome, std::move(escritor), id, fila});
  return id;
}

uint64_t CommunicationManager::AddReplica(const std::string& Nome,
                                                std::shared_ptr<BrokerWriter> Escritor) {
  std::lock_guard lock(mutex_);
  const uint64_t id = ++proximo_id_;
  for (auto& r : replicas_)
    if (r.nome == Nome) {
      if (r.escritor) encerrados_.push_back(std::move(r.escritor));
      r.escritor = std::move(Escritor);
      r.id = id;
      r.fila.reset();
      return id;
    }
  replicas_.push_back({Nome, std::move(Escritor), id, nullptr});
  return id;
}

void CommunicationManager::RemoveReplica(const std::string& Nome) {
  std::lock_guard lock(mutex_);
  for (auto it = replicas_.begin(); it != replicas_.end(); ++it)
    if (it->nome == Nome) {
      if (it->escritor) {
        it->escritor->ForcarTerminate();
        encerrados_.push_back(std::move(it->escritor));
      }
      replicas_.erase(it);
      return;
    }
}

std::vector<CommunicationManager::ReplicaEntry> CommunicationManager::ListaReplicacao() const {
  std::lock_guard lock(mutex_);
  std::vector<ReplicaEntry> lista;
  for (const auto& r : replicas_) lista.push_back({r.nome, r.escritor != nullptr});
  return lista;
}

void CommunicationManager::LimparThread(uint64_t id) {
  std::lock_guard lock(mutex_);
  if (leitor_ && leitor_id_ == id) {
    encerrados_.push_back(std::move(leitor_));
    return;
  }
  if (escritor_ && escritor_id_ == id) {
    encerrados_.push_back(std::move(escritor_));
    return;
  }
  for (auto& r : replicas_)
    if (r.escritor && r.id == id) {
      encerrados_.push_back(std::move(r.escritor));
      return;
    }
}

void CommunicationManager::AssociaThreadAguardaResposta(const std::string& GUID,
                                                        IAguardaResposta* Objeto) {
  std::shared_ptr<BrokerReader> leitor;
  {
    std::lock_guard lock(mutex_);
    leitor = leitor_;
  }
  if (leitor) leitor->Registro()->AssociaThreadAguardaResposta(GUID, Objeto);
}

void CommunicationManager::DesassociaThreadAguardaResposta(const std::string& GUID) {
  std::shared_ptr<BrokerReader> leitor;
  {
    std::lock_guard lock(mutex_);
    leitor = leitor_;
  }
  if (leitor) leitor->Registro()->DesassociaThreadAguardaResposta(GUID);
}

std::string CommunicationManager::TopicoAplicacao() const {
  std::lock_guard lock(mutex_);
  return topico_aplicacao_;
}

bool CommunicationManager::HasReader() const {
  std::lock_guard lock(mutex_);
  return leitor_ != nullptr;
}

bool CommunicationManager::HasWriter() const {
  std::lock_guard lock(mutex_);
  return escritor_ != nullptr;
}

platform::SystemTime CommunicationManager::DataHoraUltimoInicio() const {
  std::lock_guard lock(mutex_);
  return ultimo_inicio_;
}

std::optional<platform::SystemTime> CommunicationManager::DataHoraLiberacao() const {
  std::lock_guard lock(mutex_);
  return liberacao_;
}

void CommunicationManager::Finalizar() {
  std::lock_guard lock(mutex_);
  topico_aplicacao_.clear();
}

void CorrigirDiretorio(TQuorvelLogger& Log, const std::string& Nome) {
  const std::string pasta = Log.Diretorio();
  if (pasta.find(Nome) == std::string::npos) Log.SetDiretorio(pasta + Nome);
}

}  // namespace quorvel::common
