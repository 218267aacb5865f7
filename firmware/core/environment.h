#pragma once
// What the scheduler and its transfers share: the clock, the broker, the database questions, the
// log, the time-outs and the topics of the peers.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/clock/clock.h"

namespace quorvel::common {
class BrokerLink;
class TQuorvelLogger;
}  // namespace quorvel::common

namespace quorvel::firmware {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct FirmwareTiming {
  milliseconds timeout = minutes(2);          // permissions, status answers, download codes
  milliseconds tunnel_timeout = minutes(20);  // write answers
  milliseconds answer_poll = milliseconds(100);
  milliseconds before_pass = seconds(15);     // before each pass on a tracking unit
  milliseconds status_poll = seconds(5);
  milliseconds after_request = milliseconds(1500);
  milliseconds scheduler_tick = seconds(20);
};

struct FirmwareTopics {
  std::string tunnel = "TunelVelmira";
  std::string device_db = "Tarnwell";
  std::string history = "TarnwellHistorico";
  // Sent as IdentificadorServidor in "Solicitar" ([Configuracao] Identificador).
  std::string server_identifier = "AtualizadorFirmware";
};

// The database questions about a device (by its code).
class DeviceQuestions {
 public:
  virtual ~DeviceQuestions() = default;
  // CONECTADO is 'T'.
  virtual bool Conectado(int code) = 0;
  // Connected and STATUS_IGNICAO is 'D'.
  virtual bool IgnicaoDesligada(int code) = 0;
};

struct FirmwareEnvironment {
  platform::Clock* clock = nullptr;
  common::BrokerLink* broker = nullptr;
  DeviceQuestions* questions = nullptr;
  common::TQuorvelLogger* log = nullptr;
  // Each transfer logs under "<logs_folder>/Velmira/Firmware/<serial>"; empty: into `log`.
  std::filesystem::path logs_folder;
  FirmwareTiming timing;
  FirmwareTopics topics;
  // Passes one try may restart after an error answer before it ends as a failure.
  int max_restarts = 3;
};

}  // namespace quorvel::firmware
