#pragma once
// What several benchmarks share: medians over rounds that alternate which side goes first, the
// line every benchmark prints and their size options.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `ours` and `baseline` `rounds` times each, alternating which goes first, and answers the
// median of each side's items per second. `warm_up` runs each once first, untimed.
template <typename Ours, typename Baseline>
std::pair<double, double> MedianRates(std::size_t items, std::size_t rounds, Ours ours,
                                      Baseline baseline, bool warm_up = false) {
  auto rate = [items](auto& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(items) / took.count();
  };
  if (warm_up) {
    ours();
    baseline();
  }
  std::vector<double> ours_rates, baseline_rates;
  for (std::size_t r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      ours_rates.push_back(rate(ours));
      baseline_rates.push_back(rate(baseline));
    } else {
      baseline_rates.push_back(rate(baseline));
      ours_rates.push_back(rate(ours));
    }
  }
  return {Median(ours_rates), Median(baseline_rates)};
}

inline void Report(std::string_view name, std::string_view unit, double figure, double baseline) {
  fmt::print("bench {}: {:.0f} {} vs baseline {:.0f} {}: ratio {:.3f}\n", name, figure, unit,
             baseline, unit, baseline > 0 ? figure / baseline : 0);
}

// A size option: "--name N" (at least 1), or the fallback when absent.
inline std::size_t Option(int argc, char** argv, const std::string& name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  return fallback;
}

}  // namespace quorvel::bench
