/*
 * Runs a campaign as repeated passes over its job list on one thread. A pass holds jobs_mutex_,
 * tries the eligible jobs in order, obtains a download code first when the kind is "00", and
 * starts transfers up to the limit. Each transfer reports through FimTentativa, which picks the
 * job's next state, moves the transfer to ended_ and wakes the thread to join it. Broker threads
 * deliver answers to transfers under running_mutex_; where both locks are needed, jobs_mutex_ is
 * taken first.
 */
#include "firmware/core/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "common/log/quorvel_logger.h"
#include "firmware/core/commands.h"
#include "firmware/core/requests.h"

namespace quorvel::firmware {

namespace {

// The steady clock keeps a wait's length right when the system time is changed.
int64_t SteadyMs(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow().time_since_epoch())
      .count();
}

const char* Bool(bool b) { return b ? "True" : "False"; }

// "00" gives 0. Text without a leading number and numbers too large for an int both end as the
// same invalid_argument, so the constructor reports one kind of error.
int KindNumber(const std::string& kind_code) {
  try {
    return std::stoi(kind_code);
  } catch (const std::exception&) {
    throw std::invalid_argument(fmt::format("Tipo de dispositivo inválido: \"{}\"", kind_code));
  }
}

}  // namespace

TAtualizadorFirmware::TAtualizadorFirmware(const FirmwareEnvironment& environment,
                                           CampaignParams params)
    : env_(environment), p_(std::move(params)) {
  // The size has to be checked before the image is moved out of `p_` below.
  if (auto refusal = ImageRefusal(p_.kind_code, p_.long_length, p_.image.size()))
    throw std::invalid_argument(*refusal);
  // The results of these two calls are dropped: they run for their exceptions, so that a bad
  // region or kind stops the campaign here and not in the middle of a pass.
  RegionByte(p_.region);
  KindNumber(p_.kind_code);
  // One read-only copy of the image is shared by all transfers.
  image_ = std::make_shared<const std::string>(std::move(p_.image));
  p_.image.clear();
  jobs_ = p_.jobs;
}

void TAtualizadorFirmware::Start() {
  // A thread that has finished but was not joined is still joinable, so a second call never
  // restarts a campaign.
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

TAtualizadorFirmware::~TAtualizadorFirmware() {
  stop_.request_stop();
  Wake();
  // The campaign's thread is joined first; after that no new transfer can appear in the lists
  // copied below.
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<TThreadAtualizador>> all;
  {
    std::lock_guard lock(running_mutex_);
    all = running_;
    all.insert(all.end(), ended_.begin(), ended_.end());
  }
  // All transfers are asked to stop before the first Join, so they wind down side by side. The
  // joins run without running_mutex_, because a transfer that is ending needs it in FimTentativa
  // and would otherwise wait forever.
  for (auto& t : all) t->RequestStop();
  for (auto& t : all) t->Join();
  std::lock_guard lock(running_mutex_);
  running_.clear();
  ended_.clear();
}

std::string TAtualizadorFirmware::StatusText() const {
  // Counted before activity_mutex_ is taken, so the two locks are never held together here.
  std::size_t running = RunningTransfers();
  std::lock_guard lock(activity_mutex_);
  return fmt::format("[Em Execução {} de {}] - {}", running, p_.max_simultaneous, activity_);
}

std::size_t TAtualizadorFirmware::Jobs() const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.size();
}

std::size_t TAtualizadorFirmware::RunningTransfers() const {
  std::lock_guard lock(running_mutex_);
  return running_.size();
}

void TAtualizadorFirmware::SetActivity(std::string activity) {
  std::lock_guard lock(activity_mutex_);
  activity_ = std::move(activity);
}

void TAtualizadorFirmware::Log(const std::string& line, bool error) {
  if (env_.log)
    env_.log->Adicionar(line, false,
                        error ? common::TLogLevel::stError : common::TLogLevel::stDebug);
}

void TAtualizadorFirmware::Wake() {
  std::lock_guard lock(wake_mutex_);
  // The flag remembers a wake that comes while the thread is busy with a pass; the next WaitWake
  // then returns at once.
  wake_ = true;
  wake_cv_.notify_all();
}

bool TAtualizadorFirmware::WaitWake(platform::Milliseconds timeout) {
  // Must be declared before `lock`. If a stop was already requested, the callback runs right here
  // and takes wake_mutex_ itself. On the way out the lock is released first, so the callback's
  // destructor can wait for a callback still running on another thread.
  std::stop_callback on_stop(stop_.get_token(), [this] {
    std::lock_guard l(wake_mutex_);
    wake_cv_.notify_all();
  });
  std::unique_lock lock(wake_mutex_);
  const bool woken = env_.clock->WaitFor(wake_cv_, lock, timeout,
                                         [this] { return wake_ || stop_.stop_requested(); });
  // Several wakes before this point count as one pass.
  wake_ = false;
  return woken;
}

void TAtualizadorFirmware::JoinEnded() {
  std::vector<std::shared_ptr<TThreadAtualizador>> ended;
  {
    std::lock_guard lock(running_mutex_);
    // Swapped out under the lock and joined outside it, so that answers can still be routed while
    // Join waits. A transfer cannot join its own thread, which is why FimTentativa only moves it
    // to ended_.
    ended.swap(ended_);
  }
  for (auto& t : ended) t->Join();
}

void TAtualizadorFirmware::Execute() {
  const auto now = env_.clock->Now();
  // Stays zero when the start has passed. Otherwise the fraction of a second is dropped: a start
  // 90.7 s ahead gives a wait of 90 s.
  platform::Milliseconds wait{0};
  if (now < p_.start)
    wait = std::chrono::duration_cast<std::chrono::seconds>(p_.start - now);
  WaitWake(platform::Milliseconds(10));
  while (true) {
    SetActivity("Aguardando");
    WaitWake(wait);
    // From the second round on, the wait is one tick (20 s by default), cut short by Wake.
    wait = env_.timing.scheduler_tick;
    Log("Executando Thread AtualizadorFirmware");
    JoinEnded();
    if (stop_.stop_requested()) break;
    bool done = false;
    {
      std::lock_guard lock(jobs_mutex_);
      std::size_t i = 0;
      // This count stays exact for the whole pass: transfers are added only by StartTransfer
      // within it, and FimTentativa needs jobs_mutex_ to take one away.
      std::size_t running = RunningTransfers();
      Log(fmt::format(
          "While (Contador[{}] < MaxEnvio [{}]) AND (FListaNSAVL.Count[{}] > i [{}])", running,
          p_.max_simultaneous, jobs_.size(), i));
      // A negative limit is raised to 0 before the cast, as -1 would become a huge unsigned
      // number. Once the limit is reached, the remaining jobs wait for a later pass.
      while (running < static_cast<std::size_t>(std::max(0, p_.max_simultaneous)) &&
             i < jobs_.size() && !stop_.stop_requested())
        TreatJob(i, running);
      done = jobs_.empty();
    }
    // A transfer still running (a job cancelled meanwhile) keeps the campaign until it reports.
    if (done && RunningTransfers() == 0) break;
  }
  JoinEnded();
  Log(" * * * * ENCERRANDO * * * * *");
  // Makes Running() answer false also when the campaign ended by itself.
  stop_.request_stop();
}

// The caller holds jobs_mutex_. `i` moves on unless the job is erased, and `running` is refreshed
// after a start, so the caller's loop can test both again.
void TAtualizadorFirmware::TreatJob(std::size_t& i, std::size_t& running) {
  // A copy of the shared pointer, since `serial` refers into the job and is still logged after the
  // job is erased.
  const Job job = jobs_[i];
  const std::string& serial = job->NumeroSerie();
  const int code = job->Codigo();
  auto log = [&](const std::string& text) {
    Log(fmt::format("Execute[{} - {}] - {}", serial, code, text));
  };
  SetActivity(fmt::format("Processando: {}", serial));
  log("Verifica se deve mandar o firmware");
  const auto now = env_.clock->Now();
  const auto pause = job->PausaAte();
  const bool has_pause = pause != platform::SystemTime{};
  const bool eligible = Eligible(job->Estado());
  if (has_pause)
    log(fmt::format("Firmware pausa ate [{}] data atual [{}] : {}", TimeText(pause), TimeText(now),
                    Bool(eligible)));
  // The comparison is strict: a pause until 10:01:00 still holds at exactly 10:01:00.
  if (eligible && (!has_pause || now > pause)) {
    // The end is tested only for jobs that could be tried now. A paused job is cancelled after its
    // pause, and a running transfer is not cut off by it.
    if (now >= p_.end) {
      log("FalhaTimeOut");
      job->SetEstado(kCancelado, *env_.clock);
    } else {
      log("Tenta enviar o firmware");
      // From here -1 means no transfer, 0 means start without a download, and a positive value is
      // the download code. Resetting it keeps the previous job's code from being used for this
      // one.
      received_history_code_ = -1;
      const int unit = job->CodigoAVL();
      if (p_.kind_code != "00") {
        log("Outro Dispositivo");
        // The database is not asked about the ignition when the check is off.
        if (!p_.check_ignition || env_.questions->IgnicaoDesligada(unit)) {
          if (env_.questions->Conectado(unit)) {
            received_history_code_ = 0;
          } else {
            received_history_code_ = -1;
            job->SetEstado(kVeiculoDesconectado, *env_.clock);
          }
          log(fmt::format("CodigoComandoBHR={}", received_history_code_.load()));
        } else {
          job->SetEstado(kAguardandoIgnicao, *env_.clock);
          log("Falhou Ignição");
        }
      } else {
        const bool ignition_ok = !p_.check_ignition || env_.questions->IgnicaoDesligada(unit);
        log(fmt::format("Envio para AVLS -> (Checar ignicao [{}] ou IgnicaoDesligada)",
                        Bool(p_.check_ignition)));
        if (!ignition_ok) {
          job->SetEstado(kAguardandoIgnicao, *env_.clock);
          log("Ignição não Ok");
        } else if (!env_.questions->Conectado(unit)) {
          job->SetEstado(kVeiculoDesconectado, *env_.clock);
          log("Veículo não conectado");
        } else {
          log("Manda o comando de baixa de historico para atualizar o firmware");
          job->SetEstado(kSolicitandoBaixa, *env_.clock);
          {
            std::lock_guard lock(history_mutex_);
            // Set before the request goes out, because ProcessarInserirPendenciaBaixa refuses
            // codes for other serials and the answer may come at once from another thread.
            history_serial_ = serial;
          }
          InserirPendenciaBaixaHistorico(*env_.broker, env_.topics, serial, p_.kind_code);
          const int64_t until = SteadyMs(*env_.clock) + env_.timing.timeout.count();
          // Polls every 100 ms for up to 2 minutes by default. jobs_mutex_ stays held, so
          // transfers that end meanwhile wait in FimTentativa until the pass is over.
          while (received_history_code_ < 0 && SteadyMs(*env_.clock) < until &&
                 !stop_.stop_requested())
            platform::SleepUnlessStopped(*env_.clock, env_.timing.answer_poll, stop_.get_token());
          {
            std::lock_guard lock(history_mutex_);
            // From here on a late answer is refused, so the code tested below can no longer
            // change. One that came just after the last poll is still used.
            history_serial_.clear();
          }
          // A received 0 ends the wait but counts as a failure; it must go back to -1, or the test
          // further down would start a transfer.
          if (received_history_code_ > 0) {
            job->SetEstado(kAguardandoBaixaHistorico, *env_.clock);
          } else {
            received_history_code_ = -1;
            job->SetEstado(kFalhaComunicacaoTarnwell, *env_.clock);
          }
          log(fmt::format("Codigo Baixa Recebido = {}", received_history_code_.load()));
          platform::SleepUnlessStopped(*env_.clock, std::chrono::seconds(1), stop_.get_token());
        }
      }
      if (received_history_code_ < 0) {
        log("Não gerou comando de baixa");
        if (job->Estado() == kProcessando) job->SetEstado(kVeiculoDesconectado, *env_.clock);
      } else if (!stop_.stop_requested()) {
        log("Cria a thread de envio do firmware");
        StartTransfer(job, received_history_code_);
        running = RunningTransfers();
      }
    }
  }
  const uint8_t state = job->Estado();
  if (state == kCancelado || state == kTentativasExcedidas) {
    // The next job slides into position `i`, so the index is not advanced. Jobs out of attempts
    // leave here too, as FimTentativa only marks them.
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    log(fmt::format("Remover de FListaNSAVL[{}]", jobs_.size()));
  } else {
    ++i;
  }
}

void TAtualizadorFirmware::StartTransfer(const Job& job, int download_code) {
  TransferParams t;
  // Counts down, giving -1, -2, -3 and so on, so each try has its own code within the campaign and
  // an answer to an earlier try is not taken for the current one. A plain int is enough because
  // passes run on one thread.
  t.command_code = --command_counter_;
  t.destination = KindNumber(p_.kind_code);
  t.target_code = job->Codigo();
  // For kind "00" the target is the tracking unit itself; other kinds use the unit that carries
  // them.
  t.unit_code = p_.kind_code == "00" ? job->Codigo() : job->CodigoAVL();
  t.download_code = download_code;
  t.serial = job->NumeroSerie();
  t.image = image_;
  t.region = p_.region;
  t.job = job;
  t.telemetry = p_.telemetry && p_.kind_code == "00";
  t.long_length = p_.long_length;
  // Not tried again while its transfer runs, from this moment on.
  if (p_.kind_code != "00") job->SetEstado(kEnviando, *env_.clock);
  auto transfer = std::make_shared<TThreadAtualizador>(env_, *this, std::move(t));
  {
    // Listed before Start, so that the first answer and even an immediate FimTentativa find the
    // transfer.
    std::lock_guard lock(running_mutex_);
    running_.push_back(transfer);
  }
  transfer->Start();
}

void TAtualizadorFirmware::FimTentativa(TThreadAtualizador& transfer) {
  {
    std::lock_guard lock(jobs_mutex_);
    // The job may have left the list; then only the transfer is moved to ended_.
    auto it = std::find_if(jobs_.begin(), jobs_.end(),
                           [&](const Job& j) { return j->Codigo() == transfer.CodigoAlvo(); });
    if (it != jobs_.end()) {
      const Job job = *it;
      const std::string& serial = job->NumeroSerie();
      // Counts the failure, then either sets the waiting state or gives up. With max_attempts 2,
      // the first two failures return 1 and 2 and wait, and the third gives 3 > 2 and ends the
      // job, so three tries are made. Passing kProcessando means "keep the state the job has".
      auto failed = [&](const char* waiting_text, uint8_t state) {
        if (job->AddTentativa() > p_.max_attempts) {
          Log(fmt::format("[{}] Excedeu Tentativas", serial));
          job->SetEstado(kTentativasExcedidas, *env_.clock);
          return false;
        }
        Log(fmt::format("[{}] {}", serial, waiting_text));
        if (state != kProcessando) job->SetEstado(state, *env_.clock);
        return true;
      };
      // The order of the tests matters: ignition comes first because it costs no attempt, and a
      // time-out is tested before the failure codes so that it gets its own state.
      const int result = transfer.ResultadoEscrita();
      if (transfer.IgnicaoLigada()) {
        // The transfer set state 2 and its pause; like the scheduler's own check, no attempt.
        Log(fmt::format("[{}] Aguardando - Ignição Ligada", serial));
      } else if (result == 0) {
        Log(fmt::format("[{}] Sucesso", serial));
        job->SetEstado(kOk, *env_.clock);
        jobs_.erase(it);
      } else if (transfer.TimeOut()) {
        failed("Aguardando - TimeOut", kTimeoutEnvio);
      } else if (result == 1) {
        failed("Aguardando - Falha Envio", kFalhaEnvio);
      } else if (result == 3 || result == 4) {
        failed("Aguardando - Queda ou Desconectado", kVeiculoDesconectado);
      } else if (failed("Aguardando - Desconhecido", kProcessando)) {
        // The state was not set again, so SetEstado gave no new pause and it is set by hand. A job
        // still in the initial state gets a failure state so that the window shows one.
        job->SetPausaAte(env_.clock->Now() + std::chrono::minutes(1));
        if (job->Estado() == kProcessando) job->SetEstado(kFalhaBaixaHistorico, *env_.clock);
      }
    }
    std::lock_guard lock_running(running_mutex_);
    auto r = std::find_if(running_.begin(), running_.end(),
                          [&](const auto& t) { return t.get() == &transfer; });
    if (r != running_.end()) {
      // The shared pointer is stored in ended_ before it leaves running_, so the transfer is not
      // destroyed while it is still executing this call.
      ended_.push_back(*r);
      running_.erase(r);
    }
  }
  SetActivity("Aguardando");
  // Always woken: a campaign waiting only for this transfer ends now.
  Wake();
}

std::shared_ptr<TThreadAtualizador> TAtualizadorFirmware::FindRunning(
    const std::function<bool(const TThreadAtualizador&)>& match) const {
  // `match` runs under running_mutex_ and must not call anything that locks it again. The returned
  // pointer keeps the transfer alive after the lock is released.
  std::lock_guard lock(running_mutex_);
  for (const auto& t : running_)
    if (match(*t)) return t;
  return nullptr;
}

void TAtualizadorFirmware::ProcessarSolicitar(int command_code, const std::string& serial,
                                              int result, const std::string& sender) {
  Log(fmt::format("ProcessarSolicitar [{}.{}]", serial, command_code));
  std::lock_guard lock(running_mutex_);
  for (const auto& t : running_)
    if (t->NumeroSerie() == serial && t->CodigoComando() == command_code) {
      t->InformarResultadoSolicitacao(sender, result);
      return;
    }
}

void TAtualizadorFirmware::ProcessarEscrever(int command_code, const std::string& serial,
                                             int result) {
  Log(fmt::format("ProcessarEscrever [{}.{}]", serial, command_code));
  std::lock_guard lock(running_mutex_);
  for (const auto& t : running_)
    if (t->NumeroSerie() == serial && t->CodigoComando() == command_code) {
      t->InformarResultadoEscrita(result);
      return;
    }
}

void TAtualizadorFirmware::InformarChegadaStatusBaixaHistorico(int unit_code, int status) {
  Log(fmt::format("ProcessarSolicitar [{}.]", unit_code));
  {
    std::lock_guard lock(running_mutex_);
    for (const auto& t : running_)
      if (!t->Periferico() && t->CodigoAlvo() == unit_code) {
        t->InformarStatusBaixa(status);
        return;
      }
  }
  Log(fmt::format("Não encontrado Dispositivo [{}] para notificar sobre retorno de baixa",
                  unit_code),
      true);
}

void TAtualizadorFirmware::ProcessarInserirPendenciaBaixaEstatistico(const std::string& serial,
                                                                     int code) {
  Log(fmt::format("ProcessarInserirPendenciaBaixaEstatistico [{}]", serial));
  {
    std::lock_guard lock(running_mutex_);
    for (const auto& t : running_)
      if (!t->Periferico() && t->NumeroSerie() == serial) {
        t->InformarCodigoEstatistico(code);
        return;
      }
  }
  Log(fmt::format(
          "Não encontrado Dispositivo [{}] para notificar sobre geração comando Estatistico",
          serial),
      true);
}

void TAtualizadorFirmware::ProcessarInserirPendenciaBaixa(const std::string& serial, int code) {
  std::lock_guard lock(history_mutex_);
  // Only history_mutex_ is taken: the pass that waits for this code holds jobs_mutex_ all along,
  // and no transfer exists yet that could receive it.
  if (history_serial_.empty() || history_serial_ != serial) {
    Log(fmt::format("Código de baixa [{}] de [{}] ignorado: aguardando [{}]", code, serial,
                    history_serial_),
        true);
    return;
  }
  received_history_code_ = code;
}

bool TAtualizadorFirmware::SolicitarPendencia(const std::string& serial, bool) {
  return FindRunning([&](const TThreadAtualizador& t) { return t.NumeroSerie() == serial; }) !=
         nullptr;
}

bool TAtualizadorFirmware::CancelarJob(TInterface& job) {
  // Jobs being sent, finished or already cancelled are refused.
  if (!Eligible(job.Estado())) return false;
  job.SetEstado(kCancelado, *env_.clock);
  // The erasing is left to TreatJob, so the list and the index of a pass in progress are not
  // disturbed from the window's thread.
  Wake();
  return true;
}

}  // namespace quorvel::firmware
