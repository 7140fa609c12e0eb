// Crash reporting support: stack traces and one process-wide hook for fatal signals.
//
// The fatal-signal hook runs in signal context: it gets text that lives in static buffers, must
// not allocate, and should bound every wait. After it returns, the previous action of the signal
// (the default one unless someone else installed a handler first) is restored and the signal is
// raised again, so the process still ends the way it would have without the hook.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform::crash {

// The calling thread's stack, one frame per line (innermost first), symbol names demangled where
// possible. Skips `skip` frames above the caller. Not for signal context.
std::string captureStack(int skip = 0);

// Called in signal context for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. `fault` is a short
// description ("signal SIGSEGV: segmentation violation"); `stack` the frames at the fault, one per
// line. Both are valid only during the call.
using FatalSignalHook = void (*)(int sig, std::string_view fault, std::string_view stack);

// Installs the process-wide handler with `hook` (once; later calls only replace the hook).
void installFatalSignalHook(FatalSignalHook hook);

// Gives the calling thread an alternate signal stack (when it has none yet), so a fault caused by
// running out of stack can still be recorded. Released when the thread ends.
void ensureAltSignalStack();

// Sleeps in signal context (async-signal-safe).
void signalSafeSleepMs(int ms);

}  // namespace qm::platform::crash
