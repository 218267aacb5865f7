#include "tunnel/broker/broker_side.h"

#include <fmt/format.h>

#include "tunnel/broker/message_bodies.h"
#include "tunnel/broker/tunnel_requests.h"

namespace quorvel::tunnel {

namespace {
std::shared_ptr<common::TQuorvelLogger> NovoLog(platform::Clock& clock,
                                                const std::filesystem::path& pasta, int dias,
                                                common::TLogLevel nivel) {
  auto log = std::make_shared<common::TQuorvelLogger>(clock);
  log->SetPrefixo("log_");
  log->SetDiretorio((pasta / "").string());
  log->SetMaximoDias(dias);
  log->SetMultiThread(true);
  log->SetLogLevel(nivel);
  return log;
}
}  // namespace

BrokerSide::BrokerSide(platform::Clock& clock, TunnelLogs& logs, common::TQuorvelLogger& main_log,
                       BrokerSideOptions options)
    : clock_(clock),
      logs_(logs),
      main_log_(main_log),
      options_(std::move(options)),
      log_leitor_(NovoLog(clock, options_.pasta_logs / "ActiveMQ" / "Leitor", 15, options_.NivelLog)),
      log_escritor_(
          NovoLog(clock, options_.pasta_logs / "ActiveMQ" / "Escritor", 15, options_.NivelLog)),
      log_gerenciador_(clock),
      manager_(std::make_unique<common::CommunicationManager>(clock, common::NovaFabricaStomp(clock))),
      gateway_(*manager_),
      buffer_(options_.pasta_buffer, clock, logs) {
  log_gerenciador_.SetPrefixo("GerenciadorIntegracaoTunelStomp");
  log_gerenciador_.SetDiretorio((options_.pasta_logs / "ThreadsComandos" / "").string());
  log_gerenciador_.SetLogLevel(common::TLogLevel::stDebug);
  log_gerenciador_.SetMultiThread(true);
  // A replay that the end of the process interrupted is taken up again from the start.
  buffer_.RecuperarInterrompidos();
  relay_ = std::make_unique<TAVLThreadEnvio>(gateway_, buffer_, logs_, clock_,
                                             options_.string_comandos_buffer, options_.relay,
                                             [this] { ImportarBuffer(); });
  replay_ = std::jthread([this](std::stop_token stop) { ReplayLoop(stop); });
}

BrokerSide::~BrokerSide() { Stop(); }

void BrokerSide::Attach(ConnectionRegistry& registry) {
  ambiente_.reset(new AmbienteIntegracao{registry, gateway_, clock_, log_gerenciador_, main_log_,
                                         options_.timing});
  gerenciador_ = std::make_unique<TGerenciadorIntegracaoTunelStomp>(*ambiente_);
}

bool BrokerSide::AtivarBroker(std::stop_token stop) {
  if (!manager_) return false;
  if (manager_->GerenciamentoIniciado()) return true;
  main_log_.Adicionar(fmt::format("Ativando ActiveMQ {}:{}", options_.IP, options_.Porta), true);
  common::ParametrosInicio p;
  if (gerenciador_) p.ProcessarSolicitacoes = TProcessarSolicitacoesTunel::Classe(*ambiente_, *gerenciador_);
  p.Aplicacao = options_.Topico;
  p.Identificador = options_.Identificador;
  p.IP = options_.IP;
  p.Porta = options_.Porta;
  p.TempoEspera = kTempoEsperaBroker;
  p.LogEscritor = log_escritor_;
  p.LogLeitor = log_leitor_;
  try {
    manager_->IniciarGerenciamentoComunicacao(p, stop);
  } catch (const std::exception& e) {
    main_log_.AdicionarErroCritico(e, "AtivarTimer.IniciarGerenciamentoComunicacao", false);
  }
  const bool iniciado = manager_->GerenciamentoIniciado();
  main_log_.Adicionar(std::string("Gerenciamento ActiveMQ ") + (iniciado ? "Ok" : "Falhou"), true,
                      {}, common::TLogLevel::stError);
  // Back after an outage (or up for the first time): what waits in the buffer files goes now.
  if (iniciado) ImportarBuffer();
  return iniciado;
}

void BrokerSide::ImportarBuffer() {
  {
    std::lock_guard lock(replay_mutex_);
    replay_pedido_ = true;
  }
  replay_cv_.notify_all();
}

void BrokerSide::ReplayLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(replay_mutex_);
      std::stop_callback acordar(stop, [this] {
        std::lock_guard l(replay_mutex_);
        replay_cv_.notify_all();
      });
      clock_.WaitFor(replay_cv_, lock, options_.intervalo_replay,
                     [&] { return replay_pedido_ || stop.stop_requested(); });
      if (stop.stop_requested()) return;
      replay_pedido_ = false;
    }
    try {
      buffer_.Reproduzir(
          [this](const LinhaBuffer& l, const std::string& i) { return EnviarLinha(l, i); },
          [this] { return platform::Milliseconds{std::max(0, options_.delay_buffer())}; },
          [&stop] { return stop.stop_requested(); });
    } catch (const std::exception& e) {
      logs_.Main(LineLevel::Debug, fmt::format("Erro na sincronizacao: {}", e.what()));
    }
  }
}

BufferFiles::Envio BrokerSide::EnviarLinha(const LinhaBuffer& l, const std::string& informacao) {
  const std::string topico = TopicoPorPeriferico(l.Periferico);
  if (topico == "ServidorGenerico") return BufferFiles::Envio::SemTopico;
  bool iniciado = false;
  for (int tentativa = 0; tentativa < 5 && !iniciado; ++tentativa) iniciado = gateway_.Iniciado();
  if (!iniciado) return BufferFiles::Envio::Falhou;
  std::string funcao, corpo;
  switch (l.Tipo) {
    case kBufferProcessar:
      funcao = "Processar";
      corpo = CorpoProcessar(l.IDThread, l.NumeroSerie, l.Periferico, l.Mensagem, l.CodigoComando);
      break;
    case kBufferPacotesEnviados:
      funcao = "InformarPacotesEnviados";
      corpo = CorpoPacotesEnviados(l.CodigoComando, l.Mensagem);
      break;
    default:
      funcao = "Acumular";
      corpo = CorpoAcumular(l.IDThread, l.NumeroSerie, l.Periferico, l.Mensagem, l.CodigoComando,
                            informacao);
  }
  try {
    gateway_.Enviar("", topico, funcao, corpo);
  } catch (const std::exception& e) {
    logs_.Main(LineLevel::Error, fmt::format("PROCESSAR BUFFER [{}] falhou: {}", l.NumeroSerie, e.what()));
    return BufferFiles::Envio::Falhou;
  }
  return BufferFiles::Envio::Enviado;
}

std::size_t BrokerSide::TotalComandosTunel() const {
  return gerenciador_ ? gerenciador_->TotalComandos() : 0;
}

void BrokerSide::Stop() {
  if (relay_) relay_->Parar();
  replay_.request_stop();
  if (replay_.joinable()) replay_.join();
  if (!manager_) return;
  manager_->TerminarGerenciamentoComunicacao();
  // Workers answer through the manager: they end first. Requests still arriving are refused.
  if (gerenciador_) gerenciador_->Fechar();
  manager_.reset();
}

}  // namespace quorvel::tunnel
