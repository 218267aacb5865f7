#pragma once
// Runs the function script of a macro being stored, in the macro worker's transaction: node
// names are looked up in the macro's tree, sector starts run their SELECT, commands run their
// statement when the driver chose their option. What the script finds is returned to the
// worker, which tells other threads only after the macro's commit.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/generated/Mobile_Intf.h"
#include "devicedb/processors/macro_script.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

// POSICAO of the first node (in key order) of the macro's tree whose description, without
// blanks, is `name`; any node type counts.
std::optional<std::string> MacroNodePosition(platform::firebird::Transaction& transaction,
                                             const contracts::Mobile_Intf::TMobile& mobile,
                                             const std::string& name);
// The value the macro gives the field whose node is named `name`, or "" when there is no such
// node or the macro lacks the field.
std::string MacroFieldValue(platform::firebird::Transaction& transaction,
                            const contracts::Mobile_Intf::TMobile& mobile, const std::string& name);

struct ScriptSectorStart {
  std::string key;   // SETOR of the sector
  std::string type;  // TIPO of the sector
};

class FunctionScriptRunner {
 public:
  using TMobile = contracts::Mobile_Intf::TMobile;
  // One line of the worker's log; `failure` marks an error.
  using LogLine = std::function<void(bool failure, const std::string& line)>;

  FunctionScriptRunner(platform::firebird::Transaction& transaction, LogLine log);

  // `status_defined`: the function has a sector status. Failures of a sector start raise;
  // failures of a command are logged and the script goes on.
  std::optional<ScriptSectorStart> Run(std::string_view script, const TMobile& mobile,
                                       int64_t repository_key, int32_t codigo_veiculo,
                                       bool status_defined);

 private:
  // POSICAO of the first node named so (blanks removed), or nothing.
  std::optional<std::string> PositionOf(const TMobile& mobile, const std::string& name);
  ScriptValues ValuesFor(const TMobile& mobile);

  platform::firebird::Transaction& transaction_;
  LogLine log_;
  std::map<std::string, std::optional<std::string>> positions_;  // for the macro in work
};

}  // namespace quorvel::devicedb
