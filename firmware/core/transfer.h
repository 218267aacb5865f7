#pragma once
// TThreadAtualizador: one try at carrying one image to one device, through the tunnel's
// "Solicitar" and write requests, after the tracking unit's history (and telemetry) download.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "firmware/core/environment.h"
#include "firmware/core/job.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::firmware {

class TThreadAtualizador;

// The side of the scheduler a transfer reports to.
class TransferOwner {
 public:
  virtual ~TransferOwner() = default;
  // The end-of-try report, called on the transfer's thread as its body ends.
  virtual void FimTentativa(TThreadAtualizador& transfer) = 0;
  virtual bool ChecarIgnicao() const = 0;
};

struct TransferParams {
  int command_code = 0;   // negative, unique within the campaign
  int destination = 0;    // 0 tracking unit, else the peripheral's kind code as a number
  int target_code = 0;
  int unit_code = 0;      // the tracking unit that carries the target
  int download_code = 0;  // the history download to wait for (0: none)
  std::string serial;
  std::shared_ptr<const std::string> image;
  std::string region = "6";
  Job job;
  bool telemetry = false;
  bool long_length = false;
};

class TThreadAtualizador {
 public:
  TThreadAtualizador(const FirmwareEnvironment& environment, TransferOwner& owner,
                     TransferParams params);
  // Asks the body to end and waits for it; never called on the transfer's own thread.
  ~TThreadAtualizador();
  TThreadAtualizador(const TThreadAtualizador&) = delete;
  TThreadAtualizador& operator=(const TThreadAtualizador&) = delete;

  void Start();
  void RequestStop() { stop_.request_stop(); }
  void Join();

  // Answer entry points, called from broker processing threads.
  void InformarResultadoSolicitacao(const std::string& sender, int result);
  void InformarResultadoEscrita(int result);
  void InformarStatusBaixa(int status);
  void InformarCodigoEstatistico(int code);

  int CodigoComando() const { return p_.command_code; }
  int CodigoAlvo() const { return p_.target_code; }
  const std::string& NumeroSerie() const { return p_.serial; }
  bool Periferico() const { return p_.destination != 0; }
  // Read once the body has ended.
  int ResultadoEscrita() const { return write_result_.load(); }
  bool TimeOut() const { return timed_out_.load(); }
  // The ignition was found on: the try ends without counting as an attempt.
  bool IgnicaoLigada() const { return ignition_on_.load(); }

 private:
  enum class Phase { kHistory, kTelemetry };

  void Execute();
  void TrackingUnitSequence();
  void PeripheralSequence();
  bool AguardandoBaixa();
  void GetStatusBaixaHistorico();
  void EnviarComandoParaTunel();
  bool SolicitarTunel(bool permission, platform::Milliseconds timeout);
  bool Sleep(platform::Milliseconds duration);  // true when told to stop meanwhile
  bool Stopped() const { return stop_.stop_requested(); }
  void SetJob(uint8_t state);
  void Log(const std::string& line, bool error = false);
  int64_t SteadyMs() const;

  FirmwareEnvironment env_;
  TransferOwner& owner_;
  TransferParams p_;
  std::unique_ptr<common::TQuorvelLogger> own_log_;
  common::TQuorvelLogger* log_;
  std::stop_source stop_;
  std::thread thread_;

  std::string label_;
  std::string message_;
  Phase phase_ = Phase::kHistory;
  int polls_ = 0;
  std::atomic<int> tolerated_failures_{0};  // written by broker threads and this one
  std::atomic<int> download_code_;
  std::atomic<int> download_status_{0};
  std::atomic<int> permission_result_{3};
  std::atomic<int> write_result_{5};
  std::atomic<int64_t> status_deadline_{0};  // steady ms; 0: a new status request is due
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> ignition_on_{false};
  mutable std::mutex receiver_mutex_;
  std::string tunnel_receiver_;
};

}  // namespace quorvel::firmware
