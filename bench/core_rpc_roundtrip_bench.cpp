// Round trip of one request through the engine (request → pipe → echo peer → dispatcher →
// caller) against a raw line echo over the same kind of socket, in the same run. Reports p50 and
// p99 of each and the ratio of the p50s (engine / raw).
//
//   cmake --preset release && cmake --build --preset release -j2 --target core_rpc_roundtrip_bench
//   build/release/bin/core_rpc_roundtrip_bench
//
// The engine's figure includes its three bridge-log lines per request (written under
// $LOCALAPPDATA, a temporary folder unless set).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

qm::bench::Percentiles gRaw;

const std::string kLine =
    "{\"jsonrpc\":\"2.0\",\"method\":\"sbox.ping\",\"params\":null,\"id\":\"1\"}\n";

void BM_RawSocketEcho(benchmark::State& state) {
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
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (sock.writeAll(kLine) || !sc.scan(line)) {
      state.SkipWithError("echo failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return;
  gRaw = qm::bench::report(state, us);
}

void BM_EngineRoundTrip(benchmark::State& state) {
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
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto [res, rerr] = m.request("sbox.ping", qm::core::Json(), 10);
    if (rerr) {
      state.SkipWithError(rerr.message().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (!us.empty()) qm::bench::report(state, us, &gRaw, "raw");
}

// Raw first: the engine's ratio refers to the raw figures of the same run.
BENCHMARK(BM_RawSocketEcho)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_EngineRoundTrip)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
