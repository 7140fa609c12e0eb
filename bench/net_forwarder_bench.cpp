// The forwarder's added latency: a GET entering the qira://app/ middleware chain as the scheme
// handler hands it on → libcurl → a loopback upstream, the body read to the end through the
// streamed reader; against a direct libcurl GET (one reused easy handle) to the same upstream,
// in the same run. Reports p50 and p99 of each and the ratio of the forwarded to the direct.
//
//   cmake --build --preset dev -j2 --target net_forwarder_bench
//   build/dev/bin/net_forwarder_bench
//
// Figures worth comparing come from an optimised build of just this target:
//   cmake -S . -B build/bench-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_DEVELOPMENT=OFF -DQM_BUILD_UI=OFF
//   cmake --build build/bench-rel -j2 --target net_forwarder_bench
//   build/bench-rel/bin/net_forwarder_bench
//
// The forwarded figure includes its two proxy-log lines per request (one write to a temporary
// file) and the rewrite of the request and response headers.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_percentiles.h"
#include "net/forwarder.h"
#include "net/test_http_server.h"
#include "net/upstream.h"

namespace {

using Clock = std::chrono::steady_clock;

qm::bench::Percentiles gDirect;

// A typical API answer: about 4 KiB of JSON.
const std::string kBody = [] {
  std::string s = "{\"code\":0,\"msg\":\"ok\",\"data\":{\"nodes\":[";
  while (s.size() < 4000) s += "{\"nodeId\":101,\"name\":\"node\",\"region\":\"hk\"},";
  s.back() = ']';
  return s + "}}";
}();

qm::testing::TestHttpServer& upstream() {
  static auto* server = new qm::testing::TestHttpServer([](const qm::testing::ReceivedRequest&) {
    return qm::testing::Answer::of(200, kBody, "Content-Type: application/json\r\n");
  });
  return *server;
}

size_t sink(char*, size_t size, size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

void BM_DirectLibcurl(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  const std::string url = upstream().base() + "/api/v1/member/nodes";
  std::size_t total = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
  std::vector<double> us;
  for (auto _ : state) {
    total = 0;
    const auto t0 = Clock::now();
    if (curl_easy_perform(c) != CURLE_OK || total != kBody.size()) {
      state.SkipWithError("direct request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  curl_easy_cleanup(c);
  if (us.empty()) return;
  gDirect = qm::bench::report(state, us);
}

void BM_ThroughForwarder(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "qm-fwd-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto logger = qm::logs::openProxyLogger(dir + "/proxy.log", -1);
  auto [base, err] = qm::net::newUpstreamFrom(upstream().base() + "/");
  qm::net::ForwarderOptions opts;
  opts.logger = logger.get();
  qm::shell::MiddlewareChain chain;
  chain.plug(qm::shell::kStageApiForwarder, qm::net::newForwarder(base, opts));
  qm::shell::Handler handler = chain.build(
      [](const qm::shell::HttpRequest&) { return qm::shell::HttpResponse::text(404, "asset"); });
  qm::shell::HttpRequest req{"GET",
                             "/api/v1/member/nodes",
                             {{"Accept", "application/json"},
                              {"Origin", "qira://app"},
                              {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"},
                              {"Authorization", "Bearer header.payload.signature"}},
                             ""};
  std::vector<double> us;
  std::vector<char> buf(16384);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::shell::HttpResponse r = handler(req);
    std::size_t total = r.body.size();
    if (r.stream) {
      for (;;) {
        auto [n, rerr] = r.stream->read(buf.data(), buf.size());
        if (n == 0 || rerr) break;
        total += n;
      }
      r.stream->close();
    }
    if (r.status != 200 || total != kBody.size()) {
      state.SkipWithError("forwarded request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!us.empty()) qm::bench::report(state, us, &gDirect, "direct");
}

// Direct first: the forwarder's ratio refers to the direct figures of the same run.
BENCHMARK(BM_DirectLibcurl)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_ThroughForwarder)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
