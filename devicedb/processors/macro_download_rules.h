#pragma once
// The rules of the macro download worker that need no database: the packet check by keyboard
// firmware, how a form's fields are grouped into one insert per customer table, the text a field
// takes for the ERP export, the typed value it is bound with, the checked customer-table
// statement, and the customer sectors opened from several fields of one form.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::devicedb {

// The number at positions 5 and 6 of the upper-cased keyboard firmware version. Throws
// std::invalid_argument when they are not two digits.
int32_t KeyboardFirmwareNumber(std::string_view versao_fw_key);

struct DownloadPacketCheck {
  bool replicated = false;
  bool tipo_baixa = false;
  std::string versao_fw_key;
  std::optional<int32_t> database_number;  // ULTIMO_PACOTE_MACRO of the identification
  int32_t cached = 0;                      // the cached packet number
  int32_t first = 0;                       // Pacote_Inf of the packet's first function
};
// True when the packet is stored. Firmware up to 33 refuses only a repeat of the database's
// number; from 34 the cached number decides, with numbers wrapping after 255.
bool DownloadPacketAccepted(const DownloadPacketCheck& check);

// --- Fields to customer tables ---------------------------------------------------------------

// One insert: the parameter rows (= field positions) of one table, the first one where the
// walk over the fields reaches it.
struct ColumnGroup {
  std::size_t position = 0;  // the field position at which the insert is made
  std::string table;
  std::vector<std::size_t> rows;
};
// Parameter row r takes field r. Walking the fields in order, the first unmarked row opens a
// group of every later row of the same table; rows without a field are left out.
std::vector<ColumnGroup> GroupColumns(const std::vector<std::string>& row_tables,
                                      std::size_t field_count);

// The text of a field for the ERP export and the collector event: the value as received for
// INTEGER and DECIMAL, a quoted literal for VARCHAR, empty for any other type.
std::string ExportText(std::string_view tipo, std::string_view valor);

// The value a customer-table column is bound with: a number for INTEGER and DECIMAL (a decimal
// comma is read as a point), the text for VARCHAR, null for any other type. A number that does
// not read as one throws std::invalid_argument.
using ColumnValue = std::variant<std::monostate, int64_t, double, std::string>;
ColumnValue ColumnValueOf(std::string_view tipo, std::string_view valor);

// The names a database holds: table -> its columns, all upper case.
using TableColumns = std::map<std::string, std::set<std::string>, std::less<>>;

// INSERT INTO "T" ("C1", ..., "CODIGOFUNCAO") VALUES (:P0, ..., :CODIGOFUNCAO) for names found
// in `known` (compared trimmed and upper case); nothing when the table or a column is unknown,
// with the unknown name in `unknown`.
std::optional<std::string> CustomerInsertSql(const TableColumns& known, std::string_view table,
                                             const std::vector<std::string>& columns,
                                             std::string& unknown);

// --- Customer sectors ------------------------------------------------------------------------

struct CustomerSector {
  std::string name;  // "IniciarSetorOrven", "IniciarSetorOrven RSSS", "IniciarSetorDuravo"
  std::string setor;
  std::string tipo;
  std::string controle;
};

// The fields of one packet that together open the customers' sectors.
class CustomerSectorFields {
 public:
  void Clear() { *this = CustomerSectorFields(); }
  // A parameter row described `descricao` with the field value `valor` of the function whose
  // trimmed PK is `controle`.
  void Collect(std::string_view descricao, const std::string& valor, const std::string& controle);
  // The sector code alone (the sub-group collector).
  void SetSectorCode(const std::string& value) { sector_code_ = value; }
  // After each field position: the sectors complete now, in order; their fields are cleared.
  std::vector<CustomerSector> TakeComplete();

 private:
  std::string regional_, residue_, sector_code_, service_, centre_, unit_, control_;
};

}  // namespace quorvel::devicedb
