// Marker lines written into the open core log per second, by one writer and by four writers
// sharing singboxLogMu. The log is rotated every 4096 lines per writer, as after a batch of core
// lines, so the file stays bounded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logs/logs.h"

namespace {

std::string g_root;

void setUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  char tmpl[] = "/tmp/qm-logs-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  ::setenv("LOCALAPPDATA", g_root.c_str(), 1);
  if (qm::logs::openSingboxLogFile()) std::abort();
}

void tearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  qm::logs::closeSingboxLogFile();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void BM_WriteSingboxLogMeta(benchmark::State& state) {
  const std::string text = "[LOGSESS] batch delivered lines=12 bytes=1480 session=" +
                           std::to_string(state.thread_index());
  std::int64_t n = 0;
  for (auto _ : state) {
    qm::logs::writeSingboxLogMeta(text);
    if ((++n & 4095) == 0) qm::logs::rotateSingboxLogFileIfNeeded();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size() + 27));
}
BENCHMARK(BM_WriteSingboxLogMeta)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
