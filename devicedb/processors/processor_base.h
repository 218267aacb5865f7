#pragma once
// What every device-data processor shares: input lists with their own locks, the vehicle cache
// with its first-match index and reload flag, key blocks, and the four shared rules (the packet
// sequence with its download command, the configuration CRC check, the accessory firmware rows
// and the odometer conversion). The rules need no database, so they are tested on their own;
// DeviceDataProcessor ties them to a worker thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/requests/dispatcher.h"
#include "devicedb/workers/processar.h"
#include "platform/clock/date_time.h"

namespace quorvel::devicedb {

using TEnvioComandos = contracts::Tarnwell_Intf::TEnvioComandos;
using TVeiculoBaixaHistorico = contracts::Tarnwell_Intf::TVeiculoBaixaHistorico;

// One input list of a processor: add operations append under the list's own lock; the worker
// takes everything at once and works on its copy without the lock.
template <typename Item>
class InputList {
 public:
  // Returns the count after the append.
  std::size_t Add(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return items_.size();
  }
  std::vector<Item> Drain() {
    std::vector<Item> taken;
    std::lock_guard lock(mutex_);
    taken.swap(items_);
    return taken;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool Empty() const { return Size() == 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<Item> items_;
};

// Set by notices from any thread; the worker takes it before it reads the cache again, so a
// notice that arrives while a reload runs makes one more reload in the next cycle.
class ReloadFlag {
 public:
  void Request() { flag_.store(true); }
  bool Requested() const { return flag_.load(); }
  // True when a reload was asked for; clears the request.
  bool Take() { return flag_.exchange(false); }

 private:
  std::atomic<bool> flag_{true};
};

// The vehicles a processor serves, in the order its query returned them. A serial that comes
// more than once is found at its first row. The worker changes records through Find under
// Lock(); other threads only ever get copies (CopyOf), never the worker's object.
template <typename Record>
class VehicleCache {
 public:
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mutex_); }

  // Worker thread: replaces the whole content.
  void Replace(std::vector<Record> records) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < records.size(); ++i) index.emplace(records[i].NumeroSerie, i);
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
    index_ = std::move(index);
  }
  // Worker thread: the first record of the serial, or null. Exact match of the text.
  Record* Find(const std::string& serial) {
    auto found = index_.find(serial);
    return found == index_.end() ? nullptr : &records_[found->second];
  }
  const Record* Find(const std::string& serial) const {
    auto found = index_.find(serial);
    return found == index_.end() ? nullptr : &records_[found->second];
  }
  // Any thread: a copy of the first record of the serial.
  std::optional<Record> CopyOf(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const Record* record = Find(serial);
    if (!record) return std::nullopt;
    return *record;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  // Worker thread: every record, in query order.
  std::vector<Record>& Records() { return records_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::unordered_map<std::string, std::size_t> index_;
};

// --- The packet sequence ---------------------------------------------------------------------

// Packet numbers run 1..65535 and then start at 1 again.
bool NextPacketNumber(int32_t stored, int32_t received);

enum class PacketVerdict { Store, Download };

// A packet is stored when it answers a download, when its first number follows the stored one,
// or when the serial is replicated; otherwise a download is asked for.
PacketVerdict CheckPacket(int32_t stored, int32_t first_received, bool tipo_baixa, bool replicated);

// The download request of a packet that is out of sequence: from the stored number on.
TEnvioComandos DownloadCommand(const TVeiculoBaixaHistorico& vehicle, const std::string& tecnologia,
                               const std::string& identificador_dispositivo,
                               const std::string& tipo_comando, const std::string& descricao);

// --- The configuration CRC -------------------------------------------------------------------

// The "ECG" request for a reported CRC that differs from the vehicle's, or nothing.
std::optional<TEnvioComandos> CrcCommand(const TVeiculoBaixaHistorico& vehicle,
                                         int32_t reported_crc);

// --- Keys ------------------------------------------------------------------------------------

// The keys of a block taken with GEN_ID(generator, count): `last` is what the generator returned.
std::vector<int64_t> KeysOfBlock(int64_t last, int32_t count);

// --- Accessory firmware rows -----------------------------------------------------------------

struct FirmwareRow {
  int64_t codigo = 0;
  std::string numero_serie;
  std::string versao;
  std::string serial;
};
struct FirmwareReport {
  std::string numero_serie;
  std::string versao;
  std::string serial;
  bool origem_rfid = false;
};
struct FirmwareWrite {
  enum class Kind { Insert, UpdateByCode, UpdateBySerial } kind = Kind::Insert;
  int64_t codigo = 0;     // UpdateByCode: the row found
  FirmwareReport report;  // Insert and UpdateBySerial use its serial as it came
};

// One pass over the reports in arrival order against the table as read at the start of the
// pass. A serial is matched without regard to case; a row found is updated by its key, so a
// case difference still reaches it. A serial inserted earlier in the pass is updated.
std::vector<FirmwareWrite> PlanFirmwareWrites(const std::vector<FirmwareRow>& table,
                                              const std::vector<FirmwareReport>& reports);

// --- The odometer ----------------------------------------------------------------------------

struct OdometerCalibration {
  std::string hodometro_calibrado;  // "T": the device reports metres
  double fator = 0;
  int32_t hodometro = 0;  // km at the last calibration point
  int32_t pulsos_acumulados = 0;
};
OdometerCalibration CalibrationOf(const TVeiculoBaixaHistorico& vehicle);

struct OdometerValue {
  int64_t metres = 0;
  bool factor_missing = false;  // no factor: stored as 0 with an odometer failure row
  bool converted = false;       // computed with the factor
  bool keep_raw = false;        // HODOMETRO_BK gets the raw value
};
OdometerValue ConvertOdometerMetres(int64_t raw, const OdometerCalibration& calibration);

// The three 32-bit columns; a value that does not fit is absent (stored as NULL), never wrapped.
struct OdometerColumns32 {
  std::optional<int32_t> hodometro;
  std::optional<int32_t> sobra;
  std::optional<int32_t> bk;
  bool out_of_range = false;  // some column did not fit
};
OdometerColumns32 OdometerColumnsOf(const OdometerValue& value, int64_t raw);

// --- The processor -----------------------------------------------------------------------------

// What a processor reaches of the rest of the server; each member may be empty.
struct ProcessorServices {
  std::function<bool(const std::string& serial)> replicated;
  // Hands a request to the command builder; false when the builder is not running.
  std::function<bool(const TEnvioComandos&)> command;
};

// A device-data processor: a worker fed by the dispatcher, with a reload flag and the shared
// failure logging. Members add their lists, cache and passes.
class DeviceDataProcessor : public TProcessar, public RequestItemQueue, public VehicleListHolder {
 public:
  // From the main data module's notice: the cache is read again before the next work.
  void AtualizarVeiculos() override { reload_.Request(); }
  bool ReloadRequested() const { return reload_.Requested(); }
  int Passes() const { return passes_.load(); }

 protected:
  DeviceDataProcessor(WorkerEnvironment environment, std::string class_name,
                      ProcessorServices services);

  bool Replicated(const std::string& serial) const {
    return services_.replicated && services_.replicated(serial);
  }
  // False (and a log line) when the command builder is not running.
  bool SendCommand(const TEnvioComandos& command);
  // Logs a failure of `step` in the thread's log and the main log, as "<Class>.<step>".
  void LogFailure(const std::exception& e, std::string_view step);
  void CountPass() { ++passes_; }

  ReloadFlag reload_;
  ProcessorServices services_;

 private:
  std::atomic<int> passes_{0};
};

}  // namespace quorvel::devicedb
