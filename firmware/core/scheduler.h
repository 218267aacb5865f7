#pragma once
// TAtualizadorFirmware: the thread that runs one campaign. It keeps one job per target, decides
// when each may be tried, asks for a tracking unit's history download first, runs one transfer
// per try (at most MaxSimultaneo at once) and turns each try's outcome into the job's next state.
// It ends once no job is left and no transfer runs.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "firmware/core/environment.h"
#include "firmware/core/job.h"
#include "firmware/core/transfer.h"

namespace quorvel::firmware {

struct CampaignParams {
  int max_attempts = 2;      // MaxTentativas
  int max_simultaneous = 5;  // MaxSimultaneo
  std::string image;         // the whole firmware file
  std::string region = "6";
  std::string kind_code = "00";
  platform::SystemTime start{};
  platform::SystemTime end{};
  bool check_ignition = true;
  bool telemetry = false;
  bool long_length = true;  // the tracking unit's program command carries a 4-byte length
  std::vector<Job> jobs;    // in the order the operator chose them
};

class TAtualizadorFirmware final : public TransferOwner {
 public:
  // Throws std::invalid_argument, before anything is sent, for an image the devices of the kind
  // cannot take or a region that is no byte.
  TAtualizadorFirmware(const FirmwareEnvironment& environment, CampaignParams params);
  // Starts the campaign's thread (once the answers can reach it).
  void Start();
  // Stops the campaign: asks every running transfer to end and waits for them and the thread.
  ~TAtualizadorFirmware() override;
  TAtualizadorFirmware(const TAtualizadorFirmware&) = delete;
  TAtualizadorFirmware& operator=(const TAtualizadorFirmware&) = delete;

  // Not yet told to stop (the campaign goes on).
  bool Running() const { return !stop_.stop_requested(); }
  // "[Em Execução %d de %d] - %s".
  std::string StatusText() const;
  std::size_t Jobs() const;
  std::size_t RunningTransfers() const;

  // Answer routing, from broker processing threads.
  void ProcessarSolicitar(int command_code, const std::string& serial, int result,
                          const std::string& sender);
  void ProcessarEscrever(int command_code, const std::string& serial, int result);
  void InformarChegadaStatusBaixaHistorico(int unit_code, int status);
  void ProcessarInserirPendenciaBaixaEstatistico(const std::string& serial, int code);
  // Taken only when `serial` is the job whose history download is being asked for.
  void ProcessarInserirPendenciaBaixa(const std::string& serial, int code);
  // Whether a transfer runs for the serial.
  bool SolicitarPendencia(const std::string& serial, bool on);

  // The window's "Remover": a job in a state that is tried again becomes cancelled and leaves the
  // campaign at the next pass.
  bool CancelarJob(TInterface& job);

  void FimTentativa(TThreadAtualizador& transfer) override;
  bool ChecarIgnicao() const override { return p_.check_ignition; }

 private:
  void Execute();
  void TreatJob(std::size_t& i, std::size_t& running);
  void StartTransfer(const Job& job, int download_code);
  bool WaitWake(platform::Milliseconds timeout);
  void Wake();
  void JoinEnded();
  void SetActivity(std::string activity);
  void Log(const std::string& line, bool error = false);
  std::shared_ptr<TThreadAtualizador> FindRunning(
      const std::function<bool(const TThreadAtualizador&)>& match) const;

  FirmwareEnvironment env_;
  CampaignParams p_;
  std::shared_ptr<const std::string> image_;

  mutable std::mutex jobs_mutex_;  // held for a whole pass and by the end-of-try report
  std::vector<Job> jobs_;
  int command_counter_ = 0;

  mutable std::mutex running_mutex_;
  std::vector<std::shared_ptr<TThreadAtualizador>> running_;
  std::vector<std::shared_ptr<TThreadAtualizador>> ended_;  // joined off their own threads

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_ = false;

  mutable std::mutex history_mutex_;
  std::string history_serial_;  // the job whose history download code is awaited
  std::atomic<int> received_history_code_{-1};

  mutable std::mutex activity_mutex_;
  std::string activity_ = "Inicializando";

  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace quorvel::firmware
