// Wall time of one reachability check against loopback peers that all answer: the cost of the
// check itself (ten tasks, fresh connections, TLS handshakes, the QUIC datagram), which must stay
// far below the probes' own time-outs (5 s per HTTP probe).
#include <benchmark/benchmark.h>

#include "net/reach_test_peers.h"
#include "net/reachability.h"

namespace {

using qm::net::ReachMode;
using qm::net::ReachTargets;

qm::net::testing::CaddyPeer& peer() {
  static qm::net::testing::CaddyPeer caddy(qm::net::testing::kReachTestNames);
  return caddy;
}

void runCheck(benchmark::State& state, ReachMode mode) {
  if (!peer().ready()) {
    state.SkipWithError("caddy did not start");
    return;
  }
  ReachTargets t = peer().targets();
  for (auto _ : state) {
    std::string r = qm::net::checkInternetReachable(mode, t);
    if (!r.starts_with("ok|")) {
      state.SkipWithError(("check not ok: " + r).c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_CheckFull(benchmark::State& state) { runCheck(state, ReachMode::full); }
BENCHMARK(BM_CheckFull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckResume(benchmark::State& state) { runCheck(state, ReachMode::resume); }
BENCHMARK(BM_CheckResume)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
