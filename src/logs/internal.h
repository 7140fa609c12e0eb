// Pieces shared by the log module's own files. Not for other modules.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace qm::logs::internal {

// Every log file rotates into one older generation ("<path>.1") once it reaches this size.
inline constexpr std::int64_t kRotateBytes = 10485760;

// The core log: singboxLogMu and the open handle (-1 when closed). The handle is read and changed
// only under the lock.
struct CoreLog {
  std::mutex mu;
  int fd = -1;
};
extern constinit CoreLog g_coreLog;

// Bridge-log lines queued by queueWindowsBridgeLog, in order, not yet handed to the file. `mu` is
// a leaf; whoever writes the queue out holds bridgeFileMu() (taken before `mu`) from taking the
// lines until they are written, so holding bridgeFileMu() means no taken line is still unwritten.
struct BridgeQueuedLine {
  std::time_t sec;      // the stamp, taken when queued
  std::string message;  // formatted, not yet made one line
};
struct BridgeQueue {
  std::mutex mu;
  std::condition_variable wake;  // the writer task waits here for lines
  std::vector<BridgeQueuedLine> lines;
  std::size_t skip = 0;  // leading lines the crash path wrote already
  bool writerStarted = false;
  bool writerIdle = false;  // the writer waits for a first line (a queued line wakes it)
  bool direct = false;      // after stopBridgeLogQueue: queued lines are appended at once
};
BridgeQueue& bridgeQueue();
// The queue if anything has made it yet, else null; never allocates (safe in a signal handler).
BridgeQueue* bridgeQueueIfMade();
// The bridge log's file lock.
std::mutex& bridgeFileMu();
// Under bridgeFileMu(), in signal context: a handle on the file last written (the held one while
// its path still names it, else newly opened: then *opened is set and the caller closes it), or
// -1 when no bridge-log line was ever written.
int bridgeFileForSignalLocked(bool* opened);

// Installs the panic guard's fatal-signal hook (as runGuarded does), which also writes the
// queued bridge-log lines.
void installFatalSignalHook();

// One message, one line: the line breaks inside it (helper text, error texts, paths the page
// sent) are written as the escapes "\r" and "\n", so nothing inside a message can start a line
// of its own. Used by the bridge and the proxy log alike.
void appendOneLine(std::string& out, std::string_view message);

// strerror's text, safe to call from any thread.
std::string errorText(int err);
// Creates `dir` and its missing parents with mode 0700 ("mkdir <path>: <reason>" on failure).
Error mkdirAll(const std::string& dir);
// Opens `path` for appending (created 0600 when missing, never through a symbolic link).
// Returns the descriptor, or -1 with the error.
int openAppend(const std::string& path, Error* err = nullptr);
// Writes all of `data`; errors are ignored (log writes are never retried).
void writeAll(int fd, std::string_view data);
// When the file open as `fd` is still `path` and has reached kRotateBytes, moves it to
// "<path>.1" (replacing the older generation) and points `fd` at a new, empty file. Returns the
// size the old file had, or -1 when nothing was rotated. The caller serialises calls per path.
std::int64_t rotateIfLarge(int& fd, const std::string& path);

// The byte offset where the last `maxBytes` bytes of `text` start, moved forward to the start of
// a UTF-8 character.
std::size_t utf8TailStart(std::string_view text, std::size_t maxBytes);

// Appends the stack text as a panic line carries it: white space trimmed at both ends, every
// line feed followed by a tab turned into one blank, every other line feed into " | ", and cut
// after 1500 bytes (on a character boundary, then "…"). `Sink` needs `append(const char*, size_t)`.
// Allocates nothing of its own, so the fatal-signal path can use it with a fixed buffer.
inline constexpr std::size_t kPanicStackBytes = 1500;
template <typename Sink>
void appendFlatStack(Sink& out, std::string_view stack) {
  stack = trimSpace(stack);
  // Enough room to see whether a character crosses the cut.
  char flat[kPanicStackBytes + 4];
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n < sizeof flat) flat[n++] = c;
  };
  for (std::size_t i = 0; i < stack.size() && n < sizeof flat; ++i) {
    if (stack[i] != '\n') {
      put(stack[i]);
    } else if (i + 1 < stack.size() && stack[i + 1] == '\t') {
      put(' ');
      ++i;
    } else {
      put(' ');
      put('|');
      put(' ');
    }
  }
  if (n <= kPanicStackBytes) {
    out.append(flat, n);
    return;
  }
  out.append(flat, utf8CutBack(std::string_view(flat, n), kPanicStackBytes));
  out.append("\xE2\x80\xA6", 3);  // …
}

}  // namespace qm::logs::internal
