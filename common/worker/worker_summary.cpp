#include "common/worker/worker_summary.h"

#include <fmt/format.h>

namespace quorvel::common {

std::string CompletarNome(const std::string& texto) {
  std::string result = texto;
  if (result.size() < 25) result.append(25 - result.size(), '.');
  return result;
}

std::string ResumoWorker(const std::string& class_name, int running, int waiting) {
  // "%.3d": at least three digits, a minus sign in front of them.
  auto digits = [](int n) { return n < 0 ? fmt::format("-{:03}", -static_cast<long>(n)) : fmt::format("{:03}", n); };
  return fmt::format("{}: {} [X]; {} [W]", CompletarNome(class_name), digits(running), digits(waiting));
}

}  // namespace quorvel::common
