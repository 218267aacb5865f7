#pragma once
// The dynamic tables of a stored macro on the database: the table definitions of its tree, the
// plain tables run and stored with their entries, the itineraries activated, and the "TDI"
// command that carries the texts to the terminal. Everything runs in the macro's transaction
// except the metadata row of a plain table, which is committed on its own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/processors/dynamic_table_rules.h"
#include "devicedb/processors/query_macro_rules.h"
#include "platform/clock/date_time.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

// The macro and its vehicle as the routines read them.
struct DynamicTableMacro {
  contracts::Mobile_Intf::TMobile mobile;  // fields may be added by an itinerary's recomposition
  int32_t codigo_veiculo = 0;
  int32_t codigo_dispositivo = 0;
  std::string identificador_veiculo;
  platform::TDateTime today;
};

// The two texts of a work step.
struct DynamicTableTexts {
  std::string metadata;
  std::string records;
  std::string Command() const { return metadata + records; }
};

class DynamicTables {
 public:
  // `separate` gives a started transaction of the same database for the metadata rows; `log`
  // writes one line of the worker's log.
  DynamicTables(platform::firebird::Transaction& transaction,
                std::function<std::unique_ptr<platform::firebird::Transaction>()> separate,
                std::function<void(common::TLogLevel, const std::string&)> log);

  std::vector<DynamicTableDefinition> Definitions(const contracts::Mobile_Intf::TMobile& mobile);

  // "TABELAS_DINAMICAS(": every table field of the macro's tree. A script the database refuses
  // throws (the macro fails); a metadata row or entries that cannot be stored are logged and
  // leave their text out.
  void PlainTables(const DynamicTableMacro& macro, DynamicTableTexts& texts);

  // "TABELAS_DINAMICAS_ITINERARIOS(": the first table field, its stops not yet executed. Any
  // failure throws.
  void Itinerary(DynamicTableMacro& macro, DynamicTableTexts& texts);

 private:
  std::unique_ptr<platform::firebird::Query> Statement(const std::string& sql);
  int64_t StoreMetadata(const DynamicTableMacro& macro, const DynamicTableDefinition& definition);
  void StoreEntries(int64_t metadata_key, const std::vector<DynamicEntry>& entries);
  void AddStoredFields(DynamicTableMacro& macro);
  void Log(common::TLogLevel level, const std::string& line) { log_(level, line); }

  platform::firebird::Transaction& transaction_;
  std::function<std::unique_ptr<platform::firebird::Transaction>()> separate_;
  std::function<void(common::TLogLevel, const std::string&)> log_;
};

// The tables a function script names: the plain tables for "TABELAS_DINAMICAS(", the itinerary
// for "TABELAS_DINAMICAS_ITINERARIOS(". False when it names neither.
bool BuildDynamicTables(const std::string& function_script, DynamicTables& tables,
                        DynamicTableMacro& macro, DynamicTableTexts& texts);

// The "TDI" command of a macro's terminal with the texts built for it.
contracts::Tarnwell_Intf::TEnvioComandos DynamicTableCommand(
    const contracts::Tarnwell_Intf::TVeiculoBaixaHistorico& vehicle,
    const std::string& tunel_origem, const std::string& dispositivo,
    const std::string& numero_serie_avl, const std::string& text);

}  // namespace quorvel::devicedb
