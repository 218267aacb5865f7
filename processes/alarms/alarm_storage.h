#pragma once
// The alarm thread's database side: the raw alarms fetched through PROCESSAR_ALARMES_NOVO (with
// the driver-alarm procedure paced before it) or read again from VEICULOS_ALARMES_TEMP, and the
// validation and storage of a pass's alarms in one transaction: duplicates and refused alarms
// dropped, valid ones stored in VEICULOS_ALARMES with their history link, event link and dynamic
// information, every raw row deleted. The alarms to report and to mail leave only once the
// transaction committed.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "processes/alarms/alarm_road.h"
#include "processes/alarms/sync_events.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

struct AlarmStorageSettings {
  platform::Clock* clock = nullptr;
  common::TQuorvelLogger* log = nullptr;  // LogAlarmes
  // A start/end pairing of the test's own; none: the process's waiting list of start events when
  // `synchronised_events` is set, else an end event finds no start.
  StartEndPairing* pairing = nullptr;
  bool synchronised_events = false;
  EndEventCheck end_events;  // whether the rules know an end event (none: no end event is known)
  EmailHandOff email;
  std::function<bool()> terminated;
  int driver_days = 0;                            // Alarmes/Qtde_Dias_Alarmes_Sem_Motorista
  platform::Milliseconds driver_interval{60000};  // Alarmes/TimeOutAlarmes_Sem_Motorista
  // The pause between attempts to delete a collector event's buffer row.
  std::function<void(platform::Milliseconds)> pause;
  platform::firebird::Database* database = nullptr;  // none: a copy of the default database
};

class FirebirdAlarmStore final : public AlarmStore {
 public:
  explicit FirebirdAlarmStore(AlarmStorageSettings settings);
  ~FirebirdAlarmStore() override;

  int ProcessarAlarmesNovos(std::deque<TAvisoNovosAlarmes>& lista) override;
  void RecriarListaAlarmeTemp(std::deque<TAvisoNovosAlarmes>& lista) override;
  void ValidarAlarmes(std::vector<TAvisoNovosAlarmes>& pass, AlarmValidation& rules) override;
  bool GerarAlarmeValido(const RuleAlarmConfig& config, int regra_origem,
                         std::vector<TAvisoNovosAlarmes>& lista, TAvisoNovosAlarmes& alarme,
                         const RelatedPosition& posicao) override;
  void InformarNovoAlarme(const TAvisoNovosAlarmes& alarme) override { Mail(alarme); }
  bool UltimoHistorico(int dispositivo, platform::TDateTime& local,
                       platform::TDateTime& gmt) override;
  bool AlarmeGravado(int veiculo, int dispositivo, int config,
                     platform::TDateTime data_hora) override;
  int DeletarBufferProcessos(int codigo, int veiculo) override;
  int LimparBufferProcessos(platform::TDateTime limite) override;
  std::vector<ReprocessingRow> LerReprocessamento() override;
  std::vector<TPontoPeriodico> Periodicos(const ReprocessingRow& periodo) override;
  void StoreTimerAlarms(const std::vector<TAlarmeTimer>& records,
                        std::vector<TAvisoNovosAlarmes>& pass) override;
  void StartPairing() override;
  void CleanPairing() override;
  void RebuildPairing() override;

 private:
  using Query = platform::firebird::Query;
  void Begin();
  void Rollback();
  void Mail(const TAvisoNovosAlarmes& alarme);
  // Appends the raw alarms of `rows` (the procedure's columns) with their dynamic information.
  struct RawAlarmRead {
    int rows = 0;            // rows read, the summary row included
    std::size_t alarms = 0;  // alarms appended
    int total = 0;           // TOTAL_PROCESSADOS of the summary row
  };
  // `procedure` names the progress lines.
  RawAlarmRead ReadRawAlarms(Query& rows, std::deque<TAvisoNovosAlarmes>& lista,
                             const char* procedure);
  // Stores a valid raw alarm; answers false when nothing was stored (no raw row, or an end event
  // without its start).
  bool Store(TAvisoNovosAlarmes& alarme, const AlarmCheck& check, std::string& step);
  void DeleteRaw(int codigo);
  // The raw rows of a pass are read once before it and deleted once at its end, in its
  // transaction.
  struct RawRow {
    std::string status;
    bool velocidade_null = true;
    int velocidade = 0;
    platform::firebird::Value sinal;
    platform::firebird::Value direcao;
    bool mensagem_null = true;
    std::string mensagem;
    std::string origem;
    bool evento_null = true;
    int evento = 0;
  };
  void ReadRawRows(const std::vector<TAvisoNovosAlarmes>& pass);
  // Whether an alarm of this vehicle, device, event and GMT time (and cumprimento sector, when
  // it has one) is stored; asked for a group of the pass's alarms at once.
  struct AlarmKey {
    int veiculo, dispositivo, evento;
    double gmt;
  };
  static AlarmKey KeyOf(const TAvisoNovosAlarmes& a);
  bool Duplicate(const std::vector<TAvisoNovosAlarmes>& pass, std::size_t i);
  // Takes alarm `i` out of the pass.
  void Drop(std::vector<TAvisoNovosAlarmes>& pass, std::size_t i);
  void DeleteRawRows();
  // Copies the information rows of the stored alarms waiting for it.
  void CopyDynamicRows();
  bool Terminated() const { return settings_.terminated && settings_.terminated(); }

  AlarmStorageSettings settings_;
  common::TQuorvelLogger& log_;
  NoPairing no_pairing_;
  SyncEventsPairing sync_pairing_;
  StartEndPairing& pairing_;
  bool pairing_bound_ = false;  // the waiting list runs its statements on this store's transaction
  std::unique_ptr<platform::firebird::Database> own_database_;
  platform::firebird::Database* database_;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<Query> insert_;
  std::unique_ptr<Query> delete_raw_;
  std::unique_ptr<Query> insert_event_link_;
  std::unique_ptr<Query> insert_dynamic_;
  std::unique_ptr<Query> insert_history_link_;
  std::unique_ptr<Query> driver_alarms_;
  std::unique_ptr<Query> raw_data_;
  std::unique_ptr<Query> next_code_;
  std::unique_ptr<Query> duplicate_;
  std::unique_ptr<Query> duplicate_group_;
  std::unique_ptr<Query> new_alarms_;
  std::unique_ptr<Query> dynamic_info_;
  std::unique_ptr<Query> insert_status_;
  std::unique_ptr<Query> last_history_;
  std::unique_ptr<Query> stored_alarm_;
  std::unique_ptr<Query> delete_buffer_;
  std::unique_ptr<Query> insert_generated_;
  std::unique_ptr<Query> copy_dynamic_;
  std::unordered_map<int, RawRow> raw_rows_;
  std::vector<int> raw_to_delete_;
  // Per alarm of the pass being validated: its group's answer, once asked.
  enum class DuplicateState : char { kUnknown, kNone, kStored };
  std::vector<DuplicateState> duplicates_;
  std::vector<AlarmKey> stored_keys_;  // the alarms this pass stored
  struct PendingCopy {
    int raw;     // the raw alarm's code, that its information rows wait under
    int stored;  // the stored alarm's code
  };
  std::vector<PendingCopy> to_copy_;
  std::optional<platform::SteadyTime> next_driver_run_;
  int email_failures_ = 0;  // fErroEnvioEmail
};

}  // namespace quorvel::processes
