#pragma once
// The accessory processors: RFID reader, passenger counter, serial accessory and CAN accessory.
// Each records the firmware its accessory reports and checks the configuration CRC it reports;
// the RFID reader and the passenger counter also store their event packets under the packet
// sequence rule, asking for a download when a packet is missing.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/processors/processor_base.h"
#include "devicedb/workers/work_items.h"

namespace quorvel::devicedb {

// What tells the four members apart.
struct AccessoryKind {
  const char* class_name;      // "TProcessarAPC"
  const char* word;            // "APC": firmware and CRC log lines
  const char* identifier;      // the accessory's device-type identifier
  const char* firmware_table;  // "DISPOSITIVOS_APC"
  const char* crc_key;         // body key of the reported CRC
  const char* vehicles_sql;    // the cache query
  bool packets_before_crc;     // RFID: the packet pass runs before the CRC pass
  bool has_company;            // the query names the vehicle's company (CODIGOEMPRESA)
};

class AccessoryProcessor : public DeviceDataProcessor {
 public:
  using TEventosRecebidosV2 = contracts::Tarnwell_Intf::TEventosRecebidosV2;

  ~AccessoryProcessor() override;

  // "AtualizarVersaoFirmware", "VerificarCRCCG" and, for the packet members, "InserirEventos".
  void AddRequestItem(RequestItem item) override;

  void AtualizarVersaoFirmware(const std::string& NumeroSerie, const std::string& Versao,
                               const std::string& Serial, bool OrigemRFID);
  void VerificarCRCCG(const std::string& NumeroSerie, const std::string& Tecnologia, int32_t CRC);
  void InserirEventos(TEventosRecebidosV2 packet);

  // A copy of the cached vehicle of a serial, for any thread.
  std::optional<TVeiculoBaixaHistorico> BuscarVeiculo(const std::string& NumeroSerie) const {
    return vehicles_.CopyOf(NumeroSerie);
  }
  std::size_t CachedVehicles() const { return vehicles_.Size(); }
  // How many times the vehicle list was read whole.
  int Reloads() const { return reloads_.load(); }

 protected:
  AccessoryProcessor(WorkerEnvironment environment, const AccessoryKind& kind,
                     ProcessorServices services);

  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

  // The packet pass of the members that have one.
  virtual void ExecutarEventos(std::vector<TEventosRecebidosV2>& packets) { (void)packets; }
  virtual bool HasPackets() const { return false; }

  void CarregarVeiculos();
  virtual void ExecutarAtualizacaoVersaoFirmware(std::vector<TRFID> reports);
  void ExecutarEnvioCG(std::vector<TRFID> reports);
  // Applies the sequence rule; true when the packet is to be stored. A refused packet asks for
  // `kind` with `description` (when the builder runs).
  bool PacketAccepted(const TEventosRecebidosV2& packet, int32_t first_number,
                      const TVeiculoBaixaHistorico& vehicle, const char* kind,
                      const char* description, std::string_view log_form);
  // A packet that could not be stored: the unit's cached packet number takes `failure_value`,
  // so its next packets ask for the download. An empty packet fails the same way.
  void PacketFailed(const std::string& serial, int32_t failure_value);
  // True (after the failure and its line) when the packet holds no event.
  bool EmptyPacketFailed(std::string_view prefix, const std::string& serial, int event_count,
                         int32_t failure_value);

  const AccessoryKind& kind_;
  VehicleCache<TVeiculoBaixaHistorico> vehicles_;
  InputList<TEventosRecebidosV2> packets_;
  std::unique_ptr<fb::Transaction> transaction_;
  std::string step_;
  InputList<TRFID> firmware_;
  InputList<TRFID> crc_;

 private:
  std::unique_ptr<fb::DataSet> vehicle_query_;
  std::atomic<int> reloads_{0};
};

class TProcessarAPC final : public AccessoryProcessor {
 public:
  TProcessarAPC(WorkerEnvironment environment, ProcessorServices services);
  ~TProcessarAPC() override;

 protected:
  bool HasPackets() const override { return true; }
  void ExecutarEventos(std::vector<TEventosRecebidosV2>& packets) override;
  void FreeResources() override;

 private:
  void StorePacket(const TEventosRecebidosV2& packet, TVeiculoBaixaHistorico vehicle);

  std::unique_ptr<fb::DataSet> key_;
  std::unique_ptr<fb::Query> insert_event_;
  std::unique_ptr<fb::Query> insert_door_;
  std::unique_ptr<fb::Query> update_info_;
  std::unique_ptr<fb::Query> insert_failure_;
};

class TProcessarRFID final : public AccessoryProcessor {
 public:
  TProcessarRFID(WorkerEnvironment environment, ProcessorServices services);
  ~TProcessarRFID() override;

 protected:
  bool HasPackets() const override { return true; }
  void ExecutarEventos(std::vector<TEventosRecebidosV2>& packets) override;
  void FreeResources() override;

 private:
  void StorePacket(const TEventosRecebidosV2& packet, TVeiculoBaixaHistorico vehicle);

  std::unique_ptr<fb::DataSet> key_block_;
  std::unique_ptr<fb::Query> insert_event_;
  std::unique_ptr<fb::Query> insert_information_;
  std::unique_ptr<fb::Query> update_info_;
};

class TProcessarSerial final : public AccessoryProcessor {
 public:
  TProcessarSerial(WorkerEnvironment environment, ProcessorServices services);
  ~TProcessarSerial() override;
};

class TProcessarCAN final : public AccessoryProcessor {
 public:
  TProcessarCAN(WorkerEnvironment environment, ProcessorServices services);
  ~TProcessarCAN() override;
};

}  // namespace quorvel::devicedb
