#pragma once
// The rules of the driver-terminal macros that need no database: which live macro is stored,
// the time order, the session counter, keyboard serials, the flag letters of statuses, the typed
// value of a field, and the download, configuration and sector records the macro worker hands on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "devicedb/processors/processor_base.h"
#include "devicedb/processors/processor_text.h"
#include "platform/clock/date_time.h"

namespace quorvel::devicedb {

// --- Live macros -------------------------------------------------------------------------------

enum class MacroVerdict {
  Accepted,
  Refused,       // the terminal owes a download first: refused whatever its number
  OutOfSequence  // refused unless the keyboard turns out to have been swapped
};

// Terminals number their packets 1..255 and start again at 1; 0 and 999 are always in order.
bool MacroPacketInSequence(int32_t cached, int32_t received);
MacroVerdict AcceptMacro(bool tipo_baixa, int32_t cached, bool download_pending, int32_t received);

// Whether an accepted macro is newer than the last stored one; times compare to the second.
bool MacroInTimeOrder(platform::TDateTime packet_gmt, platform::TDateTime stored_gmt,
                      int32_t received, int32_t cached, int32_t seq_tabela_dinamica,
                      bool replicated);

// The SEQUENCIAL of a stored macro: advances when the trimmed session changes, 90 goes back to 1.
int32_t NextMacroSequence(int32_t current, std::string_view stored_session,
                          std::string_view session);

// Eight characters: "C" or "K" and seven digits.
bool ValidKeyboardSerial(std::string_view serial);

// "INI" -> "I", "FIM" -> "F", anything else "N".
std::string IdentifierLetter(std::string_view flag);

// A status text as a number; 0 when it is not one.
int32_t StatusNumber(std::string_view text);

// --- Field values ----------------------------------------------------------------------------

struct TypedFieldValue {
  std::optional<std::string> text;
  std::optional<int32_t> integer;
  std::optional<double> decimal;
};
// By the field's data type: "STRING" (any case), "INTEGER", "DECIMAL"; other types store no
// value. A number that does not read as one (or does not fit) throws std::invalid_argument.
TypedFieldValue TypedValueOf(std::string_view tipo_dado, std::string_view valor);

// --- Records handed on -------------------------------------------------------------------------

// A command to the vehicle's tracking unit: its device, vehicle and device type, its configuration
// group with the group's CRC, the tunnel it goes out through, its type and description.
TEnvioComandos VehicleCommand(const TVeiculoBaixaHistorico& vehicle, const std::string& tunel_origem,
                              const std::string& tipo_comando, const std::string& descricao);

struct MacroOrigin {
  std::string tunel_origem;
  std::string tecnologia;
  std::string dispositivo;
  std::string numero_serie_mobile;
};
// The "MC2" download of a refused live macro.
TEnvioComandos MacroDownloadCommand(const TVeiculoBaixaHistorico& vehicle,
                                    const std::string& numero_serie_avl, const MacroOrigin& origin);

// The "MC2" download of an "InserirComandoMacros2" request.
TEnvioComandos PendingDownloadCommand(const TVeiculoBaixaHistorico& vehicle,
                                      const std::string& descricao, const std::string& tunel_origem,
                                      const std::string& tecnologia,
                                      const std::string& dispositivo);

// The "ECG" of a terminal whose configuration CRC differs from the vehicle's keyboard ("10") or
// mobile CRC; -1 stands for none on both sides.
std::optional<TEnvioComandos> TerminalCgCommand(const TVeiculoBaixaHistorico& vehicle,
                                                const std::string& identificador_dispositivo,
                                                int32_t reported_crc);

using TSetor = contracts::ServidorDataBase_Intf::TSetor;

struct SectorReport {
  int32_t codigo_veiculo = 0;
  int32_t status = 0;
  int32_t latitude = 0;  // micro-degrees
  int32_t longitude = 0;
  platform::TDateTime data_hora;
  std::string numero_serie;
  std::string controle;
  std::string identificador_veiculo;
  std::string descricao;  // left out when empty
  std::string tipo;       // left out when empty
};
TSetor SectorOf(const SectorReport& report);

// A macro's label for log lines: "MOBI" for the mobile tunnel "11", else "AVL".
const char* TunnelLabel(std::string_view tunel_origem);

}  // namespace quorvel::devicedb
