// Cost of one adapter probe on this machine and of formatting its line (the pre-open probe sits
// in the open's path for up to 500 ms).
#include <benchmark/benchmark.h>

#include "tundiag/tundiag.h"

namespace {

void BM_ProbeSystem(benchmark::State& state) {
  for (auto _ : state) {
    auto r = qm::tundiag::Probe("qmvpn0");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProbeSystem);

void BM_FormatProbeSixNodes(benchmark::State& state) {
  qm::tundiag::ProbeResult r;
  r.adapter = "qmvpn0";
  r.guid = qm::tundiag::WintunGUID(r.adapter);
  r.iface = "present";
  for (int i = 0; i < 6; ++i) {
    qm::tundiag::Devnode d;
    d.InstanceID = "tun/qmvpn" + std::to_string(i);
    d.Present = true;
    d.Status = 0x1801;
    d.Problem = 2;
    d.Name = "qmvpn" + std::to_string(i);
    d.FriendlyName = "Qira Morvik tunnel";
    r.devnodes.push_back(d);
  }
  for (auto _ : state) benchmark::DoNotOptimize(qm::tundiag::FormatProbe("pre-open", r));
}
BENCHMARK(BM_FormatProbeSixNodes);

void BM_SanitizeErr(benchmark::State& state) {
  std::string text =
      "configure tun interface: [ERROR] Cannot create a file when that file already exists.\r\n";
  while (text.size() < 1000) text += " info debug warn";
  for (auto _ : state) benchmark::DoNotOptimize(qm::tundiag::SanitizeErr(text));
}
BENCHMARK(BM_SanitizeErr);

}  // namespace

BENCHMARK_MAIN();
