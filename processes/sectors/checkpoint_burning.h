#pragma once
// Checkpoint burning: which checkpoints of a compliance record the vehicle passed in one
// collection window. The history points are walked two by two; each pair is a straight segment
// (`TAreaPontos`) and every checkpoint not burned yet that lies within its radius of the segment
// is burned. This is the in-memory half; the sector thread reads the working set and the history
// and stores what `QueimarPontos` reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/geo/g_lat_lng.h"
#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes::sectors {

using contracts::GeoReferenciamento_Intf::TSetorRealizado;
using platform::TDateTime;

// One row of the checkpoint working set of a compliance record, in route order.
struct CheckpointRow {
  int32_t CODIGO = 0;
  TDateTime DATAHORA;        // burn time, set when burned
  int32_t SEQUENCIA = 0;     // 1-based among the active checkpoints; 0 for inactive ones
  int32_t RAIO = 0;          // metres
  int64_t LATITUDE = 0;      // micro-degrees
  int64_t LONGITUDE = 0;
  int32_t ORDEM_QUEIMADO = 0;
  bool CUMPRIDO = false;     // burned in this call
  bool CUMP_REAL = false;    // stored burned flag
  int32_t DISTANCIA = 0;     // length of the checkpoint's route stretch
  int32_t SEQ_ROTA = 0;
  bool PROCESSADO = false;   // a burn is stored
  std::string RUA;
  bool ATIVO = true;
};
using CheckpointSet = std::vector<CheckpointRow>;

// A history point of the window: micro-degrees, times and the distance counter.
struct HistoryPoint {
  int64_t Latitude = 0;
  int64_t Longitude = 0;
  TDateTime DataHora;
  TDateTime DataHoraGMT;
  int64_t Trena = 0;
};

// A candidate checkpoint of one segment, in degrees.
struct TPacmanPontos {
  int32_t Codigo = 0;
  double Latitude = 0;
  double Longitude = 0;
  int32_t Raio = 0;
};

class TAreaPontos {
 public:
  static constexpr double kCorrecao = 1e-5;  // degrees per metre

  TAreaPontos(const common::GLatLng& ponto1, const common::GLatLng& ponto2, double margem);

  // The box test the working set is filtered with: strictly inside the box widened by the margin,
  // not burned in this call and without a stored burn.
  bool Candidato(const CheckpointRow& row) const;
  void Add(const TPacmanPontos& ponto) { pontos_.push_back(ponto); }
  int Count() const { return static_cast<int>(pontos_.size()); }

  // Burns the candidates the segment reaches (rows located by code); `ordem` is the next burn
  // order number and advances for each active checkpoint burned.
  void Queimar(CheckpointSet& rows, int& ordem);

 private:
  std::vector<TPacmanPontos> pontos_;
  common::GLatLng orig1_;
  common::GLatLng orig2_;
  common::GLatLng canto1_;  // largest latitude and longitude plus the margin
  common::GLatLng canto2_;  // smallest latitude and longitude minus the margin
};

// Whether a candidate at the rotated offset (degrees) is burned by a segment that starts at the
// origin and ends at (0, comprimento) on the longitude axis.
bool SegmentoAlcanca(double lat, double lng, double comprimento, int raio);

struct BurnOutcome {
  int queimados_ativos = 0;           // active checkpoints burned in this call (k)
  std::vector<std::size_t> gravar;    // rows to store: burned in this call, no stored burn yet
  std::optional<int16_t> trena;       // what every stored burn of this call writes as TRENA
};

// Steps of one window with two or more history points: numbers the active rows, walks the pairs,
// advances `UltimaSequencia`, `TotalCumprido`, `PorcentagemCumprido` and `DistanciaPercorrida`
// of the execution and `data_ultimo`. Rows stay `PROCESSADO` = false in memory: the
// non-conformity check recognises this call's burns by that.
BurnOutcome QueimarPontos(CheckpointSet& rows, const std::vector<HistoryPoint>& pontos,
                          TSetorRealizado& execucao, TDateTime& data_ultimo,
                          common::TQuorvelLogger& log);

// TRENA as stored: the low 16 bits as a signed number, none when the counter is negative.
std::optional<int16_t> TrenaGravada(int64_t trena);

// The sector's share of burned checkpoints over the executions of the same sector and day: an
// execution of the same route takes this one's count, each route counts once.
struct SectorTotals {
  int cumpridos = 0;
  int pacman = 0;
  double porcentagem = 0;
};
SectorTotals CalcularPercentagemPacman(std::vector<TSetorRealizado*>& execucoes,
                                       const TSetorRealizado& execucao,
                                       common::TQuorvelLogger& log);

}  // namespace quorvel::processes::sectors
