/*
 * Mails alarms to the users subscribed to them, on a thread of its own. InformarNovoAlarme queues
 * an alarm under scEmail and signals; Execute wakes, rebuilds the recipient list when it is due,
 * swaps the queue out and passes the alarms one by one to TEmail::Enviar. TEmail maps company,
 * alarm event and plate to the addresses and the company's server, then hands the message to
 * EnviarSmtp. Finalizar refuses new alarms before it stops the thread, and the destructor joins it
 * before the shared members go away.
 */
#include "processes/mail/enviador_email.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "common/worker/worker_summary.h"
#include "processes/mail/email_body.h"

namespace quorvel::processes {
namespace {

using common::TLogLevel;

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Cuts at ";" and drops empty pieces: "a;;b;" gives "a" and "b". After a final ";" `start` equals
// the size, where substr still returns an empty text instead of throwing.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = list.find(';', start);
    const std::string item = list.substr(start, end == std::string::npos ? end : end - start);
    if (!item.empty()) out.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// One row per company, alarm event and plate, as ChaveEmail needs. A user can reach a vehicle
// through several control groups, so DISTINCT keeps an address from being listed twice.
constexpr const char* kRecipients =
    "SELECT U.CODIGOEMPRESA, AU.CODIGOALARMEEVENTOS, V.PLACA, "
    "LIST(DISTINCT LOWER(U.EMAIL), ';') AS EMAIL_USUARIOS "
    "FROM USUARIOS U "
    "INNER JOIN ALARMES_USUARIOS AU ON AU.CODIGOUSUARIO = U.CODIGO AND AU.ALARME = 'T' "
    "INNER JOIN EMPRESAS E ON E.CODIGO = U.CODIGOEMPRESA AND E.ATIVA = 'T' AND E.APAGADO = 'F' "
    "INNER JOIN ALARMES_EVENTOS AE ON AE.CODIGO = AU.CODIGOALARMEEVENTOS "
    "INNER JOIN ALARMES A ON A.CODIGO = AE.CODIGOALARME "
    "INNER JOIN GRUPOSCONTROLE_VEICULOS GCV ON GCV.CODIGOALARMES = A.CODIGO "
    "INNER JOIN USUARIOS_GRUPOSCONTROLE UG ON UG.CODIGOGRUPOCONTROLE = GCV.CODIGOGRUPOCONTROLE "
    "AND UG.CODIGOUSUARIO = U.CODIGO "
    "INNER JOIN VEICULOS V ON V.CODIGO = GCV.CODIGOVEICULO "
    "WHERE U.APAGADO = 'F' AND U.EMAIL IS NOT NULL AND TRIM(U.EMAIL) <> '' "
    "AND (AE.ALARME > 0 OR AE.ALARME_RELATORIO = 'H' OR AE.ATIVAR_TELEMETRIA = 'T' "
    "OR AE.ATIVAR_STATUS = 'T') "
    "GROUP BY U.CODIGOEMPRESA, AU.CODIGOALARMEEVENTOS, V.PLACA "
    "ORDER BY AU.CODIGOALARMEEVENTOS";

}  // namespace

// Company 7, event 12 and plate ABC1D23 give "007_012_ABC1D23". The widths are minimums: a longer
// number is written whole.
std::string ChaveEmail(int64_t empresa, int64_t alarme_evento, const std::string& placa) {
  return fmt::format("{:03d}_{:03d}_{}", empresa, alarme_evento, placa);
}

TEmail::TEmail(common::TQuorvelLogger& log, EmailOptions options)
    : fLog(log), options_(std::move(options)) {
  std::string step = "Criar Conexão";
  std::unique_ptr<common::Database> database;
  std::unique_ptr<common::Transaction> transaction;
  try {
    database = common::CriarDatabase();
    transaction = common::CriarConexao("Email", database.get());
    transaction->Start();
    step = "Criar DataSet";
    auto ds = common::NovoDataSet(*transaction, kRecipients);
    ds->SetDatabase(database.get());
    step = "Abrir DataSet";
    ds->Open();
    step = "Criar Configuracao";
    // Must exist before the first Add, which looks the company's server up in it and without it
    // would drop the recipients.
    fEmailConfiguracao = std::make_unique<TEmailConfiguracao>(fLog);
    for (; !ds->Eof(); ds->Next()) {
      step = "Recuperar Empresa de EmailCOnfiguracao";
      const int empresa = ds->FieldByName("CODIGOEMPRESA").AsInteger();
      Add(ChaveEmail(empresa, ds->FieldByName("CODIGOALARMEEVENTOS").AsInteger(),
                     ds->FieldByName("PLACA").AsString()),
          ds->FieldByName("EMAIL_USUARIOS").AsString(), empresa);
    }
    step = "Ordernar Lista";
    ds->Close();
    transaction->Commit();
    fLog.Adicionar(fmt::format("Lista Destinatários montada: {:02d}", FListaDestinatarios.size()),
                   true, TLogLevel::stDebug);
  } catch (const std::exception& e) {
    common::ReverterTransacao(transaction.get());
    fLog.AdicionarErroCritico(e, "TEmail.Create: " + step, false);
    // Thrown on so that no object with a half-filled list comes into being; MontarListaEmail then
    // leaves fEmail null.
    throw;
  }
}

TEmail::TEmail(common::TQuorvelLogger& log, EmailOptions options,
               std::unique_ptr<TEmailConfiguracao> settings,
               std::map<std::string, std::string> recipients_by_key)
    : fLog(log), options_(std::move(options)), fEmailConfiguracao(std::move(settings)) {
  for (auto& [key, addresses] : recipients_by_key) {
    const int empresa = std::stoi(key.substr(0, key.find('_')));
    Add(key, addresses, empresa);
  }
}

void TEmail::Add(const std::string& key, std::string addresses, int empresa) {
  const TEmpresaSMTP* server = fEmailConfiguracao ? fEmailConfiguracao->Servidor(empresa) : nullptr;
  if (!server) return;  // a company without a usable server: its reason was logged with it
  fLog.Adicionar(fmt::format("ServidorEncontrado: {} by {}", server->Remetente, server->SMTP.user),
                 true, TLogLevel::stDebug);
  // Upper-case keys make the match independent of the plate's letter case. The same key given
  // again replaces the earlier addresses. `server` points into fEmailConfiguracao, so the settings
  // must not be replaced while this list is in use.
  FListaDestinatarios[Upper(key)] = TEmailDestinatarios{addresses, server};
  const auto index = std::distance(FListaDestinatarios.begin(), FListaDestinatarios.find(Upper(key)));
  fLog.Adicionar(fmt::format("CRIAR = [{}] {} - Dest[{}] Rem[{}] - Srv[{}] by [{}]", index, key,
                             addresses, server->Remetente, server->SMTP.host, server->SMTP.user),
                 true, TLogLevel::stDebug);
}

const TEmailDestinatarios* TEmail::Destinatarios(const std::string& key) const {
  const auto it = FListaDestinatarios.find(Upper(key));
  return it == FListaDestinatarios.end() ? nullptr : &it->second;
}

// Looks the alarm's key up, builds the message and makes one delivery attempt. Exceptions end in
// the log here, so one failed mail does not keep the caller from the next alarm.
void TEmail::Enviar(const TNovoAlarme& alarme) {
  const std::string key = ChaveEmail(alarme.CodigoEmpresa, alarme.CodigoAlarmeEvento, alarme.Placa);
  try {
    const auto it = FListaDestinatarios.find(Upper(key));
    if (it == FListaDestinatarios.end()) return;  // nobody subscribed
    const TEmailDestinatarios& entry = it->second;
    const auto index = std::distance(FListaDestinatarios.begin(), it);
    const TEmpresaSMTP* server = entry.Servidor;
    fLog.Adicionar(fmt::format("ENVIAR = [{}] {} - Dest[{}] Rem[{}] - Srv[{}] by [{}]", index, key,
                               entry.Destinatarios, server ? server->Remetente : "",
                               server ? server->SMTP.host : "", server ? server->SMTP.user : ""),
                   true, TLogLevel::stDebug);
    if (!server) {
      fLog.Adicionar("não ok email.servidor", false, TLogLevel::stDebug);
      return;
    }
    fLog.Adicionar("ok", false, TLogLevel::stDebug);
    SmtpMessage message;
    message.from = server->Remetente;
    message.to = Split(entry.Destinatarios);
    message.subject = "Grupo Marsk - ***ALARME*** - " + alarme.DescricaoAlarme;
    message.html_lines = MontarHTML(alarme, options_.map_base_url);
    std::string error;
    switch (EnviarSmtp(server->SMTP, message, options_.smtp, error)) {
      case SmtpResult::Sent:
        fLog.Adicionar(fmt::format("[{}] Email '{}' enviado com sucesso para {} ", key,
                                   alarme.DescricaoAlarme, entry.Destinatarios),
                       true, TLogLevel::stDebug);
        break;
      case SmtpResult::ConnectFailed:
        fLog.Adicionar(fmt::format("[{}] Não foi possível conectar no servidor de e-mail", key),
                       true, TLogLevel::stError);
        break;
      case SmtpResult::Failed:
        // Thrown to reach the catch below, so a refused message is logged as a critical error,
        // while a failed connection above is an ordinary one.
        throw std::runtime_error(fmt::format("[{}] Email '{}' não enviado: {}", key,
                                             alarme.DescricaoAlarme, error));
    }
  } catch (const std::exception& e) {
    fLog.AdicionarErroCritico(e, "TEmail.Enviar", false);
  }
}

// wiring_ is declared first and so is ready when log_ and thread_ are made from it. The log
// pointer must be set, as it is dereferenced at once; a null clock means the real one.
TEnviadorEmail::TEnviadorEmail(Wiring wiring)
    : wiring_(std::move(wiring)),
      log_(*wiring_.log),
      thread_(wiring_.clock ? *wiring_.clock : platform::RealClock()) {
  log_.Adicionar("Criando Componente de tratamento de envio de e-mails", true, TLogLevel::stDebug);
  thread_.SetInterval(kWaitMs);
}

TEnviadorEmail::~TEnviadorEmail() {
  Finalizar();
  // The thread uses the queue, the mutex and fEmail, so it must have ended before they are
  // destroyed.
  thread_.Join();
  log_.Adicionar("* * * * * DESTROY", false, TLogLevel::stDebug);
}

void TEnviadorEmail::Start() {
  thread_.Start([this] { Execute(); },
                [this](const std::exception* e) {
                  log_.AdicionarErroCritico(e, "TEnviadorEmail.Execute", false);
                },
                [this] {
                  if (wiring_.end_notice) wiring_.end_notice();
                });
}

// Sets a flag without waking the thread: the rebuild happens when Execute next wakes, for an alarm
// or after kWaitMs.
void TEnviadorEmail::AtualizarListaEmail() { fAtualizarLista = true; }

void TEnviadorEmail::InformarNovoAlarme(const TNovoAlarme& alarm) {
  {
    std::lock_guard lock(scEmail);
    // Checked under the lock: finishing_ is set before the stop request, so nothing can enter the
    // queue after Execute has emptied it for the last time.
    if (finishing_) throw std::runtime_error("TEnviadorEmail finalizado");
    fListaNovosEventos.push_back(alarm);
  }
  thread_.Signal();
}

void TEnviadorEmail::Finalizar() {
  // exchange lets the first caller through and sends later ones back, so the destructor may call
  // this again after an explicit stop.
  if (finishing_.exchange(true)) return;
  log_.Adicionar("* * * * FINALIZAR!!!!", true, TLogLevel::stDebug);
  thread_.RequestStop();
}

std::size_t TEnviadorEmail::Pending() const {
  std::lock_guard lock(scEmail);
  return fListaNovosEventos.size();
}

std::string TEnviadorEmail::Resumo() const {
  return common::ResumoWorker("TEnviadorEmail", static_cast<int>(Pending()), 0);
}

void TEnviadorEmail::MontarListaEmail() {
  // The old list goes first, so a failed rebuild leaves none rather than a stale one.
  fEmail.reset();
  try {
    fEmail = wiring_.make_list ? wiring_.make_list()
                               : std::make_unique<TEmail>(log_, wiring_.options);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "Montar Lista email", false);
    throw;
  }
}

void TEnviadorEmail::Execute() {
  platform::Clock& clock = thread_.Clock();
  std::optional<platform::SteadyTime> next_rebuild;
  // Signals itself so that the first Wait returns at once and the list is built at start, not a
  // minute later.
  thread_.Signal();
  while (!thread_.StopRequested()) {
    thread_.Wait();
    if (thread_.StopRequested()) break;
    try {
      if (fAtualizarLista || !next_rebuild || clock.SteadyNow() > *next_rebuild) {
        // If this throws, the flag and next_rebuild stay as they were, so the next wake tries
        // again; the queue has not been taken yet and its alarms wait there.
        MontarListaEmail();
        fAtualizarLista = false;
        next_rebuild = clock.SteadyNow() + std::chrono::hours(1);
      }
      std::deque<TNovoAlarme> work;
      {
        // The lock is held for the swap alone, so queuing an alarm does not wait for an SMTP
        // delivery.
        std::lock_guard lock(scEmail);
        work.swap(fListaNovosEventos);
      }
      if (fEmail) {
        for (const TNovoAlarme& alarme : work) {
          if (thread_.StopRequested()) break;
          fEmail->Enviar(alarme);
          ++sent_;
        }
      } else if (!work.empty()) {
        // A failed build throws before this point, so a null list here means that make_list
        // returned none.
        log_.Adicionar(fmt::format("Classe que envia email não foi criada ({} alarmes "
                                   "descartados)",
                                   work.size()),
                       true, TLogLevel::stError);
        fAtualizarLista = true;
      }
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "TEnviadorEmail.Execute", false);
    }
  }
  std::lock_guard lock(scEmail);
  if (!fListaNovosEventos.empty()) {
    for (const auto& a : fListaNovosEventos)
      log_.Adicionar(fmt::format("* * * * * DESTROY.ListaNovosEventos: não enviado [{}] {}",
                                 ChaveEmail(a.CodigoEmpresa, a.CodigoAlarmeEvento, a.Placa),
                                 a.DescricaoAlarme),
                     false, TLogLevel::stWarning);
    fListaNovosEventos.clear();
  }
}

}  // namespace quorvel::processes
