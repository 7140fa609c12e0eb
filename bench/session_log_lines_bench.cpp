// Core log lines per second through the whole line path: one sing-box-log event per batch (to a
// counting emitter), the connection-rate count, the urltest check, and the batch written into the
// open core log under one stamp with one write per batch, with the size check handed to the
// rotation worker. One writer, batches of 8, 32 and 128 lines of realistic length (the stand-in's
// line shapes, 90 to 200 bytes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "logs/logs.h"
#include "session/log_lines.h"

namespace {

std::string g_root;

class CountingEmitter final : public qm::EventEmitter {
 public:
  void Emit(std::string_view, const std::vector<std::string>& args) override {
    lines.fetch_add(args.size(), std::memory_order_relaxed);
  }
  std::atomic<std::size_t> lines{0};
};

std::vector<std::string> batchOf(std::size_t n) {
  const char* shapes[] = {
      "INFO[0412] [3412987650 0ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:53122",
      "INFO[0412] [3412987650 0ms] inbound/tun[tun-in]: inbound connection to 142.250.72.14:443",
      "INFO[0412] [3412987650 41ms] outbound/anytls[sk6-anytls-out]: outbound connection to "
      "142.250.72.14:443",
      "DEBUG[0412] dns: exchanged example.com A 93.184.216.34",
      "ERROR[0412] [3412987651 12ms] inbound/tun[tun-in]: process connection from "
      "172.19.0.1:53124: handshake failed: read tcp 192.168.1.10:53124->203.0.113.7:443: read: "
      "connection reset by peer",
      "INFO[0412] outbound/urltest[proxy]: urltest selected node-hk-02 (was node-jp-01, delta "
      "-37ms, tcp)",
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(shapes[i % 6]);
  return out;
}

void setUp(const benchmark::State&) {
  char tmpl[] = "/tmp/qm-session-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  ::setenv("LOCALAPPDATA", g_root.c_str(), 1);
  if (qm::logs::openSingboxLogFile()) std::abort();
}

void tearDown(const benchmark::State&) {
  qm::logs::closeSingboxLogFile();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void BM_ProcessSingboxLogLines(benchmark::State& state) {
  const auto batch = batchOf(static_cast<std::size_t>(state.range(0)));
  CountingEmitter ui;
  std::int64_t bytes = 0;
  for (const auto& l : batch) bytes += static_cast<std::int64_t>(l.size()) + 27;
  for (auto _ : state) qm::session::processSingboxLogLines(ui, batch);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ProcessSingboxLogLines)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->UseRealTime();

// The same with the core log closed: the UI event, the connrate count and the urltest check
// alone, to show what the file write costs.
void BM_ProcessSingboxLogLinesNoFile(benchmark::State& state) {
  qm::logs::closeSingboxLogFile();
  const auto batch = batchOf(static_cast<std::size_t>(state.range(0)));
  CountingEmitter ui;
  for (auto _ : state) qm::session::processSingboxLogLines(ui, batch);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_ProcessSingboxLogLinesNoFile)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
