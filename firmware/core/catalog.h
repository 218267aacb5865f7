#pragma once
// The devices the operator chooses from: the named statements of the updater's database schema,
// behind an interface (the window's tests give their own rows), and the rules that filter them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::firmware {

struct NamedCode {
  int codigo = 0;
  std::string nome;
};

// A row of TodosDispositivos, Dispositivos or DispositivosOperacao.
struct UnitRow {
  int codigo = 0;
  std::string numero_serie;
  std::string conectado;       // "T" or "F"
  std::string status_ignicao;  // "L", "D" or "I"
  std::string versao_fw;
  std::string identificador;
  std::string versao_fw_key;
};

// A row of DispositivosInstaladosAVL.
struct InstalledRow {
  int codigo_dispositivo = 0;
  std::string descricao;
  std::string identificador;
  std::string numero_serie;
};

class DeviceCatalog {
 public:
  virtual ~DeviceCatalog() = default;
  virtual std::vector<NamedCode> Empresas() = 0;
  virtual std::vector<NamedCode> Operacoes(std::optional<int> company) = 0;
  virtual std::vector<UnitRow> TodosDispositivos() = 0;
  virtual std::vector<UnitRow> Dispositivos(int company) = 0;
  virtual std::vector<UnitRow> DispositivosOperacao(int operation) = 0;
  virtual std::vector<InstalledRow> DispositivosInstaladosAVL(int unit) = 0;
};

// A catalog without devices (no database configured).
class EmptyCatalog final : public DeviceCatalog {
 public:
  std::vector<NamedCode> Empresas() override { return {}; }
  std::vector<NamedCode> Operacoes(std::optional<int>) override { return {}; }
  std::vector<UnitRow> TodosDispositivos() override { return {}; }
  std::vector<UnitRow> Dispositivos(int) override { return {}; }
  std::vector<UnitRow> DispositivosOperacao(int) override { return {}; }
  std::vector<InstalledRow> DispositivosInstaladosAVL(int) override { return {}; }
};

// The number of a serial: the first tail of the text that reads as an integer (AVL01234 gives
// 1234); 0 when none does.
long long SerialNumber(std::string_view serial);
// Above 0, above `low` and not above `high`.
bool SerialInRange(std::string_view serial, long long low, long long high);
// The "Filtros" choice: "Todos", "AVLS CONECTADOS", "AVLS DESCONECTADOS",
// "VEÍCULOS IGNIÇÃO LIGADA", "VEÍCULOS IGNIÇÃO DESLIGADA".
bool RowPassesFilter(const std::string& filter, const UnitRow& row);
// With the type "TR": the installed devices to list under the unit, or nothing when the unit is
// not listed (its first keyboard outside the range, or no keyboard).
std::optional<std::vector<InstalledRow>> KeyboardRangeRule(const std::vector<InstalledRow>& rows,
                                                           long long low, long long high);

}  // namespace quorvel::firmware
