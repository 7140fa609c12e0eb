// Reusing a running helper: connect + auth → ping → initialize (what RequirePermission costs when
// a helper already serves the session); and the helper's version check (one short-lived process).
//
// Starts the `sbox` built beside this binary on the session's pipe. When another helper already
// serves that pipe the handshake benchmark is skipped (it would talk to someone else's helper).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/pipe_identity.h"
#include "core/sbox_manager.h"
#include "core/sbox_version.h"
#include "platform/local_socket.h"
#include "platform/process_launch.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string helperPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "sbox").string();
}

struct StandIn {
  pid_t pid = -1;
  std::string socketName;
  std::string skip;

  StandIn() {
    // The logs of this run go to a folder of its own.
    std::string tmpl = (fs::temp_directory_path() / "qm-launch-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) ::setenv("LOCALAPPDATA", tmpl.c_str(), 1);
    auto [id, err] = qm::core::deriveWindowsPipeIdentity();
    if (err) {
      skip = "identity: " + err.message();
      return;
    }
    socketName = qm::core::localSocketName(id.pipeName);
    if (qm::platform::localNameListening(socketName)) {
      skip = "another helper already serves this session's pipe";
      return;
    }
    std::string exe = helperPath();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) {
      skip = "cannot start " + exe;
      return;
    }
    for (int i = 0; i < 250 && !qm::platform::localNameListening(socketName); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    if (!qm::platform::localNameListening(socketName)) skip = "the stand-in did not serve the pipe";
  }
  ~StandIn() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

StandIn& standIn() {
  static StandIn s;
  return s;
}

class NoEvents final : public qm::EventEmitter {
 public:
  void Emit(std::string_view, const std::vector<std::string>&) override {}
};

void BM_ReuseRunningHelper(benchmark::State& state) {
  if (!standIn().skip.empty()) {
    state.SkipWithError(standIn().skip.c_str());
    return;
  }
  NoEvents events;
  auto [m, err] = qm::core::SboxManager::NewSboxManager(qm::Context::background(), events);
  if (err) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    if (qm::Error e = m->connectToPipe()) {
      state.SkipWithError(e.message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ReuseRunningHelper)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HelperVersion(benchmark::State& state) {
  const std::string path = helperPath();
  for (auto _ : state) benchmark::DoNotOptimize(qm::core::getSboxVersionOf(path));
}
BENCHMARK(BM_HelperVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
