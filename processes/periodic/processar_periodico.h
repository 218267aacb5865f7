#pragma once
// The periodic-position pump "ThrPeriodicos": drains the positions the device database server
// leaves in RASTREAMENTO_PERIODICO_TEMP in batches, hands each batch to the sector thread, writes
// it into RASTREAMENTO_PERIODICO, deletes the buffer rows written, reports the batch to the
// database client and the alarm thread, and between batches purges expired positions vehicle by
// vehicle. A buffer row is held from its read until it is written: a read made meanwhile skips
// it, so no position is handed on or written twice.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/db/processar.h"
#include "common/worker/worker_supervisor.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

using contracts::TipoGeoReferenciamento_Intf::ListaPontoPeriodico;
using contracts::TipoGeoReferenciamento_Intf::TPontoPeriodico;

struct PeriodicSettings {
  int MaxPeriodicosProcessados = 1300;
  int TempoMaximoEsperaPeriodico = 0;          // minutes between reads; 0: 15 seconds
  int TempoMinimoEsperaLimpezaPeriodico = 5;   // minutes between purges of a vehicle
  bool Setores = false;
};

class TAgendaApagarPeriodico {
 public:
  explicit TAgendaApagarPeriodico(int codigo_veiculo) : fCodigoVeiculo(codigo_veiculo) {}
  int CodigoVeiculo() const { return fCodigoVeiculo; }
  platform::TDateTime ProximaAtualizacao() const { return fProximaAtualizacao; }
  std::string ProximaAtualizacaoStr() const;  // "dd.mm hh:nn:ss"
  // Now plus the interval plus 0 to interval-1 whole minutes (`random` gives 0..n-1).
  void AgendarProximaAtualizacao(platform::TDateTime agora, int minutos,
                                 const std::function<int(int)>& random);

 private:
  int fCodigoVeiculo;
  platform::TDateTime fProximaAtualizacao;
};

class TProcessarPeriodico final : public TProcessar, public common::SupervisedWorker {
 public:
  using Handoff = std::function<void(const ListaPontoPeriodico&)>;
  struct Wiring {
    platform::Clock* clock = nullptr;
    common::TQuorvelLogger* log = nullptr;       // LogPeriodicos
    common::TQuorvelLogger* main_log = nullptr;  // Logger
    std::function<PeriodicSettings()> settings;
    Handoff sectors;  // the sector thread's AdicionarPeriodico; empty when there is none
    Handoff alarms;   // the alarm thread's GerarAlarmesPeriodico; empty when there is none
    Handoff report;   // "InformarNovosPeriodicos" to the database client
    std::function<int(int)> random;  // 0..n-1; default: a seeded generator
    std::function<void()> end_notice;
  };

  explicit TProcessarPeriodico(Wiring wiring);
  ~TProcessarPeriodico() override;

  void Start() { Resume(); }
  void Finalizar() override;
  void RequestStop() override { Finalizar(); }
  void JoinThread() override { WaitForEnd(); }
  std::string Resumo() const override;

  // VerificarTempoUltimoProcessamento: a buffer read is due.
  bool LeituraDevida() const;
  // One pass (the thread's loop runs it; tests call it directly); answers the next wait in ms.
  int Pass();
  void ApagarPeriodicos();
  // The thread's end: the purge agenda is emptied without a purge.
  void EsvaziarAgenda();

  std::size_t EmEspera() const;
  std::size_t Agenda() const { return agenda_.size(); }
  std::optional<platform::TDateTime> ProximaLimpeza(const std::string& numero_serie) const;

 private:
  struct Pending {
    int64_t codigo = 0;  // of its buffer row
    TPontoPeriodico ponto;
  };
  void Execute() override;
  void BodyEnded() override;
  // The worker's own database and transaction, made at the first pass.
  void Connect();
  void ReadBuffer(std::vector<Pending>& batch, int batch_size);
  void Write(const std::vector<Pending>& batch);
  void AdicionarVeiculoLista(const TPontoPeriodico& ponto);
  static ListaPontoPeriodico AsList(const std::vector<Pending>& batch);
  platform::TDateTime Agora() const;

  Wiring wiring_;
  platform::Clock& clock_;
  common::TQuorvelLogger& log_;

  mutable std::mutex SecaoCritica;
  std::deque<Pending> ListaEmEspera;
  std::unordered_set<int64_t> held_;  // buffer codes read and not yet written

  std::optional<platform::SteadyTime> FUltimaVerificacao;
  bool backlog_ = true;
  std::map<std::string, TAgendaApagarPeriodico> agenda_;  // by serial number
  std::size_t fListaAgendaPeriodicoUltimoLido = 0;
  platform::TDateTime fUltimoReinicioLista;
  platform::TDateTime fProximaLimpezaPeriodicos;
  std::atomic<int> executando_{0};
};

}  // namespace quorvel::processes
