#pragma once
// The updater's database: the named statements of the window's device lists (the catalogue) and
// of the scheduler's questions about a device. Each call runs its statement on a transaction of
// its own on the one connection, which the calls take in turn.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "firmware/core/catalog.h"
#include "firmware/core/environment.h"
#include "platform/firebird/database.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::firmware {

class FirmwareDatabase final : public DeviceCatalog, public DeviceQuestions {
 public:
  FirmwareDatabase(std::unique_ptr<platform::firebird::Database> database,
                   common::TQuorvelLogger& log);

  // The catalogue: a failed statement raises (the window shows it to the operator).
  std::vector<NamedCode> Empresas() override;
  // No company: the statement's parameter keeps its value 1.
  std::vector<NamedCode> Operacoes(std::optional<int> company) override;
  std::vector<UnitRow> TodosDispositivos() override;
  std::vector<UnitRow> Dispositivos(int company) override;
  std::vector<UnitRow> DispositivosOperacao(int operation) override;
  std::vector<InstalledRow> DispositivosInstaladosAVL(int unit) override;

  // The questions: a failed statement is logged and answered false, so the device waits for a
  // later pass instead of being written to on a guess.
  bool Conectado(int code) override;
  bool IgnicaoDesligada(int code) override;

 private:
  std::vector<UnitRow> Units(const char* name, const std::string& sql, const char* parameter,
                             int value);

  std::mutex mutex_;
  std::unique_ptr<platform::firebird::Database> database_;
  common::TQuorvelLogger& log_;
};

// A database set up from the connection text of `connection_file` ("<program>.con"), or, when
// the file does not exist, from the built-in text; connected when the server answers (it
// reconnects on the next statement otherwise).
std::unique_ptr<platform::firebird::Database> OpenFirmwareDatabase(
    const std::filesystem::path& connection_file, common::TQuorvelLogger& log);

}  // namespace quorvel::firmware
