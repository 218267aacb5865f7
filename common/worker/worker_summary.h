#pragma once
// The monitor's status line of a worker, the same in every program.
#include <string>

namespace quorvel::common {

// The text followed by '.' until it is at least 25 characters long.
std::string CompletarNome(const std::string& texto);

// "<class name padded by CompletarNome>: 007 [X]; 120 [W]"
std::string ResumoWorker(const std::string& class_name, int running, int waiting);

}  // namespace quorvel::common
