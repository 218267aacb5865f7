#pragma once
// The updater's peers in one scripted broker: the tunnel, the device database server and the
// history server answer each request at once, on the sending thread, as the script says. A
// campaign is driven on a fake clock.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "firmware/core/answers.h"
#include "firmware/core/environment.h"
#include "firmware/core/scheduler.h"
#include "firmware/core/tests/stepped_clock.h"

namespace quorvel::firmware::test {

struct SentRequest {
  std::string receiver, topic, function;
  std::string serial;
  int command_code = 0;
  int destination = 0;
  std::string bytes;  // "Mensagem" as bytes
  std::string kind;   // "TipoComando" of a status request
  platform::SystemTime at;
};

struct Script {
  // The tunnel's answer to "Solicitar"; none: no answer.
  std::optional<int> permission = 0;
  std::string tunnel_sender = "TunelTeste";
  // The tunnel's answer to a write, by the request's function and bytes; none: no answer.
  std::function<std::optional<int>(const SentRequest&)> write = [](const SentRequest&) {
    return std::optional<int>(0);
  };
  // Region writes wait for Release() instead of being answered.
  bool hold_region_writes = false;
  // The history server's download code; the serial it answers for (empty: the one asked).
  std::optional<int> history_code = 1000;
  std::string history_serial;
  // The device database server's statuses, one per status request; the last one repeats.
  std::vector<int> statuses = {1};
  std::optional<int> telemetry_code = 2000;
};

class ScriptedQuestions final : public DeviceQuestions {
 public:
  bool Conectado(int) override { return connected.load(); }
  bool IgnicaoDesligada(int) override { return connected.load() && ignition_off.load(); }
  std::atomic<bool> connected{true};
  std::atomic<bool> ignition_off{true};
};

class ScriptedPeers final : public common::BrokerLink {
 public:
  ScriptedPeers(AnswerRouter& router, platform::Clock& clock) : router_(router), clock_(clock) {}

  Script script;

  void EnviarMensagemServidores(const std::string& Destinatario, const std::string& Topico,
                                const std::string& Funcao, const std::string& Mensagem) override;
  bool GerenciamentoIniciado() override { return true; }
  bool HasWriter() const override { return true; }
  std::optional<common::ReaderStatistics> Statistics() const override { return std::nullopt; }

  std::vector<SentRequest> Sent() const;
  std::vector<SentRequest> SentOf(const std::string& function) const;
  // Answers the held region writes with success.
  void Release();
  // Most transfers seen running at once when a request went out.
  int MostRunning() const { return most_running_.load(); }

 private:
  AnswerRouter& router_;
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<SentRequest> sent_;
  std::vector<SentRequest> held_;
  std::map<int, std::size_t> status_index_;
  std::atomic<int> most_running_{0};
};

// A campaign on a fake clock against scripted peers.
class CampaignFixture {
 public:
  CampaignFixture();
  ~CampaignFixture();

  // Jobs: tracking units (kind "00") or keyboards (kind "10") on units 100 + i.
  static std::vector<Job> Units(int count);
  static std::vector<Job> Keyboards(int count);
  CampaignParams Params(std::string kind_code, std::vector<Job> jobs, std::size_t image_size = 300);

  // Makes and starts the campaign.
  void Start(CampaignParams params);
  // Advances the clock in steps until `ready` holds or `limit` of fake time has passed.
  bool RunUntil(const std::function<bool()>& ready,
                platform::Milliseconds limit = std::chrono::hours(2),
                platform::Milliseconds step = std::chrono::seconds(5));
  bool RunToEnd(platform::Milliseconds limit = std::chrono::hours(2));

  SteppedClock clock;
  common::TQuorvelLogger log{clock};
  AnswerRouter router{&log};
  ScriptedPeers peers{router, clock};
  ScriptedQuestions questions;
  FirmwareEnvironment env;
  std::shared_ptr<TAtualizadorFirmware> campaign;
};

}  // namespace quorvel::firmware::test
