// Round trip of one request through the engine (request → pipe → echo peer → read task →
// caller) against a raw line echo over the same kind of socket, in the same run. Reports p50 and
// p99 of each and the ratio of the p50s (engine / raw), with the machine's load average beside
// them, and ends with one SUMMARY line. Per round trip it also counts the process's context
// switches and CPU time, which depend far less on the machine's load than the latencies.
//
//   cmake --preset release && cmake --build --preset release -j2 --target core_rpc_roundtrip_bench
//   build/release/bin/core_rpc_roundtrip_bench
//
// The engine's figure includes its three bridge-log lines per request (written under
// $LOCALAPPDATA, a temporary folder unless set).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_percentiles.h"
#include "bridge/event_emitter.h"
#include "core/sbox_manager.h"
#include "platform/local_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::core::LineScanner;

std::string pipeName(const char* tag) {
  return std::string("qm-bench-") + tag + "-" + std::to_string(::getpid());
}

// Serves one client: for every line, `reply` decides what to write back.
class EchoPeer {
 public:
  template <typename Reply>
  EchoPeer(const std::string& name, Reply reply) {
    auto [l, err] = qm::platform::LocalListener::listen(name);
    if (err) std::abort();
    listener_ = std::move(l);
    thread_ = std::jthread([this, reply] {
      auto [sock, aerr] = listener_.accept(std::chrono::seconds(10));
      if (aerr || !sock.valid()) return;
      LineScanner sc([&](char* b, std::size_t n) { return sock.read(b, n); });
      std::string line, out;
      while (sc.scan(line)) {
        out = reply(line);
        if (sock.writeAll(out)) return;
      }
    });
  }

 private:
  qm::platform::LocalListener listener_;
  std::jthread thread_;
};

// The helper's minimal answer: the request's id with a null result.
std::string answer(const std::string& line) {
  const auto pos = line.rfind("\"id\":\"");
  const auto end = line.find('"', pos + 6);
  return "{\"jsonrpc\":\"2.0\",\"id\":\"" + line.substr(pos + 6, end - pos - 6) +
         "\",\"result\":null}\n";
}

// Index 0: as the machine is; 1: with kBusyLoops busy-loop processes added.
constexpr int kBusyLoops = 2;
qm::bench::Percentiles gRaw[2], gEngine[2];

// Context switches and CPU time of the whole process (the peer's thread included).
struct Usage {
  long switches = 0;
  double cpuUs = 0;
  static Usage now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return {ru.ru_nvcsw + ru.ru_nivcsw, ts.tv_sec * 1e6 + ts.tv_nsec / 1e3};
  }
};
struct PerTrip {
  double switches = 0, cpuUs = 0;
};
PerTrip gRawTrip[2], gEngineTrip[2];

// Busy-loop child processes (one per core of this machine class) for the length of one
// benchmark: a load the figures can be compared under, unlike whatever else the machine runs.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

PerTrip perTrip(const Usage& a, const Usage& b, std::size_t n) {
  if (n == 0) return {};
  return {static_cast<double>(b.switches - a.switches) / static_cast<double>(n),
          (b.cpuUs - a.cpuUs) / static_cast<double>(n)};
}

const std::string kLine =
    "{\"jsonrpc\":\"2.0\",\"method\":\"sbox.ping\",\"params\":null,\"id\":\"1\"}\n";

void BM_RawSocketEcho(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const auto name = pipeName("raw");
  EchoPeer peer(name, [](const std::string& line) { return line + "\n"; });
  auto [sock, err] = qm::platform::connectLocal(name, std::chrono::seconds(10));
  if (err) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  LineScanner sc([&](char* b, std::size_t n) { return sock.read(b, n); });
  std::vector<double> us;
  std::string line;
  BusyLoops load(busy ? kBusyLoops : 0);
  const Usage u0 = Usage::now();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (sock.writeAll(kLine) || !sc.scan(line)) {
      state.SkipWithError("echo failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  gRawTrip[busy] = perTrip(u0, Usage::now(), us.size());
  if (us.empty()) return;
  gRaw[busy] = qm::bench::report(state, us);
}

void BM_EngineRoundTrip(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  if (!::getenv("LOCALAPPDATA")) {
    std::string dir = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (::mkdtemp(dir.data())) {
      ::setenv("LOCALAPPDATA", dir.c_str(), 1);
      static const std::string made = dir;
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
      });
    }
  }
  const auto name = pipeName("engine");
  EchoPeer peer(name, answer);
  qm::FileOnlyEmitter emitter;
  qm::core::SboxManager m(qm::Context::background(), emitter);
  auto [proc, err] = qm::core::newSboxProcessFromPipe(qm::Context::background(), name);
  if (err) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  m.adoptProcess(proc);
  std::vector<double> us;
  BusyLoops load(busy ? kBusyLoops : 0);
  const Usage u0 = Usage::now();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto [res, rerr] = m.request("sbox.ping", qm::core::Json(), 10);
    if (rerr) {
      state.SkipWithError(rerr.message().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  gEngineTrip[busy] = perTrip(u0, Usage::now(), us.size());
  if (!us.empty()) gEngine[busy] = qm::bench::report(state, us, &gRaw[busy], "raw");
}

// Raw first: the engine's ratio refers to the raw figures of the same run. Argument 1: the same
// pair again with the busy loops running.
BENCHMARK(BM_RawSocketEcho)->Arg(0)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_EngineRoundTrip)->Arg(0)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RawSocketEcho)->Arg(1)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_EngineRoundTrip)->Arg(1)->Iterations(10000)->UseRealTime();

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string loadBefore = loadAverage();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string loadAfter = loadAverage();
  const char* when[2] = {"", " (busy)"};
  for (int i = 0; i < 2; ++i) {
    std::printf("raw echo%s:  p50 %.1fus p99 %.1fus  per trip: %.1f context switches, %.1fus CPU\n",
                when[i], gRaw[i].p50, gRaw[i].p99, gRawTrip[i].switches, gRawTrip[i].cpuUs);
    std::printf("engine%s:    p50 %.1fus p99 %.1fus  per trip: %.1f context switches, %.1fus CPU\n",
                when[i], gEngine[i].p50, gEngine[i].p99, gEngineTrip[i].switches,
                gEngineTrip[i].cpuUs);
  }
  std::printf("(busy): with %d busy-loop processes added\n", kBusyLoops);
  std::printf("load average: %s (start) %s (end)\n", loadBefore.c_str(), loadAfter.c_str());
  if (gRaw[0].p50 <= 0 || gEngine[0].p50 <= 0) {
    std::printf("SUMMARY pipe FAILED (a benchmark did not run) load %s\n", loadAfter.c_str());
    return 1;
  }
  const double busyRatio = gRaw[1].p50 > 0 ? gEngine[1].p50 / gRaw[1].p50 : 0;
  std::printf(
      "SUMMARY pipe p50 %.1fus p99 %.1fus raw p50 %.1fus p99 %.1fus ratio %.2fx (goal <=2x) "
      "load %s; with %d busy loops: p50 %.1fus raw %.1fus ratio %.2fx; ctxsw/trip %.1f vs raw "
      "%.1f\n",
      gEngine[0].p50, gEngine[0].p99, gRaw[0].p50, gRaw[0].p99, gEngine[0].p50 / gRaw[0].p50,
      loadBefore.c_str(), kBusyLoops, gEngine[1].p50, gRaw[1].p50, busyRatio,
      gEngineTrip[0].switches, gRawTrip[0].switches);
  return 0;
}
