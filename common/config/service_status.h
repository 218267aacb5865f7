#pragma once
#include <string_view>

namespace quorvel::common {

// The state of a system service in the numbering the programs use (1 stopped, 2 start pending,
// 3 stop pending, 4 running, 5 continue pending, 6 pause pending, 7 paused); 0 when it is not
// known: no systemd, a remote machine, an unknown unit or a failed query.
int ServiceGetStatus(std::string_view servico, std::string_view maquina);

// Asks systemd to restart the unit and returns without waiting for the restart to finish
// (`systemctl restart --no-block`); false when the request was not accepted or there is no
// systemd. A stop through the manager is deliberate and the unit's own restart policy would
// leave it down: a service to be brought back is restarted.
bool ServiceRestart(std::string_view servico);

// The same mapping from systemd's LoadState and ActiveState.
int ServiceStatusFromSystemd(std::string_view load_state, std::string_view active_state);

}  // namespace quorvel::common
