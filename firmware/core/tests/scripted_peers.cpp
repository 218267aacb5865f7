/*
 * Runs a whole campaign inside the test process, with scripted answers in place of the real
 * servers. Each request is parsed, recorded and, unless the script withholds the answer, answered
 * through the router before the send returns. The fixture wires clock, peers, questions and log
 * into one environment, and its Start connects the router before the campaign runs. RunUntil then
 * moves fake time and lets the campaign's threads settle before each step. Requests can come from
 * several transfer threads, so the recorded, held and status data share one mutex.
 */
#include "firmware/core/tests/scripted_peers.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "common/broker/latin1.h"

namespace quorvel::firmware::test {

// The mutex is released before every call into the router. An answer may lead to another send on
// the same thread, which would block on this non-recursive mutex if it were still held.
void ScriptedPeers::EnviarMensagemServidores(const std::string& Destinatario,
                                             const std::string& Topico, const std::string& Funcao,
                                             const std::string& Mensagem) {
  // Fields missing from the body become an empty string or 0, since the request types carry
  // different fields. A body that isn't JSON throws.
  const auto body = nlohmann::json::parse(Mensagem);
  SentRequest r{Destinatario, Topico, Funcao, body.value("NumeroSerie", std::string()),
                body.value("CodigoComando", 0), body.value("Destinatario", 0), {}, {},
                clock_.Now()};
  if (body.contains("Mensagem")) common::TextToBytes(body["Mensagem"].get<std::string>(), r.bytes);
  if (body.contains("TipoComando") && body["TipoComando"].is_string())
    r.kind = body["TipoComando"].get<std::string>();
  if (auto c = router_.Campaign()) {
    const int running = static_cast<int>(c->RunningTransfers());
    // Raises the maximum without a lock. A failed exchange reloads seen, so a thread holding 3
    // stops once another has stored 5 and can't lower it.
    int seen = most_running_.load();
    while (running > seen && !most_running_.compare_exchange_weak(seen, running)) {
    }
  }
  {
    // Recorded before it is answered, so a test that sees the effect of an answer also finds its
    // request in Sent().
    std::lock_guard lock(mutex_);
    sent_.push_back(r);
  }
  if (Funcao == "Solicitar") {
    if (script.permission)
      router_.ProcessarSolicitar(r.command_code, r.serial, *script.permission, script.tunnel_sender);
  } else if (Funcao == "Escrever" || Funcao == "EscreverRegiaoDispositivo") {
    // A held write bypasses script.write. It keeps its code and serial, which Release needs to
    // address the answer.
    if (Funcao == "EscreverRegiaoDispositivo" && script.hold_region_writes) {
      std::lock_guard lock(mutex_);
      held_.push_back(r);
    } else if (auto result = script.write(r)) {
      router_.ProcessarEscrever(r.command_code, r.serial, *result);
    }
  } else if (Funcao == "InserirPendenciaBaixaHistorico") {
    if (script.history_code)
      router_.ProcessarInserirPendenciaBaixa(
          script.history_serial.empty() ? r.serial : script.history_serial, *script.history_code);
  } else if (Funcao == "StatusBaixaEnvioFirmware") {
    const int unit = body.value("AVL", 0);
    int status = 0;
    {
      std::lock_guard lock(mutex_);
      std::size_t& i = status_index_[unit];
      // The index stops at the last entry: {0, 0, 1} gives 0, 0, 1, 1 and so on. It is kept per
      // unit and shared by history and telemetry polls, so {1, 2} answers 1 to the first history
      // poll and 2 to the telemetry polls after it. An empty list makes at() throw.
      status = script.statuses.at(std::min(i, script.statuses.size() - 1));
      ++i;
    }
    router_.InformarChegadaStatusBaixaHistorico(unit, status);
  } else if (Funcao == "InserirComandoEstatistico") {
    if (script.telemetry_code)
      router_.ProcessarInserirPendenciaBaixaEstatistico(r.serial, *script.telemetry_code);
  }
}

// Returns a copy, so a test can walk it while transfers keep adding requests.
std::vector<SentRequest> ScriptedPeers::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<SentRequest> ScriptedPeers::SentOf(const std::string& function) const {
  std::vector<SentRequest> out;
  for (const auto& r : Sent())
    if (r.function == function) out.push_back(r);
  return out;
}

// Takes the held writes out under the lock and answers them after it, so each is answered once and
// a follow-up send can lock again. With nothing held it does nothing.
void ScriptedPeers::Release() {
  std::vector<SentRequest> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& r : held) router_.ProcessarEscrever(r.command_code, r.serial, 0);
}

CampaignFixture::CampaignFixture() {
  env.clock = &clock;
  env.broker = &peers;
  env.questions = &questions;
  env.log = &log;
}

// Detaches the router first. Members are then destroyed in reverse order, so the fixture lets go
// of the campaign before the environment, peers and clock it uses.
CampaignFixture::~CampaignFixture() { router.SetCampaign(nullptr); }

std::vector<Job> CampaignFixture::Units(int count) {
  std::vector<Job> jobs;
  for (int i = 0; i < count; ++i) {
    const std::string serial = "AVL" + std::to_string(10000 + i);
    jobs.push_back(std::make_shared<TAVL>(100 + i, serial, "00", serial + " [1.0,1.0]"));
  }
  return jobs;
}

// Keyboards have ids of their own from 500 but carry the serial and unit id of the vehicle:
// keyboard 0 is device 500 on unit 100, serial AVL10000.
std::vector<Job> CampaignFixture::Keyboards(int count) {
  std::vector<Job> jobs;
  for (int i = 0; i < count; ++i) {
    const std::string serial = "AVL" + std::to_string(10000 + i);
    jobs.push_back(std::make_shared<TDispositivo>(500 + i, serial, "10",
                                                  "Teclado (KB" + std::to_string(i) + ")", 100 + i));
  }
  return jobs;
}

CampaignParams CampaignFixture::Params(std::string kind_code, std::vector<Job> jobs,
                                       std::size_t image_size) {
  CampaignParams p;
  p.kind_code = std::move(kind_code);
  p.jobs = std::move(jobs);
  p.image.resize(image_size);
  // Gives neighbouring bytes different values, so shifted or cut image data shows up in a
  // comparison. The cast keeps the low byte: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < image_size; ++i) p.image[i] = static_cast<char>(i * 7);
  p.start = clock.Now();
  p.end = clock.Now() + std::chrono::hours(1);
  return p;
}

// The router must know the campaign before it starts, because the peers answer during the send and
// the first answer would otherwise find no campaign.
void CampaignFixture::Start(CampaignParams params) {
  campaign = std::make_shared<TAtualizadorFirmware>(env, std::move(params));
  router.SetCampaign(campaign);
  campaign->Start();
}

// The limit counts fake time. Settle is told to expect one sleeper for the campaign plus one per
// running transfer, so with three transfers it looks for four.
bool CampaignFixture::RunUntil(const std::function<bool()>& ready, platform::Milliseconds limit,
                               platform::Milliseconds step) {
  const auto until = clock.SteadyNow() + limit;
  while (!ready()) {
    if (clock.SteadyNow() >= until) return false;
    // Let every thread of the campaign reach its next wait before time moves on.
    clock.Settle(campaign ? 1 + static_cast<int>(campaign->RunningTransfers()) : 0);
    // Threads may have met the condition while settling; checking again here avoids moving time
    // one step too far.
    if (ready()) return true;
    clock.Advance(step);
  }
  return true;
}

bool CampaignFixture::RunToEnd(platform::Milliseconds limit) {
  return RunUntil([this] { return !campaign->Running(); }, limit);
}

}  // namespace quorvel::firmware::test
