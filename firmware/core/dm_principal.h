#pragma once
// TdmPrincipal: the updater's main data module. It reads the settings, owns the log, the broker
// kit with its start retried until it succeeds, the answer router and the database questions, and
// holds the one campaign that may run (FThreadAtualizador).
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/broker/broker_options.h"
#include "common/log/quorvel_logger.h"
#include "firmware/core/answers.h"
#include "firmware/core/catalog.h"
#include "firmware/core/device_database.h"
#include "firmware/core/environment.h"
#include "firmware/core/scheduler.h"
#include "firmware/core/settings.h"

namespace quorvel::common {
class BrokerKit;
}

namespace quorvel::firmware {

// How often a failed broker start is tried again, and a running one checked.
inline constexpr std::chrono::milliseconds kBrokerRetry{1576};

class TdmPrincipal {
 public:
  // `settings_file`: "<program>.dat". `questions`: none asks the database of "<program>.con",
  // which then also gives the device catalogue.
  // `broker`: the link campaigns send through instead of the kit's manager (tests).
  TdmPrincipal(platform::Clock& clock, const std::filesystem::path& settings_file,
               std::unique_ptr<DeviceQuestions> questions = nullptr,
               common::BrokerLink* broker = nullptr);
  // Ends the campaign, then the broker threads.
  ~TdmPrincipal();
  TdmPrincipal(const TdmPrincipal&) = delete;
  TdmPrincipal& operator=(const TdmPrincipal&) = delete;

  // Starts the broker connection on a thread of its own, retrying until it succeeds, and starts
  // it again whenever it stops running (the broker went away).
  void StartBroker();
  bool BrokerStarted() const;

  const FirmwareSettings& Settings() const { return settings_; }
  const std::filesystem::path& SettingsFile() const { return settings_file_; }
  common::TQuorvelLogger& Log() { return log_; }
  platform::Clock& Clock() { return clock_; }
  AnswerRouter& Router() { return router_; }
  DeviceQuestions& Questions() { return *questions_; }
  // The database's device lists; empty when the questions were given.
  DeviceCatalog& Catalog() { return database_ ? static_cast<DeviceCatalog&>(*database_) : empty_catalog_; }
  FirmwareEnvironment Environment();

  // FThreadAtualizador: starts a campaign (std::invalid_argument for an image refused before
  // anything is sent); at most one exists.
  std::shared_ptr<TAtualizadorFirmware> StartCampaign(CampaignParams params);
  std::shared_ptr<TAtualizadorFirmware> Campaign() const { return router_.Campaign(); }
  // Frees the campaign, stopping and joining whatever of it still runs.
  void EndCampaign();

 private:
  void BrokerLoop(std::stop_token stop);

  platform::Clock& clock_;
  std::filesystem::path settings_file_;
  common::TQuorvelLogger log_;
  FirmwareSettings settings_;
  common::BrokerOptions broker_options_;
  std::unique_ptr<DeviceQuestions> questions_;
  FirmwareDatabase* database_ = nullptr;  // questions_ when it is the database
  EmptyCatalog empty_catalog_;
  AnswerRouter router_{&log_};
  std::unique_ptr<common::BrokerKit> kit_;
  common::BrokerLink* broker_ = nullptr;
  std::atomic<bool> started_{false};
  std::jthread broker_thread_;
};

}  // namespace quorvel::firmware
