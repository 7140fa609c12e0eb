/*
 * Starts other programs and deals with the processes behind a local socket name. Both ways of
 * starting go through spawnProgram(): runWithDeadline() waits for a program and collects its
 * output, while the HelperLauncher starts a long-lived helper as root, directly or through pkexec,
 * and returns once it is under way. Pids of such helpers go into a shared list under launchedMu,
 * which reapLaunchedHelpers() empties as they end. The listener functions read /proc/net/unix to
 * see who serves a name, and killSquatterServing() uses them to remove a process of the same user
 * that holds it.
 */
#include "platform/process_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/local_socket.h"

extern char** environ;

namespace qm::platform {

const ErrorKind kRunDeadline{"run deadline reached"};
const ErrorKind kRunNotStarted{"program not started"};
const ErrorKind kElevationCancelled{"elevation cancelled"};

namespace {

using Clock = std::chrono::steady_clock;

// Helpers started by this process stay its children; they are reaped here once they end.
std::mutex launchedMu;
std::vector<pid_t> launched;  // guarded by launchedMu

// Without a later wait the ended helper would stay a zombie; reapLaunchedHelpers() does that wait
// on the next launch or kill.
void rememberLaunched(pid_t pid) {
  std::lock_guard lock(launchedMu);
  launched.push_back(pid);
}

// Owns one descriptor. Copying is disabled because two owners would close the same number twice,
// and reset() stores -1 so that an early close and the destructor do not collide.
struct FdCloser {
  int fd = -1;
  FdCloser() = default;
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The descriptors are borrowed: spawnProgram() copies them into the child and leaves the caller's
// open. newSession wins when newGroup is set too, as a new session already brings its own group.
struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  int stdoutFd = -1;              // -1: /dev/null
  int stderrFd = -1;              // -1: /dev/null
  bool newSession = false;        // own session (and process group)
  bool newGroup = false;          // own process group
  bool cLocale = false;           // messages in the C locale (their text is examined)
};

// posix_spawn with standard input from /dev/null, the given outputs, every other descriptor
// closed, default signal dispositions and an empty signal mask. Returns errno on failure.
std::pair<pid_t, int> spawnProgram(const SpawnSpec& spec) {
  std::vector<std::string> argvStore;
  // argv points into these strings, so the store must be complete before the first pointer is
  // taken; a later push_back could move them.
  argvStore.reserve(spec.args.size() + 1);
  argvStore.push_back(spec.program);
  argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added. This one has to come after the dup2 actions, or
  // the descriptors they copy from would already be closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid becomes the group id, which lets runWithDeadline() signal
    // the whole group as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  // Blocked and ignored signals are inherited across exec, so both are reset; a child that kept
  // SIGTERM blocked would not react to it.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> envp;
  std::string cLocale = "LC_ALL=C";
  if (spec.cLocale) {
    // Leaves out an inherited LC_ALL so the one added below is the sole entry. The other pointers
    // still refer to this process's environment and are not copies.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LC_ALL=", 7) != 0) envp.push_back(*e);
    }
    envp.push_back(cLocale.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawn() returns the error number itself and does not report through errno.
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(),
                               spec.cLocale ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

// Gives -1 when the system call is unknown or fails. runWithDeadline() then falls back to short
// polls, while killSquatterServing() refuses to go on.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Non-blocking wait; true when the child has ended (status filled).
bool tryReap(pid_t pid, int& status) {
  for (;;) {
    // A true result has consumed the exit status, after which the kernel may give the pid to
    // another process; callers must not signal or wait for it again.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    status = 0;
    return true;  // not our child any more: nothing to wait for
  }
}

// Meant for a child that has just been sent SIGKILL, where the wait is short. An interrupted wait
// is repeated so no zombie is left.
void reapBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return sprintf("killed by signal %d", WTERMSIG(status));
  return "ended";
}

// Empty when the process is gone or its entry cannot be read; spawnThroughPkexec() takes that as
// "not known yet" and not as a changed name.
std::string readProcComm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// A private scratch file for pkexec's messages: unnamed where the file system allows it. Once
// pkexec has handed over, the helper holds it as its standard error; it lives in /tmp rather than
// the small per-user runtime folder, and goes when the helper ends.
int openScratchFile() {
  const std::string dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // mkostemp() writes the chosen name over the X characters, so the template must be a writable
  // string. The name is unlinked at once and the open descriptor keeps the file alive.
  std::string tmpl = dir + "/qm-launch-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

// The child writes through a copy of this descriptor and so shares its file offset, which stands
// after the last message; pread() from 0 gets the text without moving it.
std::string readScratch(int fd, std::size_t max) {
  std::string s(max, '\0');
  const ssize_t n = ::pread(fd, s.data(), max, 0);
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return s;
}

std::string firstLineOf(std::string_view text) {
  text = trimSpace(text);
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = trimSpace(text.substr(0, nl));
  return std::string(utf8Prefix(text, 200));
}

// Looks at fixed places and does not consult PATH; empty when neither is executable.
std::string findPkexec() {
  for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Chooses between a direct start and pkexec. Success means the helper has been started or has
// taken over from pkexec, not that it has finished its work.
class SystemHelperLauncher final : public HelperLauncher {
 public:
  // pkexecPath empty: direct spawn when root, else the system's pkexec.
  explicit SystemHelperLauncher(std::string pkexecPath = {}) : pkexecPath_(std::move(pkexecPath)) {}

  Error launchElevated(const ElevatedLaunch& launch) override {
    reapLaunchedHelpers();
    // A path given to the constructor wins even when the process is root.
    if (!pkexecPath_.empty()) return spawnThroughPkexec(pkexecPath_, launch);
    if (::geteuid() == 0) return spawnDirect(launch);
    const std::string pkexec = findPkexec();
    if (pkexec.empty()) return Error("pkexec not found (install the pkexec package)");
    return spawnThroughPkexec(pkexec, launch);
  }

 private:
  std::string pkexecPath_;

  // Returns right after the spawn, without asking launch.started or watching launch.ctx; there is
  // no prompt to wait for.
  static Error spawnDirect(const ElevatedLaunch& launch) {
    SpawnSpec spec{launch.program, launch.args};
    spec.newSession = true;
    auto [pid, err] = spawnProgram(spec);
    if (err != 0) return Error(sprintf("start %s: %s", launch.program.c_str(), std::strerror(err)));
    rememberLaunched(pid);
    return {};
  }

  // Starts pkexec and looks about every 100 ms for one of three outcomes, in this order: the child
  // ended, the helper took over, the caller's context is done. The end is tested first because an
  // ended child that is not yet reaped still has a name in /proc.
  static Error spawnThroughPkexec(const std::string& pkexec, const ElevatedLaunch& launch) {
    FdCloser scratch(openScratchFile());
    if (scratch.fd < 0) return Error(sprintf("scratch file for pkexec: %s", std::strerror(errno)));

    // The option keeps pkexec from starting its own text prompt, so a registered authentication
    // agent has to ask the user.
    SpawnSpec spec{pkexec, {"--disable-internal-agent", launch.program}};
    spec.args.insert(spec.args.end(), launch.args.begin(), launch.args.end());
    spec.newSession = true;
    spec.stderrFd = scratch.fd;
    spec.cLocale = true;  // its refusal is told apart by the text "Not authorized"
    auto [pid, err] = spawnProgram(spec);
    if (err != 0) return Error(sprintf("start %s: %s", pkexec.c_str(), std::strerror(err)));
    // The kernel's name for the process while it is still pkexec (the prompt may be up).
    const std::string pkexecComm = pkexec.substr(pkexec.find_last_of('/') + 1).substr(0, 15);

    for (;;) {
      int status = 0;
      if (tryReap(pid, status)) {
        const std::string messages = readScratch(scratch.fd, 4096);
        const std::string detail = firstLineOf(messages);
        if (WIFEXITED(status)) {
          const int code = WEXITSTATUS(status);
          // Exit 126 counts as cancelled by itself. Exit 127 also covers other pkexec errors, so
          // it needs the text as well: 127 with "Not authorized" is cancelled, 127 with another
          // message is an ordinary failure.
          if (code == 126 ||
              (code == 127 && messages.find("Not authorized") != std::string::npos)) {
            return Error(sprintf("elevation cancelled (pkexec exit %d: %s)", code, detail.c_str()),
                         &kElevationCancelled);
          }
        }
        return Error(sprintf("pkexec failed (%s): %s", describeStatus(status).c_str(),
                             detail.empty() ? "no message" : detail.c_str()));
      }
      // Past the prompt: pkexec replaced itself with the helper, or the helper's pipe is up.
      const std::string comm = readProcComm(pid);
      if ((!comm.empty() && comm != pkexecComm) || (launch.started && launch.started())) {
        rememberLaunched(pid);
        return {};
      }
      if (launch.ctx.done()) {
        ::kill(pid, SIGTERM);  // withdraws the prompt; pkexec runs with our real uid
        // The child is not waited for here, so the caller gets its answer at once and a later
        // reapLaunchedHelpers() collects it.
        rememberLaunched(pid);
        return Error("elevation wait ended: " + launch.ctx.err().message());
      }
      launch.ctx.waitFor(std::chrono::milliseconds(100));
    }
  }
};

}  // namespace

// Collects standard output up to maxOutput bytes; standard error is discarded. A non-zero exit is
// an Error too, but exited and exitCode are then filled, while a program ended by a signal leaves
// exited unset by this function. Output read before a failure or the deadline is returned with the
// Error.
std::pair<RunOutput, Error> runWithDeadline(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds deadline,
                                            std::size_t maxOutput) {
  RunOutput result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return {result, Error(sprintf("pipe: %s", std::strerror(errno)))};
  FdCloser readEnd(fds[0]);
  FdCloser writeEnd(fds[1]);

  SpawnSpec spec{program, args};
  spec.stdoutFd = writeEnd.fd;
  spec.newGroup = true;
  auto [pid, serr] = spawnProgram(spec);
  // The parent's copy must go, or the pipe would stay open for writing and the read end would not
  // see end of file.
  writeEnd.reset();
  if (serr != 0) {
    return {result,
            Error(sprintf("start %s: %s", program.c_str(), std::strerror(serr)), &kRunNotStarted)};
  }
  FdCloser pidfd(openPidfd(pid));
  ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);

  // Reads until the pipe is empty or closed. It depends on the O_NONBLOCK set above; a blocking
  // read would hold up the deadline check.
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
      if (n > 0) {
        // Bytes beyond the limit are read and dropped so the child does not stall on a full pipe.
        // With maxOutput 10 and 8 bytes stored, a read of 5 appends 2.
        const std::size_t room = maxOutput - std::min(maxOutput, result.out.size());
        result.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // At end of file the descriptor leaves the poll set; otherwise its hang-up state would wake
      // poll() on each round until the child ends.
      if (n == 0) readEnd.reset();
      return;
    }
  };

  const auto end = Clock::now() + deadline;
  int status = 0;
  for (;;) {
    if (tryReap(pid, status)) {
      if (readEnd.fd >= 0) drain();  // what it wrote before it ended is in the pipe
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The child leads its own group, so the negative pid also reaches processes it started that
    // stayed in that group. The test follows tryReap(), so a program that has already ended is not
    // reported as late.
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reapBlocking(pid);
      return {result, Error(sprintf("%s killed after %lld ms", program.c_str(),
                                    static_cast<long long>(deadline.count())),
                            &kRunDeadline)};
    }
    // The pidfd turns readable when the child ends, which wakes poll() at once. The pipe is put in
    // first, and the pfds[0] test below relies on that.
    pollfd pfds[2];
    nfds_t n = 0;
    if (readEnd.fd >= 0) pfds[n++] = {readEnd.fd, POLLIN, 0};
    if (pidfd.fd >= 0) pfds[n++] = {pidfd.fd, POLLIN, 0};
    // Without a pidfd, look at the child every 20 ms.
    const long long wait = pidfd.fd >= 0 ? left.count() : std::min<long long>(left.count(), 20);
    // A very long deadline is cut to what poll() accepts; the loop works out the remaining time
    // again on the next round.
    const int pr = ::poll(pfds, n, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    if (pr > 0 && readEnd.fd >= 0 && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain();
  }

  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode == 0) return {result, {}};
  }
  return {result, Error(sprintf("%s: %s", program.c_str(), describeStatus(status).c_str()))};
}

// One shared launcher, created on first use and still owned by this function.
HelperLauncher& systemHelperLauncher() {
  static SystemHelperLauncher launcher;
  return launcher;
}

std::unique_ptr<HelperLauncher> makePkexecLauncher(std::string pkexecPath) {
  return std::make_unique<SystemHelperLauncher>(std::move(pkexecPath));
}

// Drops the helpers that have ended and keeps those still running; it does not block on them. The
// mutex is held throughout and is not recursive, so nothing called from the predicate may lock it.
void reapLaunchedHelpers() {
  std::lock_guard lock(launchedMu);
  std::erase_if(launched, [](pid_t pid) {
    int status = 0;
    return tryReap(pid, status);
  });
}

namespace {

// The inodes of the sockets listening on the abstract name `name`.
std::vector<unsigned long> listenerInodes(std::string_view name) {
  std::vector<unsigned long> inodes;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // header
  const std::string want = "@" + std::string(name);
  while (std::getline(in, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    if (!(fields >> num >> ref >> proto >> flags >> type >> st >> inode >> path)) continue;
    if (path != want) continue;
    constexpr unsigned long kAcceptCon = 0x10000;  // __SO_ACCEPTCON: a listening socket
    if (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptCon)
      inodes.push_back(std::strtoul(inode.c_str(), nullptr, 10));
  }
  return inodes;
}

// Whether process `pid` has one of the sockets `inodes` among its descriptors.
bool holdsAnyOf(pid_t pid, const std::vector<unsigned long>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that is gone, or whose descriptors may not be read, counts as not holding the
  // socket.
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    // readlink() does not terminate its result, so one byte is kept for the zero added below.
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    // Socket descriptors link to text such as "socket:[48213]", where the number is the inode also
    // listed in /proc/net/unix.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Takes the snapshot now, so call it before starting the program that is to listen. The returned
// test is true once an inode outside the snapshot listens: with 100 before, {100} is false and
// {100, 205} is true, so an old listener is not mistaken for the new one.
std::function<bool()> newLocalListener(std::string name) {
  std::vector<unsigned long> before = listenerInodes(name);
  return [name = std::move(name), before = std::move(before)] {
    for (unsigned long inode : listenerInodes(name)) {
      if (std::find(before.begin(), before.end(), inode) == before.end()) return true;
    }
    return false;
  };
}

bool localNameListening(std::string_view name) { return !listenerInodes(name).empty(); }

// Connects to learn the owner, then goes through the conditions one by one; each that fails
// returns false with its reason and kills nothing. Root's processes and those of other users are
// left alone.
ResidualKill killSquatterServing(std::string_view name) {
  auto [sock, err] = connectLocal(name, std::chrono::milliseconds(1000));
  if (err) {
    if (err.is(kLocalSocketNotFound)) return {false, "no process serves the pipe"};
    return {false, "cannot reach the pipe: " + err.message()};
  }
  auto [peer, cerr] = sock.peerCredentials();
  sock.close();
  if (cerr) return {false, "peer credentials: " + cerr.message()};
  const std::uint32_t own = ::getuid();
  // The kernel reports pid 0 for a peer outside this process's pid namespace.
  if (peer.pid <= 0)
    return {false, sprintf("owner uid=%u has no visible pid: left alone", peer.uid)};
  if (peer.uid == 0) return {false, sprintf("pid=%d uid=0 is elevated: left alone", peer.pid)};
  if (peer.uid != own) {
    return {false,
            sprintf("pid=%d uid=%u belongs to another user: left alone", peer.pid, peer.uid)};
  }
  // The pid is the listener's at listen() time and may since belong to another process: pin the
  // process with a pidfd, then confirm it still holds the listening socket before the kill.
  FdCloser pidfd(openPidfd(peer.pid));
  if (pidfd.fd < 0) {
    return {false, sprintf("pid=%d: cannot pin the process (%s): left alone", peer.pid,
                           std::strerror(errno))};
  }
  // The order matters: the pidfd is opened first, so if the pid is reused after this check, the
  // signal cannot land on the new process.
  if (!holdsAnyOf(peer.pid, listenerInodes(name))) {
    return {false, sprintf("pid=%d no longer holds the pipe: left alone", peer.pid)};
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.fd, SIGKILL, nullptr, 0) != 0) {
    return {false, sprintf("kill pid=%d failed: %s", peer.pid, std::strerror(errno))};
  }
  // The kernel closes the socket as the process goes; give it a moment so a new helper can listen.
  const auto end = Clock::now() + std::chrono::seconds(2);
  // Waits at most two seconds. The result below is true even if something still listens by then,
  // since it reports the kill and not a free name.
  while (localNameListening(name) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The killed process may have been a helper started from here, which would otherwise remain a
  // zombie.
  reapLaunchedHelpers();
  return {true, sprintf("pid=%d uid=%u killed", peer.pid, peer.uid)};
}

// Follows symbolic links first, then checks the file and each directory up to the root: /usr/lib/x
// leads to /usr/lib, /usr and /. The directories count because whoever can write to one can
// replace what is in it. Use the returned path, since the one passed in may still contain links.
std::pair<std::string, Error> verifyRootOwnedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return {"", Error(sprintf("resolve %s: %s", path.c_str(), std::strerror(errno)))};
  }
  std::string cur = resolved;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) {
      return {"", Error(sprintf("stat %s: %s", cur.c_str(), std::strerror(errno)))};
    }
    if (first && !S_ISREG(st.st_mode)) {
      return {"", Error(sprintf("%s is not a regular file", cur.c_str()))};
    }
    if (st.st_uid != 0) {
      return {"", Error(sprintf("%s is owned by uid %u, not root", cur.c_str(),
                                static_cast<unsigned>(st.st_uid)))};
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return {"", Error(sprintf("%s is writable by others than root", cur.c_str()))};
    }
    if (cur == "/") return {resolved, {}};
    const auto slash = cur.find_last_of('/');
    // For "/usr" the slash is at 0 and the cut would be empty, so the root is named outright; the
    // loop ends there.
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

}  // namespace qm::platform
