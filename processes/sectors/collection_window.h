#pragma once
// Whether the vehicle's history already covers one collection window of an execution, and the
// time range handed to checkpoint burning. The database work (the burn itself, the window's
// history mark, the vehicle's history frontier) goes through the hooks of the sector thread.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes::sectors {

using contracts::GeoReferenciamento_Intf::TSetorColeta;
using contracts::GeoReferenciamento_Intf::TSetorRealizado;
using platform::TDateTime;

struct WindowHooks {
  // The newest history stored for the vehicle.
  std::function<TDateTime()> fronteira;
  // Burns the window's history from `inicio` to `fim`; may move `data_ultimo` forward. False:
  // try the window again later.
  std::function<bool(TDateTime& data_ultimo, TDateTime inicio, TDateTime fim)> queimar;
  // Stores the window's history mark (already set in memory).
  std::function<void(const TSetorColeta& coleta)> gravar_marca;
  // A failure of the check: logged on the main log with `texto` and the transaction rolled back.
  std::function<void(const std::exception& e, const std::string& texto)> falha;
};

// True when the window is finished. `proxima_inicio` is the start of the execution's next open
// window (0 when none): an open window of an ended execution is cut before it.
bool VerificarPacman(const TSetorRealizado& execucao, TSetorColeta& coleta,
                     TDateTime proxima_inicio, WindowHooks& hooks, common::TQuorvelLogger& log);

// "_%.4d_": how a route is keyed when each route of a sector counts once.
std::string RotaSetor(int codigo_rota);

// Whether a compliance record may be closed for `codigo_realizado`: not while another execution
// in memory still uses it.
bool PodeEncerrarCumprimento(const std::vector<const TSetorRealizado*>& execucoes,
                             int codigo_cumprimento, int codigo_realizado);

}  // namespace quorvel::processes::sectors
