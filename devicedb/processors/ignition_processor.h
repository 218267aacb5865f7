#pragma once
// The ignition, connection and login processor: keeps each tracking unit's live state (ignition,
// sensors, connection, versions, GSM chip, IMEI), records keyboard and UBT logins, marks units
// whose odometer arrives calibrated, and reports each vehicle's status to the batching sender.
// Most add operations do not wake the worker: their work waits for the next tick.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/processors/processor_base.h"

namespace quorvel::devicedb {

struct TVeiculoBaixaIgnicao : TVeiculoBaixaHistorico {
  bool Conectado = false;
  std::string StatusIgnicao;  // "L", "D" or "I"
  std::string SerialChipGSM;
  std::array<std::string, 6> StatusSensor;
};

struct IgnitionServices : ProcessorServices {
  using TStatusVeiculo = contracts::ServidorDataBase_Intf::TStatusVeiculo;
  // To the batching sender; false when it is not running.
  std::function<bool(const TStatusVeiculo&)> status;
  // To the statistics processor, when it runs.
  std::function<void(const std::string& serial, const std::string& version)> firmware_version;
  // The main data module's keyboard version notice.
  std::function<void(const std::string& serial, const std::string& version)> keyboard_version;
  // Every processor reads its cache again.
  std::function<void()> reload_all;
};

// The letter stored for an ignition byte.
std::string IgnitionLetter(int64_t status);

class TProcessarIgnicao final : public DeviceDataProcessor {
 public:
  using TLoginTeclado = contracts::Tarnwell_Intf::TLoginTeclado;

  struct IgnitionReport {
    std::string NumeroSerie;
    std::string Tecnologia;
    platform::TDateTime DataHora;
    platform::TDateTime DataHoraGMT;
    int64_t StatusIgnicao = 0;
    std::array<std::string, 6> StatusSensor;
  };
  struct ConnectionReport {
    std::string NumeroSerie;
    std::string Tecnologia;
    std::string VersaoFW;
    std::string VersaoHW;
    std::string SerialChipGSM;
    std::string Imei;
    bool Logado = false;
  };
  struct LoginReport {
    std::string NumeroSerie;
    std::string Tecnologia;
    TLoginTeclado Login;
  };

  TProcessarIgnicao(WorkerEnvironment environment, IgnitionServices services);
  ~TProcessarIgnicao() override;

  void AddRequestItem(RequestItem item) override;
  void AtualizarStatusIgnicao(IgnitionReport report) { ignition_.Add(std::move(report)); }
  void SetarVeiculoLogado(ConnectionReport report) { connection_.Add(std::move(report)); }
  void DesconectarTodosVeiculos(const std::vector<std::string>& serials,
                                const std::string& identifier);
  void LoginTeclado(LoginReport login) { keyboard_.Add(std::move(login)); }
  void LoginUBT(LoginReport login) { ubt_.Add(std::move(login)); }
  void AtualizarFatorCalibragem(const std::string& serial) {
    calibration_.Add(serial);
    Sinalizar();
  }

  std::optional<TVeiculoBaixaIgnicao> BuscarVeiculo(const std::string& serial) const {
    return vehicles_.CopyOf(serial);
  }

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  void CarregarVeiculos();
  void LimparSensores();
  void ProcessIgnition(const IgnitionReport& report);
  void ProcessConnection(const ConnectionReport& report);
  void ProcessKeyboardLogin(const LoginReport& login);
  void ProcessUbtLogins(std::vector<LoginReport> logins);
  void ProcessCalibration(const std::string& serial);
  void InformarNovoStatus(const TVeiculoBaixaIgnicao& vehicle);
  void Failed(const std::exception& e, const std::string& step, bool reload);

  IgnitionServices ignition_services_;
  VehicleCache<TVeiculoBaixaIgnicao> vehicles_;
  InputList<IgnitionReport> ignition_;
  InputList<ConnectionReport> connection_;
  InputList<LoginReport> keyboard_;
  InputList<LoginReport> ubt_;
  InputList<std::string> calibration_;
  bool clean_sensors_ = true;
  std::unique_ptr<fb::Transaction> transaction_;
};

}  // namespace quorvel::devicedb
