#pragma once
// The executions the sector thread holds and everything it does with them: finding and
// starting executions, their compliance records and collection windows, burning checkpoints
// window by window, non-conformities, counters, the forecast and its partials, and the initial
// load. All of it runs on the sector thread (tests call it directly) with the thread's own
// transaction; what leaves the thread goes through `SectorOutputs`, the vehicle's history
// through `HistorySource`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/clock.h"
#include "processes/sectors/checkpoint_burning.h"
#include "processes/sectors/progress.h"
#include "processes/sectors/sector_store.h"

namespace quorvel::platform::firebird {
class Transaction;
}

namespace quorvel::processes::sectors {

using contracts::ServidorDataBase_Intf::TParciais;
using contracts::ServidorDataBase_Intf::TSetor;
using contracts::TipoGeoReferenciamento_Intf::TPontoPeriodico;

// The vehicle's history as the integrator object keeps it.
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // Refreshes the cache entry; may move the execution's history and status times forward.
  virtual void AtualizarListaHistorico(TSetorRealizado& execucao) = 0;
  virtual std::vector<HistoryPoint> BuscarHistoricoVeiculo(TSetorRealizado& execucao,
                                                           TDateTime inicio, TDateTime fim) = 0;
  virtual TDateTime UltimoHistoricoConhecidoBase(TSetorRealizado& execucao) = 0;
  virtual bool RealizarNovaBaixa(const TSetorRealizado& execucao) = 0;
  virtual void RemoverSetorRealizado(const TSetorRealizado& execucao) = 0;
  virtual void LimparHistoricos() = 0;
};

struct SectorOutputs {
  // "InformaCumprimentoSetor" to "DBClient".
  std::function<void(int32_t setor, const std::string& descricao, double porcentagem,
                     TDateTime data)>
      informa_cumprimento;
  // "AtualizarParciais" to "DBClient".
  std::function<void(const TParciais& parciais)> atualizar_parciais;
  // Checkpoint alarm to the alarm thread; false when that thread does not run.
  std::function<bool(int32_t codigo_inconformidade, const TPontoPeriodico& posicao)> alarme_pacman;
  // Delay alarm to the alarm thread; false when that thread does not run.
  std::function<bool(const TSetorRealizado& execucao, int tipo, TDateTime quando)> alarme_atraso;
  // A position without serial that brings the vehicle back in the next pass.
  std::function<void(const TSetorRealizado& execucao)> novo_periodico_fake;
};

struct SectorLogs {
  common::TQuorvelLogger& setores;    // the thread's log
  common::TQuorvelLogger& principal;  // the main log
};

class SectorExecutions {
 public:
  SectorExecutions(platform::firebird::Transaction& transaction, HistorySource& history,
                   SectorOutputs outputs, SectorLogs logs, platform::Clock& clock,
                   int max_dias_setores_antigos);

  void CarregarStatus();
  const std::vector<TStatus>& Status() const { return status_; }

  void LocalizarSetor(int32_t setor, int32_t veiculo, TDateTime data_hora,
                      const std::string& controle, const std::string& tipo_entrada);
  bool IniciarSetor(const ExecutionRow& row);
  bool ProcessarSetor(std::size_t indice);
  bool AtualizarSetor(std::size_t indice, const TSetor& macro);
  void QuantidadesPacman(TSetorRealizado& execucao);
  void IniciaPrevisao(TSetorRealizado& execucao);
  void AtualizarParciaisCalculadas(TSetorRealizado& execucao);
  void VerificarPrevisao(TSetorRealizado& execucao);
  void EncerraSetorCumprimento(int32_t cumprimento, int32_t realizado, bool fechar);

  // One sector macro and one position of a pass. `ignorado` tells an ignored serial number.
  void ProcessarMacro(const TSetor& macro);
  void ProcessarPeriodico(const TPontoPeriodico& posicao);

  // The initial load; answers the executions started by each cycle.
  std::vector<int> Inicializar(const std::function<bool(const std::string&)>& ignorado,
                               const std::function<bool()>& terminar);

  // Collection-load attempts of executions without windows yet.
  void AgendarTentativasCarregarColetas(int32_t realizado);
  bool RemoverTentativaCarregarColetas(int32_t realizado, bool forcar);
  bool AdicionarColeta(TSetorRealizado& execucao, bool agendar);

  std::vector<std::unique_ptr<TSetorRealizado>>& Executions() { return executions_; }
  // Whether the thread is ending: a search for executions starts no further one then.
  void SetTerminado(std::function<bool()> terminado) { terminado_ = std::move(terminado); }
  void SetIgnorado(std::function<bool(const std::string&)> ignorado) {
    ignorado_ = std::move(ignorado);
  }

 private:
  struct Attempt {
    int tentativas = 0;
    int64_t proxima_ms = 0;
  };

  void CriarSetorCumprimento(TSetorRealizado& execucao);
  bool VerificarSetorCumprimento(TSetorRealizado& execucao);
  bool VerificarColeta(TSetorRealizado& execucao, TSetorColeta& coleta);
  bool QueimarPacman(TSetorRealizado& execucao, TDateTime& data_ultimo, TDateTime inicio,
                     TDateTime fim);
  void VerificarInconformidades(TSetorRealizado& execucao, const CheckpointSet& rows,
                                TDateTime inicio, TDateTime fim);
  void EnviarParciais(TSetorRealizado& execucao, const std::array<bool, 4>& atrasadas);
  void Remover(std::size_t indice);
  void Commit();
  void StartIfNeeded();
  int64_t NowMs() const;
  TDateTime Agora() const;

  platform::firebird::Transaction& tr_;
  SectorStore store_;
  HistorySource& history_;
  SectorOutputs outputs_;
  SectorLogs logs_;
  platform::Clock& clock_;
  int max_dias_;
  std::vector<TStatus> status_;
  std::vector<std::unique_ptr<TSetorRealizado>> executions_;
  std::map<int32_t, Attempt> attempts_;
  std::function<bool(const std::string&)> ignorado_;
  std::function<bool()> terminado_;
};

}  // namespace quorvel::processes::sectors
