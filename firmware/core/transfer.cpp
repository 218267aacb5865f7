/*
 * Carries one firmware image to one device on a thread of its own, as a series of commands
 * published through the broker and answered asynchronously. The answer entry points store results
 * in atomics, while the transfer thread publishes a request and then polls those atomics until an
 * answer, a deadline or a stop. A tracking unit first waits for its history download and, if
 * asked, a telemetry download; a peripheral goes straight to its commands. Execute repeats the
 * chosen sequence while write_result_ is nonzero, then reports to the owner.
 */
#include "firmware/core/transfer.h"

#include <fmt/format.h>

#include <exception>

#include "common/log/quorvel_logger.h"
#include "firmware/core/commands.h"
#include "firmware/core/requests.h"

namespace quorvel::firmware {

namespace {

// Returns null for codes without a text, and EnviarComandoParaTunel then logs no result line.
const char* WriteResultText(int result) {
  switch (result) {
    case 0: return "Resultado = Sucesso";
    case 1: return "Resultado = Falha";
    case 2: return "Resultado = Erro";
    case 3: return "Resultado = Queda Conexão";
    case 4: return "Resultado = Desconectado";
    default: return nullptr;
  }
}

const char* DownloadStatusText(int status) {
  return status == 0 ? "Aguardando" : status == 1 ? "Sucesso" : "Falha";
}

}  // namespace

// download_code_ is seeded from p_, not from params, which has been moved from by then; this
// relies on p_ being declared before download_code_.
TThreadAtualizador::TThreadAtualizador(const FirmwareEnvironment& environment,
                                       TransferOwner& owner, TransferParams params)
    : env_(environment), owner_(owner), p_(std::move(params)), log_(environment.log),
      download_code_(p_.download_code) {
  if (!env_.logs_folder.empty()) {
    own_log_ = std::make_unique<common::TQuorvelLogger>(*env_.clock);
    own_log_->SetDiretorio((env_.logs_folder / "Velmira" / "Firmware" / p_.serial).string());
    own_log_->SetPrefixo("logFirmware_");
    // Broker threads write here too, through InformarStatusBaixa, while the transfer thread is
    // logging.
    own_log_->SetMultiThread(true);
    log_ = own_log_.get();
  }
}

TThreadAtualizador::~TThreadAtualizador() {
  // The stop has to precede the join, or destruction would last as long as the remaining waits of
  // the sequence.
  RequestStop();
  Join();
}

void TThreadAtualizador::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TThreadAtualizador::Join() {
  // A thread joining itself would throw, and a transfer that was never started or is already
  // joined has nothing to wait for.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThreadAtualizador::InformarResultadoSolicitacao(const std::string& sender, int result) {
  {
    // The receiver is stored before the permission result, because the polling thread moves on as
    // soon as that result changes and then reads the receiver for the write request.
    std::lock_guard lock(receiver_mutex_);
    tunnel_receiver_ = sender;
  }
  permission_result_ = result;
}

void TThreadAtualizador::InformarResultadoEscrita(int result) { write_result_ = result; }

// Failures 1 to 5 are stored as 0, still waiting; the sixth finds the counter at 5, resets it and
// is stored as 2, which ends the wait.
void TThreadAtualizador::InformarStatusBaixa(int status) {
  if (status == 2) {
    if (tolerated_failures_.load() >= 5) {
      tolerated_failures_ = 0;
      Log("* * * Estourou o máximo de falha tolerável!");
    } else {
      const int failures = ++tolerated_failures_;
      Log(fmt::format("Falha na baixa tratada como aguardando [{}]", failures));
      status = 0;
    }
  }
  download_status_ = status;
  // A finished download is final for its phase: no later poll may turn it into a failure.
  if (status == 0 || status == 1) status_deadline_ = 0;
  Log(fmt::format("Informado status retorno comando baixa: {}", DownloadStatusText(status)));
}

void TThreadAtualizador::InformarCodigoEstatistico(int code) {
  // TrackingUnitSequence waits for this to stop being negative. Clearing the deadline lets the
  // first status request for the new download go out at once.
  download_code_ = code;
  status_deadline_ = 0;
}

int64_t TThreadAtualizador::SteadyMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             env_.clock->SteadyNow().time_since_epoch())
      .count();
}

bool TThreadAtualizador::Sleep(platform::Milliseconds duration) {
  return platform::SleepUnlessStopped(*env_.clock, duration, stop_.get_token());
}

void TThreadAtualizador::SetJob(uint8_t state) {
  // A transfer without a job still runs; its states are simply not recorded.
  if (p_.job) p_.job->SetEstado(state, *env_.clock);
}

void TThreadAtualizador::Log(const std::string& line, bool error) {
  if (log_)
    log_->Adicionar(line, false, error ? common::TLogLevel::stError : common::TLogLevel::stDebug);
}

void TThreadAtualizador::Execute() {
  Log("Tentar Enviar");
  // 5 means no write answer yet and 3 no permission answer yet. Being nonzero, the 5 also lets the
  // loop start.
  write_result_ = 5;
  permission_result_ = 3;
  status_deadline_ = 0;
  int restarts = 0;
  try {
    while (write_result_ != 0 && !Stopped()) {
      timed_out_ = false;
      if (p_.destination == 0)
        TrackingUnitSequence();
      else
        PeripheralSequence();
      // A sequence that stops itself has already set the job's state, which the branches below
      // would overwrite.
      if (Stopped()) break;
      // One snapshot, so that the branches judge the same value even if a broker thread writes
      // meanwhile.
      const int result = write_result_;
      if (result == 3 || result == 4) {
        Log("Queda na conexao firmware nao enviar aguardando - threadatualizador");
        SetJob(result == 3 ? kTimeoutEnvio : kVeiculoDesconectado);
        RequestStop();
      } else if (timed_out_) {
        // An unanswered wait also leaves result 1, so this case has to be tested before that one
        // or a timeout would be recorded as kFalhaEnvio.
        SetJob(kTimeoutEnvio);
        Log("Timeout no envio do comando - threadatualizador");
        RequestStop();
      } else if (result == 1) {
        SetJob(kFalhaEnvio);
        Log("Falha no envio do comando - threadatualizador");
        RequestStop();
      } else if (result != 0 && ++restarts > env_.max_restarts) {
        // An error answer restarts the device's sequence, but only so often within one try.
        Log(fmt::format("Reinícios esgotados [{}] com resultado {} - threadatualizador",
                        env_.max_restarts, result),
            true);
        // With max_restarts at 3, three errors restart the sequence and the fourth ends here,
        // leaving 1 as the final result instead of the error code.
        write_result_ = 1;
        SetJob(kFalhaEnvio);
        RequestStop();
      }
    }
  } catch (const std::exception& e) {
    if (log_) log_->AdicionarErroCritico(e, "TThreadAtualizador.Execute", false);
  }
  Log(write_result_ == 0 ? "Ok" : "Falha no envio");
  Log("Finalizou envio do firmeware - threadatualizador");
  // Also reached after a caught exception. The object is still used after this call, so the owner
  // must not destroy it from inside the callback.
  owner_.FimTentativa(*this);
  Log("Saiu TThreadAtualizador.Execute");
}

// Runs the download waits, the ignition check, the optional telemetry clearing and the image
// write, leaving the outcome in write_result_. On a restart, a download status still at 1 skips
// the history wait, but telemetry is requested again.
void TThreadAtualizador::TrackingUnitSequence() {
  Log("Verifica se pode enviar firmware para o dispositivo");
  if (Sleep(env_.timing.before_pass)) return;
  phase_ = Phase::kHistory;
  if (AguardandoBaixa()) {
    Log(fmt::format("Aguardando baixa do historico [{}, {}]", download_code_.load(), p_.unit_code));
    SetJob(kAguardandoBaixaHistorico);
    do {
      if (Sleep(env_.timing.status_poll)) break;
    } while (!Stopped() && AguardandoBaixa());
  }
  if (Stopped()) return;

  if (download_status_ == 1 && p_.telemetry) {
    tolerated_failures_ = 0;
    // The history's 1 would otherwise make AguardandoBaixa report the telemetry download as
    // finished without asking.
    download_status_ = 0;
    Log("Sucesso na baixa baixa do histórico, aguardando baixa telemetria - threadatualizador");
    phase_ = Phase::kTelemetry;
    SetJob(kSolicitandoBaixa);
    // Set before the request is published, since the answer arrives on another thread and could be
    // overwritten.
    download_code_ = -1;
    InserirComandoEstatistico(*env_.broker, env_.topics, p_.serial, "00",
                              "Baixa Telemetria - Firmware");
    // The steady deadline bounds the wait; the wall-clock one only gives the log a readable time.
    const int64_t deadline = SteadyMs() + env_.timing.timeout.count();
    const auto wall_deadline = env_.clock->Now() + env_.timing.timeout;
    status_deadline_ = deadline;
    Sleep(env_.timing.after_request);
    while (download_code_ < 0 && SteadyMs() < deadline && !Stopped()) Sleep(env_.timing.answer_poll);
    const int code = download_code_;
    // A code of 0 ends the wait too, but is treated like the -1 left by a timeout.
    if (code > 0) {
      Log(fmt::format("Aguardando baixa de telemetria [{}, {}]", code, p_.unit_code));
      status_deadline_ = 0;
      if (AguardandoBaixa()) SetJob(kAguardandoBaixaTelemetria);
      do {
        if (Sleep(env_.timing.status_poll)) break;
      } while (!Stopped() && AguardandoBaixa());
    } else {
      Log(fmt::format("Código de baixa de telemetria não foi gerado ou TIMEOUT [{}, {}] - {}", code,
                      p_.unit_code, DateTimeText(wall_deadline)));
      download_status_ = 2;
    }
  }
  if (Stopped()) return;

  const char* what = phase_ == Phase::kHistory ? "histórico" : "telemetria";
  if (download_status_ == 2) {
    Log(fmt::format("Falha na solicitação baixa de {} - threadatualizador", what));
    write_result_ = 2;
    // A communication failure recorded by GetStatusBaixaHistorico is the more precise reason, so
    // it is kept.
    const uint8_t state = p_.job ? p_.job->Estado() : 0;
    if (state == kAguardandoBaixaTelemetria)
      SetJob(kFalhaBaixaTelemetria);
    else if (state != kFalhaComunicacaoTarnwell)
      SetJob(kFalhaBaixaHistorico);
    RequestStop();
    return;
  }
  Log(fmt::format("Sucesso na baixa baixa do {} - threadatualizador",
                  phase_ == Phase::kHistory ? "histórico" : "telmetria"));
  if (owner_.ChecarIgnicao()) {
    Log("Verificando ignicao");
    if (!env_.questions->IgnicaoDesligada(p_.unit_code)) {
      // Ends the try at once; the scheduler tries the job again after its pause.
      SetJob(kAguardandoIgnicao);
      Log("Ignicao Ligada - Falha");
      // write_result_ is still nonzero here, so this flag is what tells the owner that the try did
      // not fail.
      ignition_on_ = true;
      RequestStop();
      return;
    }
  } else {
    Log("Não precisa verificar Ignicao");
  }
  SetJob(kEnviando);
  Log("Montar Comando Offset=0");
  // Stands for a successful clearing step, so that the image is sent when no telemetry has to be
  // cleared.
  write_result_ = 0;
  if (p_.telemetry) {
    Log("Preparando comando para limpar memória telemetria");
    SetJob(kLimpandoTelemetria);
    message_ = commands::ClearTelemetry();
    EnviarComandoParaTunel();
  }
  if (write_result_ == 0) {
    SetJob(kEnviando);
    Log("Montando comando de Programar Região AVL");
    label_ = "PRG";
    message_ = commands::ProgramTrackingUnit(RegionByte(p_.region), *p_.image, p_.long_length);
    Log("Atualizando o firmware para o dispositivo - threadatualizador");
    EnviarComandoParaTunel();
  }
}

// Sends mode on, image, end of image and mode off, each only after the previous one succeeded. The
// two mode commands go to the tracking unit, destination 0, the other two to the peripheral.
void TThreadAtualizador::PeripheralSequence() {
  Log("Montando comando de programar Região Dispositivos");
  SetJob(kEnviando);
  const int destination = p_.destination;
  p_.destination = 0;
  label_ = "INI";
  message_ = commands::ProgrammingModeOn();
  Log("Coloca equipamento em modo PLV - threadatualizador");
  EnviarComandoParaTunel();
  // Restored at once: Execute chooses the sequence by this field, and a restart with 0 would run
  // the tracking unit's.
  p_.destination = destination;
  if (write_result_ == 0 && !Stopped()) {
    label_ = "PRG";
    message_ = commands::ProgramPeripheral(RegionByte(p_.region), *p_.image);
    Log("Atualizando o firmware para o dispositivo - threadatualizador");
    EnviarComandoParaTunel();
  }
  if (write_result_ == 0 && !Stopped()) {
    label_ = "FIM";
    message_ = commands::EndOfImage(p_.image->size());
    Log("Finalizando o firmware para o dispositivo - threadatualizador");
    EnviarComandoParaTunel();
  }
  if (write_result_ == 0 && !Stopped()) {
    p_.destination = 0;
    message_ = commands::ProgrammingModeOff();
    Log("Tira equipamento em modo PLV - threadatualizador");
    EnviarComandoParaTunel();
    p_.destination = destination;
  }
}

// True while the download is pending. Code 0 means there is nothing to wait for and counts as
// success, and a stored 1 is final.
bool TThreadAtualizador::AguardandoBaixa() {
  if (download_code_ == 0) {
    download_status_ = 1;
    return false;
  }
  if (download_status_ == 1) return false;
  ++polls_;
  GetStatusBaixaHistorico();
  Log(fmt::format("Resultado {} Tentativa baixa [{}, {}]: {}", polls_, download_code_.load(),
                  p_.unit_code, DownloadStatusText(download_status_)));
  return download_status_ == 0;
}

// A zero deadline publishes a request and arms the timeout; later calls only check it. With a
// 60000 ms timeout, a request at 1000 arms 61000, and a poll at 61001 sets status 2, bypassing the
// tolerated failures.
void TThreadAtualizador::GetStatusBaixaHistorico() {
  try {
    const int64_t deadline = status_deadline_;
    if (deadline == 0) {
      // Armed before publishing, so that a quick answer can clear it without being overwritten.
      status_deadline_ = SteadyMs() + env_.timing.timeout.count();
      StatusBaixaEnvioFirmware(*env_.broker, env_.topics, download_code_, p_.unit_code,
                               phase_ == Phase::kHistory ? "BHR" : "EST");
      Sleep(env_.timing.after_request);
    } else if (SteadyMs() > deadline && download_status_ != 1) {
      download_status_ = 2;
    }
  } catch (const std::exception& e) {
    SetJob(kFalhaComunicacaoTarnwell);
    download_status_ = 2;
    if (log_) log_->AdicionarErroCritico(e, "getStatusBaixaHistorico", false);
  }
}

// Asks the tunnel for permission, then sends message_ to whoever granted it. Callers read the
// outcome from write_result_.
void TThreadAtualizador::EnviarComandoParaTunel() {
  Log("EnviarComandoParaTunel");
  write_result_ = 4;
  {
    std::lock_guard lock(receiver_mutex_);
    // Keeps the receiver of an earlier command from being reused.
    tunnel_receiver_.clear();
  }
  bool timed_out = false;
  try {
    timed_out = SolicitarTunel(true, env_.timing.timeout);
    if (permission_result_ != 0) {
      Log("Timeout ou recusa ao solicitar envio para o túnel", true);
    } else {
      Log(fmt::format("Solicitação Ok [{}, {}]", p_.serial, p_.command_code));
      if (Stopped()) {
        Log(fmt::format("Thread Terminada não executada [{}, {}]", p_.serial, p_.command_code));
      } else {
        Log(fmt::format("Enviar Atualização para o Tunel [{}, {}]", p_.serial, p_.command_code));
        timed_out = SolicitarTunel(false, env_.timing.tunnel_timeout);
      }
    }
    if (const char* text = WriteResultText(write_result_)) Log(text);
  } catch (const std::exception& e) {
    write_result_ = 1;
    if (log_) log_->AdicionarErroCritico(e, "Erro ao enviar comando para o Tunel", false);
  }
  timed_out_ = timed_out;
}

// Publishes one request and waits until either result changes. A stop also returns true, which is
// harmless because Execute tests Stopped before timed_out_.
bool TThreadAtualizador::SolicitarTunel(bool permission, platform::Milliseconds timeout) {
  // Both are reset before publishing, or an answer arriving quickly would be lost.
  permission_result_ = 3;
  write_result_ = 5;
  std::string receiver;
  {
    std::lock_guard lock(receiver_mutex_);
    receiver = tunnel_receiver_;
  }
  if (permission)
    Solicitar(*env_.broker, env_.topics, p_.serial, p_.command_code);
  else
    Escrever(*env_.broker, env_.topics, receiver, label_ == "PRG" && p_.destination != 0,
             p_.destination, p_.serial, message_, p_.command_code);
  const int64_t until = SteadyMs() + timeout.count();
  while (permission_result_ == 3 && write_result_ == 5 && SteadyMs() < until && !Stopped())
    Sleep(env_.timing.answer_poll);
  // Taken before the pending markers are turned into failures below, which would hide that no
  // answer came.
  const bool timed_out = permission_result_ == 3 && write_result_ == 5;
  if (permission_result_ == 3) permission_result_ = 1;
  if (write_result_ == 5) write_result_ = 1;
  return timed_out;
}

}  // namespace quorvel::firmware
