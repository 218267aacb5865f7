/*
 * Ties the updater together: the constructor prepares log, questions and settings, StartBroker
 * runs the broker connection on its own thread, and StartCampaign hands a campaign the environment
 * it works in. The router holds the current campaign and is also given to the broker's processing
 * class, which is how answers and campaign meet. Campaigns work through raw pointers to members of
 * this object, so they have to end before it does.
 */
#include "firmware/core/dm_principal.h"

#include <fmt/format.h>

#include <future>
#include <stdexcept>

#include "common/broker/broker_settings.h"
#include "common/manager/broker_kit.h"
#include "platform/ini/ini_file.h"

namespace quorvel::firmware {

TdmPrincipal::TdmPrincipal(platform::Clock& clock, const std::filesystem::path& settings_file,
                           std::unique_ptr<DeviceQuestions> questions,
                           common::BrokerLink* broker)
    : clock_(clock),
      settings_file_(settings_file),
      log_(clock),
      questions_(std::move(questions)),
      broker_(broker) {
  // The log is set up before anything else because opening the database below already writes to
  // it.
  log_.SetDiretorio("Logs/Velmira/Firmware");
  log_.SetPrefixo("LogServidorFirmware_");
  log_.SetMaximoDias(60);
  log_.SetMultiThread(true);
  log_.Adicionar("Configurando servidor do Dispositivo");
  if (!questions_) {
    auto database = std::make_unique<FirmwareDatabase>(
        OpenFirmwareDatabase(std::filesystem::path(settings_file_).replace_extension(".con"), log_),
        log_);
    // The plain pointer is taken before the move, and questions_ stays the owner. When the
    // questions were given, it remains null and Catalog() falls back to the empty catalogue.
    database_ = database.get();
    questions_ = std::move(database);
  }
  platform::IniFile ini(settings_file_);
  std::vector<std::string> warnings;
  settings_ = ReadFirmwareSettings(ini, &warnings);
  broker_options_ = common::ReadBrokerOptions(ini);
  for (const auto& w : warnings) log_.Adicionar(w, false, common::TLogLevel::stWarning);
  log_.Adicionar(fmt::format("Tempo de Timeout utilizados: TWL[{}] Tunel[{}]",
                             TimeSpanText(settings_.timeout),
                             TimeSpanText(settings_.tunnel_timeout)));
}

TdmPrincipal::~TdmPrincipal() {
  // The order counts: the campaign sends through the kit's manager, and BrokerLoop uses kit_
  // without a check, so the campaign ends first, then the thread is joined, and only then is the
  // kit destroyed.
  EndCampaign();
  broker_thread_.request_stop();
  if (broker_thread_.joinable()) broker_thread_.join();
  if (kit_) kit_->Stop();
  kit_.reset();
}

FirmwareEnvironment TdmPrincipal::Environment() {
  FirmwareEnvironment env;
  env.clock = &clock_;
  // A link given to the constructor wins over the kit. The kit's manager is handed out as soon as
  // StartBroker has run, even before the first connection succeeds; with neither, the null makes
  // StartCampaign refuse.
  env.broker = broker_ ? broker_ : kit_ ? &kit_->Manager() : nullptr;
  env.questions = questions_.get();
  env.log = &log_;
  env.logs_folder = "Logs";
  env.timing.timeout = settings_.timeout;
  env.timing.tunnel_timeout = settings_.tunnel_timeout;
  env.topics = settings_.topics;
  return env;
}

void TdmPrincipal::StartBroker() {
  if (kit_) return;
  // The kit must exist before the thread starts, as the loop uses it at once.
  kit_ = std::make_unique<common::BrokerKit>(clock_, broker_options_, "Logs",
                                             common::TLogLevel::stDebug);
  broker_thread_ = std::jthread([this](std::stop_token stop) { BrokerLoop(stop); });
}

// Not cleared when the connection is lost later, so it tells that a start has succeeded once.
bool TdmPrincipal::BrokerStarted() const { return started_.load(); }

void TdmPrincipal::BrokerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Once started, the manager is watched on the same tick: a reader that ended when the broker
    // went away is started again, or no answer of the tunnel would ever arrive.
    if (started_ && kit_->Manager().GerenciamentoIniciado()) {
      if (platform::SleepUnlessStopped(clock_, kBrokerRetry, stop)) return;
      continue;
    }
    // A promise can be set only once, so each attempt gets its own. It is shared with the callback
    // because the loop may return on a stop request while the callback is still to come.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    common::BrokerStartPass pass;
    pass.processing = TProcessarSolicitacoesFirmware::Classe(router_);
    pass.connection = settings_.broker;
    pass.failure_log = &log_;
    pass.failure_place = "Iniciar comunicação com o ActiveQM";
    pass.report = [this](const std::string& line) { log_.Adicionar(line); };
    pass.done = [done](bool started) { done->set_value(started); };
    if (kit_->Start(std::move(pass))) {
      // Waits in slices of 50 ms so that a stop request is noticed even if no result arrives.
      while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stop.stop_requested()) return;
      if (result.get()) {
        started_ = true;
        continue;
      }
      log_.Adicionar("Gerenciamento ActiveMQ não inicializado", false, common::TLogLevel::stError);
    }
    if (platform::SleepUnlessStopped(clock_, kBrokerRetry, stop)) return;
  }
}

std::shared_ptr<TAtualizadorFirmware> TdmPrincipal::StartCampaign(CampaignParams params) {
  if (router_.Campaign()) throw std::logic_error("Já existe uma atualização em andamento");
  auto env = Environment();
  if (!env.broker) throw std::logic_error("Gerenciamento ActiveMQ não inicializado");
  auto campaign = std::make_shared<TAtualizadorFirmware>(env, std::move(params));
  // Registered before Start so that an answer to its first command already finds the campaign. If
  // the constructor above throws, the router is still untouched and another campaign can be
  // started.
  router_.SetCampaign(campaign);
  campaign->Start();
  return campaign;
}

void TdmPrincipal::EndCampaign() {
  if (router_.Campaign()) log_.Adicionar("Removendo DMPrincipal.FThreadAtualizado");
  router_.SetCampaign(nullptr);
}

}  // namespace quorvel::firmware
