/*
 * Builds a program's broker set: a reader log, a writer log and the communication manager that
 * uses them. Start copies the connection settings into the manager's parameters and leaves it a
 * callback that logs, reports and signals the outcome. Stop asks for the end, and the destructor
 * also waits for it.
 */
#include "common/manager/broker_kit.h"

#include "common/log/quorvel_logger.h"

namespace quorvel::common {

std::shared_ptr<TQuorvelLogger> BrokerLogger(platform::Clock& clock,
                                             const std::filesystem::path& folder,
                                             TLogLevel level) {
  auto log = std::make_shared<TQuorvelLogger>(clock);
  log->SetPrefixo("log_");
  // Joining an empty name adds the closing separator, as in "Leitor/", which marks the path as a
  // folder.
  log->SetDiretorio((folder / "").string());
  log->SetMultiThread(true);
  log->SetMaximoDias(15);
  log->SetLogLevel(level);
  return log;
}

BrokerKit::BrokerKit(platform::Clock& clock, const BrokerOptions& options,
                     const std::filesystem::path& logs_folder, TLogLevel level)
    : BrokerKit(clock, NewBrokerThreadFactory(clock, options), options, logs_folder, level) {}

// The members are built in the order the class declares them, so writer_log_ exists when the
// manager receives it.
BrokerKit::BrokerKit(platform::Clock& clock, std::unique_ptr<BrokerThreadFactory> factory,
                     const BrokerOptions& options, const std::filesystem::path& logs_folder,
                     TLogLevel level)
    : reader_log_(BrokerLogger(clock, logs_folder / "ActiveMQ" / "Leitor", level)),
      writer_log_(BrokerLogger(clock, logs_folder / "ActiveMQ" / "Escritor", level)),
      manager_(std::make_unique<CommunicationManager>(clock, std::move(factory), options,
                                                      writer_log_)) {}

BrokerKit::~BrokerKit() {
  Stop();
  manager_->Finalizar();
  manager_.reset();  // joins the threads while the loggers still exist
}

void BrokerKit::SetLogLevel(TLogLevel level) {
  reader_log_->SetLogLevel(level);
  writer_log_->SetLogLevel(level);
}

bool BrokerKit::Start(BrokerStartPass pass) {
  // Filled from `pass` before the callback below takes it over by move.
  StartParameters p;
  p.ProcessarSolicitacoes = pass.processing;
  p.Aplicacao = pass.connection.Aplicacao;
  p.Identificador = pass.connection.IdentificadorDestinatario;
  p.IP = pass.connection.Ip;
  p.Porta = pass.connection.Porta;
  p.TempoEspera = pass.connection.TempoEspera;
  p.LogLeitor = reader_log_;
  p.LogEscritor = writer_log_;
  return manager_->StartInBackground(
      std::move(p), [this, pass = std::move(pass)](const std::exception* failure) {
        if (failure && pass.failure_log)
          pass.failure_log->AdicionarErroCritico(*failure, pass.failure_place,
                                                 pass.failure_on_screen);
        // Asked of the manager, not derived from `failure`: a start without an exception may still
        // not be running.
        const bool started = manager_->GerenciamentoIniciado();
        if (pass.report)
          pass.report(pass.report_text ? pass.report_text(started) : StartReportLine(started));
        if (pass.done) pass.done(started);
      });
}

void BrokerKit::Stop() {
  // A start still waiting is given up before the running threads are asked to end.
  manager_->AbandonStart();
  manager_->TerminarGerenciamentoComunicacao();
}

std::string StartReportLine(bool started) {
  return std::string("Gerenciamento ActiveMQ ") + (started ? "Ok" : "Falhou");
}

}  // namespace quorvel::common
