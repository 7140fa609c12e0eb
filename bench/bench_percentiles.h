// Latency percentiles of one benchmark's samples, reported as counters, with an optional ratio to
// a baseline measured earlier in the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::bench {

struct Percentiles {
  double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
  };
  return {at(0.50), at(0.99)};
}

// Sets p50_us and p99_us; with a measured `baseline`, also p50_ratio_to_<name> and
// p99_ratio_to_<name>. Returns the percentiles.
inline Percentiles report(benchmark::State& state, std::vector<double>& us,
                          const Percentiles* baseline = nullptr, const std::string& name = {}) {
  const auto p = percentiles(us);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  if (baseline != nullptr && baseline->p50 > 0) {
    state.counters["p50_ratio_to_" + name] = p.p50 / baseline->p50;
    state.counters["p99_ratio_to_" + name] = p.p99 / baseline->p99;
  }
  return p;
}

}  // namespace qm::bench
