/*
 * Turns a fatal signal into one text report and then lets the signal take its earlier course.
 * installFatalSignalHook prepares in advance what signal context does not allow (the unwinder, the
 * pipe, the saved actions); onFatalSignal then fills the static buffers, calls the hook and raises
 * the signal again. The g_reporter slot guards those buffers and the pipe, so faultText and
 * stackInSignal may run only while the thread holds it. captureStack is the ordinary, allocating
 * counterpart.
 */
#include "platform/crash.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qm::platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kMaxFrames = 64;

std::once_flag g_installOnce;
std::atomic<FatalSignalHook> g_hook{nullptr};
// Same index as kSignals: entry i holds the action that kSignals[i] had before the handler was
// installed.
struct sigaction g_previous[kSignalCount];
// The thread currently reporting a fault (0 when none); other faulting threads wait for it.
std::atomic<long> g_reporter{0};
// backtrace_symbols_fd writes into this pipe; the handler reads the text back into g_stackText.
int g_pipe[2] = {-1, -1};
void* g_frames[kMaxFrames];
char g_stackText[16384];
char g_faultText[128];

long currentTid() { return static_cast<long>(::syscall(SYS_gettid)); }

int signalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return -1;
}

const char* describe(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "signal SIGSEGV: segmentation violation";
    case SIGBUS:
      return "signal SIGBUS: bus error";
    case SIGFPE:
      return "signal SIGFPE: floating-point exception";
    case SIGILL:
      return "signal SIGILL: illegal instruction";
    case SIGABRT:
      return "signal SIGABRT: abort";
  }
  return "signal";
}

// Appends text to a fixed buffer; never allocates.
struct FixedBuf {
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  // Keeps len <= cap by cutting off whatever does not fit.
  void put(std::string_view s) {
    const std::size_t n = s.size() < cap - len ? s.size() : cap - len;
    std::memcpy(data + len, s.data(), n);
    len += n;
  }
  // Digits are filled in from the end of tmp, so no reversal is needed: 0x1f stores f, then 1,
  // then the prefix. The do-while makes 0 come out as 0x0.
  void putHex(std::uintptr_t v) {
    char tmp[2 + 2 * sizeof v];
    int i = sizeof tmp;
    do {
      tmp[--i] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    tmp[--i] = 'x';
    tmp[--i] = '0';
    put(std::string_view(tmp + i, sizeof tmp - i));
  }
};

std::string_view faultText(int sig, const siginfo_t* info) {
  FixedBuf b{g_faultText, sizeof g_faultText};
  b.put(describe(sig));
  // si_addr holds a fault address only when the kernel raised the signal, which a positive si_code
  // shows; one sent by kill or raise has a code of zero or less.
  if (info != nullptr && (sig == SIGSEGV || sig == SIGBUS) && info->si_code > 0) {
    b.put(" addr=");
    b.putHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  return {b.data, b.len};
}

// Frames of the faulting thread into g_stackText. Skips this function and the handler.
__attribute__((noinline)) std::string_view stackInSignal() {
  const int n = ::backtrace(g_frames, kMaxFrames);
  constexpr int kSkip = 2;
  if (n <= kSkip) return {};
  FixedBuf b{g_stackText, sizeof g_stackText};
  if (g_pipe[1] >= 0) {
    ::backtrace_symbols_fd(g_frames + kSkip, n - kSkip, g_pipe[1]);
    while (true) {
      char* dst = g_stackText + b.len;
      // Once the buffer is full, the rest is read into scratch and dropped, so the pipe is empty
      // for a later report and the innermost frames are the ones kept.
      const std::size_t room = b.cap - b.len;
      char scratch[512];
      const ssize_t r =
          room > 0 ? ::read(g_pipe[0], dst, room) : ::read(g_pipe[0], scratch, sizeof scratch);
      if (r > 0) {
        if (room > 0) b.len += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;  // drained (EAGAIN) or failed
    }
    if (b.len > 0) return {b.data, b.len};
  }
  // No pipe: raw addresses only.
  for (int i = kSkip; i < n; ++i) {
    b.putHex(reinterpret_cast<std::uintptr_t>(g_frames[i]));
    b.put("\n");
  }
  return {b.data, b.len};
}

void onFatalSignal(int sig, siginfo_t* info, void* /*ucontext*/) {
  const int savedErrno = errno;
  const long self = currentTid();
  // One report at a time. A fault inside the hook itself (same thread) skips the report.
  bool reporting = false;
  if (g_reporter.load() != self) {
    // A waiting thread tries 100 times, 10 ms apart, about one second in all, then goes on without
    // a report, so a stuck hook cannot hold it forever.
    for (int i = 0; i < 100; ++i) {
      long expected = 0;
      if (g_reporter.compare_exchange_strong(expected, self)) {
        reporting = true;
        break;
      }
      signalSafeSleepMs(10);
    }
  }
  if (reporting) {
    if (FatalSignalHook hook = g_hook.load(); hook != nullptr) {
      const std::string_view fault = faultText(sig, info);
      const std::string_view stack = stackInSignal();
      hook(sig, fault, stack);
    }
    g_reporter.store(0);
  }
  // Let the fault continue as if no handler had been here.
  const int idx = signalIndex(sig);
  if (idx >= 0) {
    ::sigaction(sig, &g_previous[idx], nullptr);
  } else {
    (void)::signal(sig, SIG_DFL);
  }
  errno = savedErrno;
  (void)::raise(sig);  // delivered once this handler returns (the signal is blocked until then)
}

struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (mem == nullptr) return;
    // Disabled before the memory is freed, or a later signal on this thread could run on freed
    // memory.
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    std::free(mem);
  }
};
thread_local AltStack t_altStack;

// Replaces just the mangled name: m(_Z1fv+0x1a) [0x10] becomes m(f()+0x1a) [0x10]. A frame without
// a symbol, such as m(+0x1a) [0x10], or a name that does not demangle is returned as it came.
std::string demangleFrame(const char* symbol) {
  // "module(mangled+0x1a) [0x...]"
  std::string s(symbol);
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) {
    s = s.substr(0, open + 1) + name + s.substr(plus);
  }
  std::free(name);
  return s;
}

}  // namespace

std::string captureStack(int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  // With n = 10 and skip = 2, first is 3 and seven frames are listed.
  const int first = 1 + (skip > 0 ? skip : 0);  // this function
  if (n <= first) return {};
  char** symbols = ::backtrace_symbols(frames + first, n - first);
  std::string out;
  for (int i = 0; i < n - first; ++i) {
    if (i > 0) out += '\n';
    if (symbols != nullptr) {
      out += demangleFrame(symbols[i]);
    } else {
      char buf[32];
      (void)std::snprintf(buf, sizeof buf, "%p", frames[first + i]);
      out += buf;
    }
  }
  std::free(symbols);
  return out;
}

void installFatalSignalHook(FatalSignalHook hook) {
  g_hook.store(hook);
  std::call_once(g_installOnce, [] {
    // backtrace() loads its unwinder on first use; do that now, outside signal context.
    void* warm[4];
    ::backtrace(warm, 4);
    // Non-blocking on both ends: reading an emptied pipe returns EAGAIN instead of waiting, and
    // writing to a full one fails instead of hanging the handler.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_pipe[0] = g_pipe[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Nothing extra is masked, so a different fatal signal inside the hook enters the handler
    // again, where g_reporter already equals the thread id.
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
      ::sigaction(kSignals[i], &sa, &g_previous[i]);
    }
  });
}

void ensureAltSignalStack() {
  if (t_altStack.mem != nullptr) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    return;  // the thread already has one
  }
  constexpr std::size_t kSize = std::size_t{64} * 1024;
  void* mem = std::malloc(kSize);
  if (mem == nullptr) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  // Set only after the kernel accepted the stack, so the destructor disables and frees just what
  // was installed here.
  t_altStack.mem = mem;
}

void signalSafeSleepMs(int ms) {
  // 1500 ms becomes 1 s and 500,000,000 ns, as tv_nsec must stay below one second. An interrupted
  // sleep goes on with the time that remained.
  timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace qm::platform::crash
