#pragma once
// The alarm e-mail sender "ThrEmail": the alarm thread queues each alarm to be mailed; the
// sender's thread keeps the recipient list (rebuilt every hour and on request) and sends one
// HTML message per alarm through the SMTP server of the vehicle's company.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/worker/worker_supervisor.h"
#include "common/worker/worker_thread.h"
#include "processes/frame/worker_roles.h"
#include "processes/mail/email_settings.h"
#include "processes/mail/smtp_client.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

struct EmailOptions {
  SmtpOptions smtp;
  std::string map_base_url;  // the web map service of the link (a setting)
};

struct TEmailDestinatarios {
  std::string Destinatarios;  // lower case, ";" between addresses
  const TEmpresaSMTP* Servidor = nullptr;  // owned by the settings
};

// "%.3d_%.3d_%s" of the company, the alarm event and the plate.
std::string ChaveEmail(int64_t empresa, int64_t alarme_evento, const std::string& placa);

class TEmail {
 public:
  // Loads the recipients and the SMTP settings of every company on a connection of its own;
  // raises (after logging) when the load fails.
  TEmail(common::TQuorvelLogger& log, EmailOptions options);
  // A list given directly (tests).
  TEmail(common::TQuorvelLogger& log, EmailOptions options,
         std::unique_ptr<TEmailConfiguracao> settings,
         std::map<std::string, std::string> recipients_by_key);

  void Enviar(const TNovoAlarme& alarme);
  const TEmailDestinatarios* Destinatarios(const std::string& key) const;
  std::size_t Total() const { return FListaDestinatarios.size(); }

 private:
  void Add(const std::string& key, std::string addresses, int empresa);

  common::TQuorvelLogger& fLog;
  EmailOptions options_;
  std::unique_ptr<TEmailConfiguracao> fEmailConfiguracao;
  std::map<std::string, TEmailDestinatarios> FListaDestinatarios;  // keys in upper case
};

class TEnviadorEmail final : public common::SupervisedWorker, public EmailList {
 public:
  static constexpr int kWaitMs = 60000;

  struct Wiring {
    platform::Clock* clock = nullptr;
    common::TQuorvelLogger* log = nullptr;  // LogEmails
    EmailOptions options;
    std::function<void()> end_notice;
    // Makes the recipient list (tests give their own); default: TEmail from the database.
    std::function<std::unique_ptr<TEmail>()> make_list;
  };

  explicit TEnviadorEmail(Wiring wiring);
  ~TEnviadorEmail() override;

  void Start();

  // EmailList: any thread. A sender asked to end takes nothing more (raises).
  void AtualizarListaEmail() override;
  void InformarNovoAlarme(const TNovoAlarme& alarm) override;

  // Ends the thread; what is still queued is logged and dropped.
  void Finalizar();

  void RequestStop() override { Finalizar(); }
  void JoinThread() override { thread_.Join(); }
  std::string Resumo() const override;

  std::size_t Pending() const;
  std::size_t Sent() const { return sent_.load(); }

 private:
  void Execute();
  void MontarListaEmail();

  Wiring wiring_;
  common::TQuorvelLogger& log_;
  common::WorkerThread thread_;
  std::atomic<bool> fAtualizarLista{true};
  std::atomic<bool> finishing_{false};
  std::atomic<std::size_t> sent_{0};
  mutable std::mutex scEmail;
  std::deque<TNovoAlarme> fListaNovosEventos;
  std::unique_ptr<TEmail> fEmail;  // the sender's thread only
};

}  // namespace quorvel::processes
