#pragma once
// The sector thread's statements: every read and write of sectors, compliance records,
// collection windows, checkpoints, non-conformities and forecasts, on the thread's own
// transaction. Values are always bound as parameters; callers commit.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"
#include "processes/sectors/checkpoint_burning.h"
#include "processes/sectors/non_conformities.h"
#include "processes/sectors/progress.h"

namespace quorvel::platform::firebird {
class Transaction;
}

namespace quorvel::processes::sectors {

using contracts::GeoReferenciamento_Intf::THistorico;
using contracts::GeoReferenciamento_Intf::TSetorColeta;

// An execution as the searches read it, before it is started in memory.
struct ExecutionRow {
  int32_t CodigoSetor = 0;
  int32_t CodigoSetorRealizado = 0;
  int32_t CodigoVeiculo = 0;
  int32_t CodigoDispositivo = 0;
  int32_t CodigoRota = 0;
  std::string ChaveEstrangeira;
  std::string Descricao;
  std::string Apelido;
  std::string Placa;
  std::string IdentificadorVeiculo;
  std::string NumeroSerie;
  std::string Controle;
  TDateTime DataExecucao;
  TDateTime DataHoraInicio;
  TDateTime DataHoraFim;  // 0 while the execution runs
  bool VerificaInconformidade = false;
  TDateTime ToleranciaTempoMin;
  TDateTime ToleranciaTempoMax;
  double ToleranciaDistMin = 0;
  double ToleranciaDistMax = 0;
};

struct StoredWindow {
  TSetorColeta coleta;
  bool processado = false;
};

class SectorStore {
 public:
  explicit SectorStore(platform::firebird::Transaction& transaction) : tr_(transaction) {}

  // Status flags: one entry per flag row of each status (one when it has none).
  std::vector<TStatus> CarregarStatus();

  // A vehicle's executions matching a macro's control ("M") or a position's time ("P").
  std::vector<ExecutionRow> LocalizarSetores(int32_t veiculo, const std::string& controle,
                                             const std::string& tipo_entrada, TDateTime data_hora,
                                             int max_dias, TDateTime hoje);
  // Executions with a window still to process, in load order (initial load).
  std::vector<ExecutionRow> SetoresAbertos(int max_dias, TDateTime hoje);

  // Windows of an execution: all of them in code order, or the unprocessed ones by start.
  std::vector<StoredWindow> Coletas(int32_t codigo_realizado);
  std::vector<TSetorColeta> ColetasNaoProcessadas(int32_t codigo_realizado);
  void MarcarColetaProcessada(int32_t codigo_coleta);
  void AtualizarDataHistorico(int32_t codigo_coleta, TDateTime data);

  // Compliance records.
  bool VisitasDistintas(int32_t setor, int32_t rota, TDateTime data, int32_t veiculo);
  int32_t CumprimentoDoDia(int32_t setor, int32_t rota, TDateTime data, bool visitas_distintas);
  void VincularCumprimento(int32_t codigo_realizado, int32_t codigo_cumprimento);
  void InserirCumprimento(int32_t setor, int32_t rota, TDateTime data, bool ativo);
  int CopiarPacmans(int32_t codigo_cumprimento, int32_t rota);
  void DefinirEncerrado(int32_t codigo_cumprimento, bool encerrado);

  // Checkpoints of a compliance record.
  CheckpointSet WorkingSet(int32_t codigo_cumprimento);
  std::vector<StoredCheckpoint> Contagem(int32_t codigo_cumprimento);
  void GravarQueima(const CheckpointRow& row, int32_t codigo_cumprimento, int32_t veiculo,
                    std::optional<int16_t> trena);
  // The non-conformity row and its checkpoints; answers its code.
  int32_t GravarInconformidade(const TSetorRealizado& execucao, const NonConformity& nc,
                               TDateTime inicio, TDateTime fim);

  // Forecast.
  int32_t CodigoPrevisao(int32_t codigo_cumprimento);
  // Earlier executions of the sector on that weekday (0 Sunday), most recent first; `agora`
  // ends a history whose windows and execution are still open.
  std::vector<THistorico> Historicos(int32_t setor, int dia_semana, TDateTime agora);
  int32_t DistanciaQueimada(int32_t codigo_cumprimento, TDateTime de, TDateTime ate);
  double RotaTotal(int32_t codigo_cumprimento);
  void InserirPrevisao(TSetorRealizado& execucao, TDateTime agora);
  void AtualizarExecutadas(TSetorRealizado& execucao, const std::array<bool, 4>& atrasadas,
                           TDateTime t, TDateTime agora);
  void GravarAtraso(int32_t codigo_cumprimento, int parcial, double atraso);
  // Loads a stored forecast into the execution; false when the row is gone.
  bool CarregarPrevisao(TSetorRealizado& execucao);

 private:
  platform::firebird::Transaction& tr_;
};

// Weekday as the database counts it: 0 Sunday .. 6 Saturday.
int DiaDaSemana(TDateTime data);

}  // namespace quorvel::processes::sectors
