/*
 * Keeps the tunnel connected to the broker and sends buffered device messages again once it can be
 * reached. A successful start, the relay or the end of the replay interval sets one replay thread
 * going; the buffer files then call back SendBufferLine for each readable line, which picks topic,
 * function and body and hands them to the manager owned by kit_. Attach has to come before
 * ActivateBroker if broker requests are to be processed, and ActivateBroker is meant to be called
 * again until it answers true.
 */
#include "tunnel/broker/broker_side.h"

#include <fmt/format.h>

#include <algorithm>

#include "tunnel/broker/message_bodies.h"
#include "tunnel/broker/tunnel_requests.h"

namespace quorvel::tunnel {

BrokerSide::BrokerSide(platform::Clock& clock, TunnelLogs& logs, common::TQuorvelLogger& main_log,
                       BrokerSideOptions options)
    : clock_(clock),
      logs_(logs),
      main_log_(main_log),
      options_(std::move(options)),
      workers_log_(clock),
      kit_(std::make_unique<common::BrokerKit>(clock, options_.broker_options, options_.logs_folder,
                                               options_.NivelLog)),
      buffer_(options_.buffer_folder, clock, logs) {
  workers_log_.SetPrefixo("GerenciadorIntegracaoTunelStomp");
  workers_log_.SetDiretorio((options_.logs_folder / "ThreadsComandos" / "").string());
  workers_log_.SetLogLevel(common::TLogLevel::stDebug);
  workers_log_.SetMultiThread(true);
  // A replay that the end of the process interrupted is taken up again from the start.
  buffer_.RecuperarInterrompidos();
  // The relay hands the writer no more than its queue holds, with room for the requests' answers.
  if (options_.relay.maximo_no_escritor == 0) {
    // A tenth of the queue stays free: a bound of 1000 gives the relay 900, and a bound of 0 still
    // gives 1.
    const std::size_t queue = options_.broker_options.max_queue_length;
    options_.relay.maximo_no_escritor = std::max<std::size_t>(1, queue - queue / 10);
  }
  relay_ = std::make_unique<TAVLThreadEnvio>(kit_->Manager(), buffer_, logs_, clock_,
                                             options_.string_comandos_buffer, options_.relay,
                                             [this] { RequestBufferReplay(); });
  // Started last, because the loop may use the buffer files, the manager and the options as soon
  // as it runs.
  replay_ = std::jthread([this](std::stop_token stop) { ReplayLoop(stop); });
}

BrokerSide::~BrokerSide() { Stop(); }

void BrokerSide::Attach(ConnectionRegistry& registry) {
  // The environment comes first, since the integration manager is built from it. kit_ is used
  // unchecked, so this must not run after Stop.
  environment_.reset(new WorkerEnvironment{registry, kit_->Manager(), clock_, workers_log_,
                                           main_log_, options_.timing});
  integration_manager_ = std::make_unique<TGerenciadorIntegracaoTunelStomp>(*environment_);
}

bool BrokerSide::ActivateBroker() {
  if (!kit_) return false;
  if (kit_->Manager().GerenciamentoIniciado()) return true;
  if (kit_->Starting()) return false;
  main_log_.Adicionar(fmt::format("Ativando ActiveMQ {}:{}", options_.IP, options_.Porta), true);
  common::BrokerStartPass pass;
  if (integration_manager_)
    pass.processing = TProcessarSolicitacoesTunel::Classe(*environment_, *integration_manager_);
  pass.connection = {options_.Identificador, options_.IP, options_.Topico, options_.Porta,
                     kBrokerWaitMs};
  pass.failure_log = &main_log_;
  pass.failure_place = "AtivarTimer.IniciarGerenciamentoComunicacao";
  pass.failure_on_screen = false;
  pass.report = [this](const std::string& line) {
    main_log_.Adicionar(line, true, {}, common::TLogLevel::stError);
  };
  // Back after an outage (or up for the first time): what waits in the buffer files goes now.
  pass.done = [this](bool started) {
    if (started) RequestBufferReplay();
  };
  kit_->Start(std::move(pass));
  return false;
}

void BrokerSide::RequestBufferReplay() {
  {
    std::lock_guard lock(replay_mutex_);
    replay_requested_ = true;
  }
  replay_cv_.notify_all();
}

void BrokerSide::ReplayLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(replay_mutex_);
      std::stop_callback wake(stop, [this] {
        std::lock_guard l(replay_mutex_);
        replay_cv_.notify_all();
      });
      clock_.WaitFor(replay_cv_, lock, options_.replay_interval,
                     [&] { return replay_requested_ || stop.stop_requested(); });
      if (stop.stop_requested()) return;
      // Cleared before the replay runs, so a request arriving meanwhile leads to another pass. The
      // outcome of the wait is not looked at: a replay also follows when the interval ends without
      // a request.
      replay_requested_ = false;
    }
    try {
      // The delay is read again for each line, so a changed setting takes effect during a replay;
      // a negative one counts as 0.
      buffer_.Reproduzir(
          [this](const LinhaBuffer& l, const std::string& i) { return SendBufferLine(l, i); },
          [this] { return platform::Milliseconds{std::max(0, options_.delay_buffer())}; },
          [&stop] { return stop.stop_requested(); });
    } catch (const std::exception& e) {
      logs_.Main(LineLevel::Debug, fmt::format("Erro na sincronizacao: {}", e.what()));
    }
  }
}

BufferFiles::Envio BrokerSide::SendBufferLine(const LinhaBuffer& l,
                                              const std::string& information) {
  const std::string topic = TopicoPorPeriferico(l.Periferico);
  // SemTopico lets the replay go past this line, while Falhou would hold the file back at it.
  if (topic == "ServidorGenerico") return BufferFiles::Envio::SemTopico;
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt)
    started = kit_->Manager().GerenciamentoIniciado();
  if (!started) return BufferFiles::Envio::Falhou;
  std::string function, body;
  switch (l.Tipo) {
    case kBufferProcessar:
      function = "Processar";
      body = CorpoProcessar(l.IDThread, l.NumeroSerie, l.Periferico, l.Mensagem, l.CodigoComando);
      break;
    case kBufferPacotesEnviados:
      function = "InformarPacotesEnviados";
      body = CorpoPacotesEnviados(l.CodigoComando, l.Mensagem);
      break;
    // Kinds other than the two above all go as Acumular, the one body that carries the information
    // text.
    default:
      function = "Acumular";
      body = CorpoAcumular(l.IDThread, l.NumeroSerie, l.Periferico, l.Mensagem, l.CodigoComando,
                           information);
  }
  try {
    kit_->Manager().EnviarMensagemServidores("", topic, function, body);
  } catch (const std::exception& e) {
    logs_.Main(LineLevel::Error,
               fmt::format("PROCESSAR BUFFER [{}] falhou: {}", l.NumeroSerie, e.what()));
    // The replay then puts this line and those after it back into the buffer file.
    return BufferFiles::Envio::Falhou;
  }
  return BufferFiles::Envio::Enviado;
}

std::size_t BrokerSide::TotalComandosTunel() const {
  return integration_manager_ ? integration_manager_->TotalComandos() : 0;
}

// The relay and the replay thread send through the manager, so both end while it still exists. The
// stop request makes a running replay return its unsent lines to the ".buf" file. Resetting kit_
// last makes ActivateBroker answer false and lets a second call, such as the destructor's after an
// explicit Stop, return early.
void BrokerSide::Stop() {
  if (relay_) relay_->Parar();
  replay_.request_stop();
  if (replay_.joinable()) replay_.join();
  if (!kit_) return;
  kit_->Stop();
  // Workers answer through the manager: they end first. Requests still arriving are refused.
  if (integration_manager_) integration_manager_->Close();
  kit_.reset();
}

}  // namespace quorvel::tunnel
