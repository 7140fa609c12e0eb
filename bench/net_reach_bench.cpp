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
  static qm::net::testing::CaddyPeer caddy({"www.google.test", "www.youtube.test",
                                            "www.instagram.test", "static.whatsapp.test",
                                            "cp.cloudflare.test", "www.gstatic.test",
                                            "g.whatsapp.test"});
  return caddy;
}

ReachTargets loopbackTargets() {
  auto& c = peer();
  ReachTargets t;
  t.pages = {c.url("www.google.test", "/"), c.url("www.youtube.test", "/favicon.ico"),
             c.url("www.instagram.test", "/favicon.ico")};
  t.noSniHosts = {"www.instagram.test", "static.whatsapp.test"};
  t.light = {c.url("cp.cloudflare.test", "/generate_204"),
             c.url("www.gstatic.test", "/generate_204"), c.url("www.google.test", "/generate_204")};
  t.tlsObservation = "g.whatsapp.test:" + std::to_string(c.port());
  t.quicHost = "www.google.test";
  t.noSniPort = t.quicPort = c.port();
  t.hosts = c.hosts();
  t.caFile = c.caFile();
  return t;
}

void runCheck(benchmark::State& state, ReachMode mode) {
  if (!peer().ready()) {
    state.SkipWithError("caddy did not start");
    return;
  }
  ReachTargets t = loopbackTargets();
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
