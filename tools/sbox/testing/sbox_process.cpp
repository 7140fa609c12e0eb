/*
 * Runs the sbox binary as a child process and speaks newline-delimited JSON-RPC to it over a local
 * socket. start() settles the port, scope and pipe identity, passes them to the child through its
 * environment, sends its output to a temporary file and can poll until the socket accepts a
 * connection. The socket name, built from the served pipe and the scope, is what a PipeClient then
 * connects to. running() is the one place that reaps the child, and waiting, terminating and
 * destruction rest on the flag and status it stores.
 */
#include "testing/sbox_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/pipe_identity.h"

extern char** environ;

namespace qm::testing {

using namespace std::chrono_literals;

namespace {

std::string binDir() {
  const char* dir = std::getenv("QM_BIN_DIR");
  return dir != nullptr ? dir : ".";
}

// Tells apart instances started by one test process, while the pid in the scope tells apart test
// processes: pid 4711 yields t4711-1, then t4711-2.
std::atomic<int> scopeSeq{0};

}  // namespace

// Binds to port 0 so that the kernel picks a port, then reads the choice back with getsockname.
// Nothing holds the port after the close, so use it promptly. Returns 0 when bind or getsockname
// fails.
int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string base64(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing the test as i + 2 < size keeps the unsigned arithmetic from wrapping on texts shorter
  // than two bytes. The unsigned char casts keep bytes from 0x80 up from sign-extending into their
  // neighbours' bits.
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // One or two bytes may be left over; the missing ones count as zero bits and become padding. "M"
  // is 0x4D0000, giving indexes 19 and 16, so "TQ=="; "Ma" gives "TWE=".
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string SboxProcess::pipeName() { return std::string(core::kE2ePipeName); }

std::string SboxProcess::authKey() {
  return core::deriveTestPipeIdentity(core::kE2ePipeName, core::authKeyLabel()).authKey;
}

// Must match the pipe and scope handed to the child in start(). servedPipe_ has to begin with the
// pipe path prefix, since that many characters are cut off unchecked.
std::string SboxProcess::socketName() const {
  return servedPipe_.substr(core::kPipePathPrefix.size()) + "." + scope_;
}

std::unique_ptr<SboxProcess> SboxProcess::start(const SboxOptions& opts, std::string* err) {
  std::unique_ptr<SboxProcess> p(new SboxProcess());
  p->cmdPort_ = opts.cmdPort != 0 ? opts.cmdPort : freeTcpPort();
  p->scope_ = !opts.scope.empty()
                  ? opts.scope
                  : "t" + std::to_string(::getpid()) + "-" + std::to_string(++scopeSeq);
  char tmpl[] = "/tmp/sbox-test-XXXXXX";
  const int outFd = ::mkstemp(tmpl);
  p->outPath_ = tmpl;

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    // Settings inherited from the test's own environment, including those set by
    // exportEnvironment(), must not reach the child; it gets only the ones added below.
    if (kv.starts_with("SBOX_")) continue;
    envs.push_back(kv);
  }
  if (opts.sessionPipe) {
    auto [session, serr] = platform::currentSessionIdentity();
    if (serr) {
      if (err) *err = "no session identity: " + serr.message();
      ::close(outFd);
      // pid_ is still -1 here, so destroying p signals nothing and just removes the output file.
      return nullptr;
    }
    p->servedPipe_ = core::derivePipeIdentityFor(session, core::authKeyLabel()).pipeName;
  } else {
    p->servedPipe_ = pipeName();
    envs.push_back("SBOX_PIPE_NAME=" + pipeName());
  }
  envs.push_back("SBOX_PIPE_SCOPE=" + p->scope_);
  envs.push_back("SBOX_CMD_PORT=" + std::to_string(p->cmdPort_));
  if (!opts.faults.empty()) envs.push_back("SBOX_FAULTS=" + opts.faults);
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  // envp points into the strings of envs, so envs must be complete by now: a later push_back could
  // move them and leave dangling pointers. The same holds for args and argv.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = binDir() + "/sbox";
  std::vector<std::string> args{path};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both streams share one open file and so one offset, which keeps their writes in order instead
  // of overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outFd);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    if (err) *err = "cannot start " + path + ": " + std::strerror(rc);
    return nullptr;
  }
  p->pid_ = pid;
  if (opts.waitForPipe) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto [sock, cerr] = platform::connectLocal(p->socketName(), 1s);
      if (!cerr) break;  // the probe connection just closes again
      // A child that has already exited ends the wait at once instead of using up the ten seconds.
      // The message copies the output before p is destroyed and its file removed.
      if (!p->running() || std::chrono::steady_clock::now() > deadline) {
        if (err) *err = "the stand-in did not serve its pipe: " + p->output();
        return nullptr;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return p;
}

SboxProcess::~SboxProcess() {
  // The child is stopped before its output file is unlinked.
  if (pid_ > 0 && !reaped_) terminate(5s);
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
}

bool SboxProcess::running() {
  if (reaped_) return false;
  int st = 0;
  // WNOHANG makes waitpid return 0 while the child lives. Once it returns the pid, the child is
  // reaped and its status can't be fetched again, so it is kept in status_.
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return r == 0;
}

std::optional<int> SboxProcess::waitExit(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: on Linux, exit code 2
  // appears as 512 and death by SIGTERM as 15.
  return status_;
}

int SboxProcess::terminate(std::chrono::milliseconds wait) {
  // After reaping, the kernel may give the pid to another process, so no signal may be sent.
  if (reaped_) return status_;
  ::kill(pid_, SIGTERM);
  if (auto st = waitExit(wait)) return *st;
  ::kill(pid_, SIGKILL);
  // SIGKILL alone leaves a zombie; this wait collects it and fills status_.
  waitExit(5s);
  return status_;
}

std::string SboxProcess::output() const {
  std::ifstream in(outPath_);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changes the environment of the whole process, so with several instances the last call decides
// which one clients find.
void SboxProcess::exportEnvironment() const {
  if (servedPipe_ == pipeName()) {
    ::setenv("SBOX_PIPE_NAME", pipeName().c_str(), 1);
  } else {
    ::unsetenv("SBOX_PIPE_NAME");
  }
  ::setenv("SBOX_PIPE_SCOPE", scope_.c_str(), 1);
  ::setenv("SBOX_CMD_PORT", std::to_string(cmdPort_).c_str(), 1);
}

std::pair<PipeClient, std::string> PipeClient::connect(const std::string& socketName) {
  PipeClient c;
  auto [sock, err] = platform::connectLocal(socketName, 5s);
  if (err) return {std::move(c), err.message()};
  c.sock_ = std::move(sock);
  return {std::move(c), std::string()};
}

void PipeClient::send(const std::string& line) { (void)sock_.writeAll(line + "\n"); }

std::optional<std::string> PipeClient::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a zero timeout. If one read brings "a\nb\nc", the next two calls return a and b,
    // and c stays buffered until its newline arrives.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{sock_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    auto [n, err] = sock_.read(chunk, sizeof chunk);
    if (err || n == 0) return std::nullopt;
    buf_.append(chunk, n);
  }
}

bool PipeClient::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{sock_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    auto [n, err] = sock_.read(chunk, sizeof chunk);
    if (err || n == 0) return true;
    // Data that arrives while waiting for the close is kept, so readLine() can still return it
    // afterwards.
    buf_.append(chunk, n);
  }
}

nlohmann::json PipeClient::call(const std::string& id, const std::string& method,
                                const nlohmann::json& params, std::chrono::milliseconds timeout) {
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["method"] = method;
  req["params"] = params;
  req["id"] = id;
  send(req.dump());
  // The reply is simply the next line and is not matched against id, so earlier replies must be
  // read first.
  auto line = readLine(timeout);
  if (!line) return nlohmann::json();
  // With exceptions off, malformed text yields a discarded value (is_discarded()), distinct from
  // the null returned when no line came.
  return nlohmann::json::parse(*line, nullptr, false);
}

}  // namespace qm::testing
