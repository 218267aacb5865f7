#pragma once
#include <string_view>

namespace quorvel::common {

// The state of a system service in the numbering the programs use (1 stopped, 2 start pending,
// 3 stop pending, 4 running, 5 continue pending, 6 pause pending, 7 paused); 0 when it is not
// known: no systemd, a remote machine, an unknown unit or a failed query.
int ServiceGetStatus(std::string_view servico, std::string_view maquina);

// The same mapping from systemd's LoadState and ActiveState.
int ServiceStatusFromSystemd(std::string_view load_state, std::string_view active_state);

}  // namespace quorvel::common
