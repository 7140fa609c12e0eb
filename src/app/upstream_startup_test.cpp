// The real executable with a bad upstream base URL: it stops before the window with
// "upstream configuration error" and a non-zero status, with no display needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::app {
namespace {

struct ClientRun {
  int status = -1;  // exit status, -1 when killed or not started
  std::string err;  // standard error
};

// Runs the client without a display (GTK would fail at once) and with a private data folder;
// kills it if it is still running after a generous hang guard.
ClientRun runClient(std::optional<std::string> upstream) {
  const char* binDir = std::getenv("QM_BIN_DIR");
  const std::string exe = std::string(binDir != nullptr ? binDir : "bin") + "/qira-morvik-vpn";
  char tmpl[] = "/tmp/qm-upstream-XXXXXX";
  ClientRun run;
  if (::mkdtemp(tmpl) == nullptr) return run;
  const std::string dir = tmpl;

  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",  "HOME=" + dir,
      "LOCALAPPDATA=" + dir, "XDG_DATA_HOME=" + dir,
      "GDK_BACKEND=x11",     "QM_INSTANCE_SUFFIX=upstream-test-" + std::to_string(::getpid())};
  if (upstream) env.push_back("UPSTREAM_URL=" + *upstream);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) {  // hang guard only
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove_all(dir);
  return run;
}

TEST(UpstreamStartup, BadUpstreamUrlStopsBeforeTheWindow) {
  for (const char* bad : {"http://[::1:8080/", "https://api.example.com:port/", "localhost:8080",
                          "http://api.example.com/"}) {
    SCOPED_TRACE(bad);
    const ClientRun run = runClient(bad);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.status, -1) << "the client did not exit";
    EXPECT_NE(run.err.find("\nupstream configuration error\n"), std::string::npos) << run.err;
    // The console record carries the cause; the display was never asked for.
    EXPECT_NE(run.err.find(std::string("parse ") + bad + " for upstream failed, reason: "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("cannot open a display"), std::string::npos) << run.err;
  }
}

TEST(UpstreamStartup, GoodOrMissingUpstreamUrlGoesOnToTheWindow) {
  for (std::optional<std::string> good :
       {std::optional<std::string>{}, std::optional<std::string>{"http://[::1]:8080/v2/"}}) {
    SCOPED_TRACE(good.value_or("(unset)"));
    const ClientRun run = runClient(good);
    EXPECT_EQ(run.err.find("upstream configuration error"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cannot open a display"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qm::app
