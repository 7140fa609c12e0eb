// The guard every background task runs its body in: an exception or a fatal signal ending the
// task leaves one "[LOGSESS] goroutine-panic" line in the core log, then the failure goes on.

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>

#include "logs/internal.h"
#include "logs/logs.h"
#include "platform/crash.h"

namespace qm::logs {
namespace {

constexpr auto kPanicLockWait = std::chrono::milliseconds(500);
constexpr int kPanicLockWaitMs = 500;
constexpr int kPanicLockPollMs = 10;

// What the fatal-signal path knows about the task running on this thread. Plain arrays only:
// the signal handler reads them.
struct TaskSlot {
  bool active = false;
  // A panic line for the failure now under way was written (by the exception path).
  bool recorded = false;
  std::size_t nameLen = 0;
  char name[192];  // sanitizeLogField(name, 40): at most 40 code points and "…"
  std::size_t pathLen = 0;
  char path[1024];  // the core log's path, for a line written while no handle is open
};
thread_local TaskSlot t_task;
thread_local std::exception_ptr t_recordedException;
thread_local volatile bool t_signalRecorded = false;

// The local zone's offset from UTC in seconds, refreshed whenever a guarded task starts, so the
// signal path can stamp its line without the time-zone machinery.
std::atomic<long> g_utcOffset{0};

long localUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

struct FixedBuf {
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  void append(const char* s, std::size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(data + len, s, n);
    len += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void putNum(long v, int width) {
    char tmp[24];
    int i = sizeof tmp;
    const bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
      --width;
    } while (u != 0 || width > 0);
    if (neg) tmp[--i] = '-';
    append(tmp + i, sizeof tmp - i);
  }
};

// RFC 3339 local time of `sec` with whole seconds, computed by arithmetic only.
void appendSignalSafeStamp(FixedBuf& b, std::time_t sec) {
  const long offset = g_utcOffset.load(std::memory_order_relaxed);
  long long t = static_cast<long long>(sec) + offset;
  long long days = t / 86400;
  long long secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  b.putNum(static_cast<long>(year), 4);
  b.append("-");
  b.putNum(static_cast<long>(month), 2);
  b.append("-");
  b.putNum(static_cast<long>(day), 2);
  b.append("T");
  b.putNum(static_cast<long>(secs / 3600), 2);
  b.append(":");
  b.putNum(static_cast<long>(secs / 60 % 60), 2);
  b.append(":");
  b.putNum(static_cast<long>(secs % 60), 2);
  if (offset == 0) {
    b.append("Z");
    return;
  }
  const long a = offset < 0 ? -offset : offset;
  b.append(offset < 0 ? "-" : "+");
  b.putNum(a / 3600, 2);
  b.append(":");
  b.putNum(a / 60 % 60, 2);
}

void appendSignalSafeStamp(FixedBuf& b) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  appendSignalSafeStamp(b, ts.tv_sec);
}

std::int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

char g_signalLine[4096];

// Creates the missing folders above the file `path` (0700), in place: each separator is briefly
// replaced by the end of the string.
void makeParentFolders(char* path, std::size_t len) {
  for (std::size_t i = 1; i < len; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    ::mkdir(path, 0700);
    path[i] = '/';
  }
}

// Takes `mu` within the panic wait; false when it stays held.
bool tryLockWithin(std::mutex& mu) {
  const std::int64_t deadline = monotonicMs() + kPanicLockWaitMs;
  while (!mu.try_lock()) {
    if (monotonicMs() >= deadline) return false;
    platform::crash::signalSafeSleepMs(kPanicLockPollMs);
  }
  return true;
}

char g_bridgeDrainBuf[4096];
std::atomic<bool> g_bridgeDrained{false};

// Signal context: the bridge-log lines still queued go to the file, stamped as queued, so a
// crash loses none of them. Once per process. A batch the writer task has taken is written by
// then (it holds the file lock until it is), unless the writer itself is the thread that failed.
void drainBridgeQueue() {
  if (g_bridgeDrained.exchange(true)) return;
  // Nothing was ever queued: no queue to drain (and none may be made here, as that allocates).
  internal::BridgeQueue* queue = internal::bridgeQueueIfMade();
  if (queue == nullptr) return;
  std::mutex& fileMu = internal::bridgeFileMu();
  if (!tryLockWithin(fileMu)) return;
  internal::BridgeQueue& q = *queue;
  if (!tryLockWithin(q.mu)) {
    fileMu.unlock();
    return;
  }
  bool opened = false;
  const int fd = internal::bridgeFileForSignalLocked(&opened);
  if (fd >= 0) {
    FixedBuf out{g_bridgeDrainBuf, sizeof g_bridgeDrainBuf};
    auto flushIfFull = [&](std::size_t room) {
      if (out.cap - out.len < room) {
        internal::writeAll(fd, {out.data, out.len});
        out.len = 0;
      }
    };
    for (std::size_t i = q.skip; i < q.lines.size(); ++i) {
      flushIfFull(48);
      appendSignalSafeStamp(out, q.lines[i].sec);
      out.append(" ");
      for (char c : q.lines[i].message) {
        flushIfFull(2);
        if (c == '\n') {
          out.append("\\n");
        } else if (c == '\r') {
          out.append("\\r");
        } else {
          out.append(&c, 1);
        }
      }
      flushIfFull(1);
      out.append("\n");
    }
    internal::writeAll(fd, {out.data, out.len});
    // Should the process go on after all, these lines are not written twice.
    q.skip = q.lines.size();
    if (opened) ::close(fd);
  }
  q.mu.unlock();
  fileMu.unlock();
}

// Signal context: no allocation, bounded waits.
void onFatalSignal(int sig, std::string_view fault, std::string_view stack) {
  drainBridgeQueue();
  TaskSlot& task = t_task;
  if (!task.active) return;
  // std::terminate after an exception the guard already recorded: one line per failure.
  if (sig == SIGABRT && task.recorded) return;
  // A fault handler further down the chain (a sanitizer's, say) may end the process with a second
  // signal: still one failure, one line.
  if (t_signalRecorded) return;
  t_signalRecorded = true;

  FixedBuf line{g_signalLine, sizeof g_signalLine};
  appendSignalSafeStamp(line);
  line.append(" [LOGSESS] goroutine-panic name=");
  line.append(task.name, task.nameLen);
  line.append(" err=");
  // The fault text is short ASCII with single blanks between words.
  for (char c : fault.substr(0, 300)) line.append(c == ' ' ? "_" : &c, 1);
  line.append(" stack=");
  internal::appendFlatStack(line, stack);
  if (line.len == line.cap) --line.len;
  line.append("\n");

  const std::int64_t deadline = monotonicMs() + kPanicLockWaitMs;
  while (!internal::g_coreLog.mu.try_lock()) {
    if (monotonicMs() >= deadline) return;  // a stuck writer: drop the line
    platform::crash::signalSafeSleepMs(kPanicLockPollMs);
  }
  if (internal::g_coreLog.fd >= 0) {
    internal::writeAll(internal::g_coreLog.fd, {line.data, line.len});
  } else if (task.pathLen > 0) {
    makeParentFolders(task.path, task.pathLen);
    const int fd = ::open(task.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      internal::writeAll(fd, {line.data, line.len});
      ::close(fd);
    }
  }
  internal::g_coreLog.mu.unlock();
}

// Marks this thread as running the task `name` for the fatal-signal path; restores the outer
// task (for nested guards) on the way out.
class TaskScope {
 public:
  explicit TaskScope(std::string_view name) : saved_(t_task) {
    TaskSlot& t = t_task;
    const std::string clean = sanitizeLogField(name, 40);
    t.nameLen = std::min(clean.size(), sizeof t.name);
    std::memcpy(t.name, clean.data(), t.nameLen);
    const std::string path = singboxLogPath();
    t.pathLen = path.size() < sizeof t.path ? path.size() : 0;
    if (t.pathLen > 0) std::memcpy(t.path, path.c_str(), path.size() + 1);
    t.recorded = false;
    t_recordedException = nullptr;
    t.active = true;
  }
  ~TaskScope() {
    // Leaving by an exception: keep the "recorded" mark so an enclosing guard, or the abort that
    // follows an unhandled exception, adds no second line for the same failure.
    const bool recorded = t_task.recorded;
    t_task = saved_;
    if (std::uncaught_exceptions() > 0) t_task.recorded = t_task.recorded || recorded;
  }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  TaskSlot saved_;
};

std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  std::string out = "unknown exception";
  if (const std::type_info* type = abi::__cxa_current_exception_type(); type != nullptr) {
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    out += " of type ";
    out += status == 0 && name != nullptr ? name : type->name();
    std::free(name);
  }
  return out;
}

}  // namespace

namespace internal {

void installFatalSignalHook() {
  platform::crash::installFatalSignalHook(onFatalSignal);
  g_utcOffset.store(localUtcOffset(), std::memory_order_relaxed);
}

}  // namespace internal

void runGuarded(std::string_view name, const std::function<void()>& fn) {
  platform::crash::installFatalSignalHook(onFatalSignal);
  platform::crash::ensureAltSignalStack();
  g_utcOffset.store(localUtcOffset(), std::memory_order_relaxed);
  TaskScope scope(name);
  try {
    fn();
  } catch (...) {
    // An enclosing guard sees the same exception again: it was recorded once already.
    if (!t_task.recorded || t_recordedException != std::current_exception()) {
      const std::string fault = describeCurrentException();
      const std::string stack = platform::crash::captureStack(0);
      writeSingboxLogMetaWithin(formatPanicLine(name, fault, stack), kPanicLockWait);
      t_recordedException = std::current_exception();
    }
    t_task.recorded = true;
    throw;
  }
}

}  // namespace qm::logs
