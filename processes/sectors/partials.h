#pragma once
// The running execution measured against its forecast, quarter by quarter. A quarter closes when
// its forecast distance is reached or its forecast time has passed; one that closes on time with
// too little distance gives a delay, stored and, beyond the execution's tolerances, raised as a
// delay alarm. Distances, stores and alarms go through the hooks the sector thread provides.
#include <array>
#include <cstdint>
#include <functional>

#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes::sectors {

using contracts::GeoReferenciamento_Intf::TSetorRealizado;
using platform::TDateTime;

// Delay kinds of the alarm: above the minimum and above the maximum tolerance.
constexpr int kAtrasoMinimo = 1;
constexpr int kAtrasoMaximo = 2;

struct PartialsHooks {
  // Stored burns of the compliance record between two instants, both inclusive.
  std::function<int32_t(TDateTime inicio, TDateTime fim)> distancia;
  // The quarter's delay column (days; negative = ahead).
  std::function<void(int parcial, double atraso)> gravar_atraso;
  // A delay alarm for the alarm thread; empty when that thread does not exist.
  std::function<void(int tipo, TDateTime quando)> alarme;
};

struct Evaluation {
  bool avaliada = false;             // false: nothing new since the last evaluation
  std::array<bool, 4> atrasadas{};   // L(1)..L(4) of this evaluation
};

// One evaluation at `t`, the time of the execution's last valid status. Updates the executed
// partials, `TempoColeta` and `DistanciaPercorrida` of the execution.
Evaluation VerificarPrevisao(TSetorRealizado& execucao, TDateTime t, PartialsHooks& hooks,
                             common::TQuorvelLogger& log);

// The delay of a quarter that closed on time short of its distance: (1 - ED/PD) x its duration.
// Stored whatever it is; an alarm above a tolerance. True when the quarter is late, that is when
// a delay alarm is due (above the minimum tolerance).
bool VerificarAtraso(TSetorRealizado& execucao, int parcial, TDateTime fim, double duracao,
                     int32_t distancia_prevista, int32_t distancia_executada,
                     PartialsHooks& hooks, common::TQuorvelLogger& log);

}  // namespace quorvel::processes::sectors
