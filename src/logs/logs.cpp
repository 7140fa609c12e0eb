#include "logs/logs.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "logs/internal.h"

namespace qm::logs {

using internal::g_coreLog;

namespace internal {

constinit CoreLog g_coreLog;

std::string errorText(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

namespace {
Error pathError(const char* op, const std::string& path, int err) {
  return Error(qm::sprintf("%s %s: %s", op, path.c_str(), errorText(err).c_str()));
}
}  // namespace

Error mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return pathError("mkdir", part, ENOTDIR);
    }
    return pathError("mkdir", part, err);
  }
  return {};
}

int openAppend(const std::string& path, Error* err) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && err != nullptr) *err = pathError("open", path, errno);
  return fd;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::int64_t rotateIfLarge(int& fd, const std::string& path) {
  struct stat open {};
  if (fd < 0 || ::fstat(fd, &open) != 0 || open.st_size < kRotateBytes) return -1;
  // Another process may have rotated this file already: then `fd` is the older generation and
  // the path names a new file, which must not be moved over it.
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 &&
      (named.st_ino != open.st_ino || named.st_dev != open.st_dev)) {
    const int next = openAppend(path);
    if (next >= 0) {
      ::close(fd);
      fd = next;
    }
    return -1;
  }
  if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return -1;
  const int next = openAppend(path);
  ::close(fd);
  fd = next;
  return static_cast<std::int64_t>(open.st_size);
}

std::size_t utf8TailStart(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return 0;
  return utf8CutForward(text, text.size() - maxBytes);
}

void appendOneLine(std::string& out, std::string_view message) {
  out.reserve(out.size() + message.size());
  for (char c : message) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
}

}  // namespace internal

namespace {

using internal::appendOneLine;
using internal::errorText;
using internal::mkdirAll;
using internal::openAppend;
using internal::writeAll;

constexpr std::int64_t kOlderGenerationReadBytes = 1048576;
constexpr std::int64_t kBridgeReadBytes = 262144;
constexpr std::size_t kBridgeReadLines = 200;
constexpr std::size_t kAppLogTailBytes = 65536;
constexpr std::size_t kBatchBufferKeepBytes = 262144;

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string homeDir() {
  if (std::string home = envValue("HOME"); !home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string userDataDir() {
  if (std::string xdg = envValue("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  return joinPath(joinPath(homeDir(), ".local"), "share");
}

std::string stampedLine(std::string_view text) {
  std::string line = rfc3339Local();
  line.reserve(line.size() + text.size() + 2);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

// Under singboxLogMu: the line through the open handle, or through a handle opened for it.
void writeAnyStateLocked(std::string_view text) {
  if (g_coreLog.fd >= 0) {
    writeAll(g_coreLog.fd, stampedLine(text));
    return;
  }
  if (mkdirAll(getLogDir())) return;
  const int fd = openAppend(singboxLogPath());
  if (fd < 0) return;
  writeAll(fd, stampedLine(text));
  ::close(fd);
}

// Under singboxLogMu.
Error openSingboxLogFileLocked() {
  if (g_coreLog.fd >= 0) {
    writeSingboxLogMetaLocked("[LOGSESS] 日誌檔沿用既有 handle reason=OpenVpn");
    return {};
  }
  if (Error err = mkdirAll(getLogDir())) return Error::wrap("建立日誌目錄失敗: ", err);
  Error err;
  const int fd = openAppend(singboxLogPath(), &err);
  if (fd < 0) return Error::wrap("開啟日誌檔案失敗: ", err);
  g_coreLog.fd = fd;
  struct stat st {};
  const long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  writeSingboxLogMetaLocked(
      qm::sprintf("[LOGSESS] 日誌檔開啟 preexistingBytes=%lld reason=OpenVpn", size));
  return {};
}

// Opens `path` for reading (no link followed); ENOENT gives fd -1 with no error.
std::pair<int, Error> openForRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno == ENOENT) return {fd, Error()};
  return {-1, Error(qm::sprintf("open %s: %s", path.c_str(), errorText(errno).c_str()))};
}

// Reads from `at` to the end and closes `fd`.
std::pair<std::string, Error> readToEndAndClose(int fd, const std::string& path, off_t at,
                                                std::size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  char buf[65536];
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return {"", Error(qm::sprintf("read %s: %s", path.c_str(), errorText(err).c_str()))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  return std::pair<std::string, Error>(std::move(out), Error());
}

// Reads the whole file; a missing file is empty.
std::pair<std::string, Error> readWhole(const std::string& path) {
  const auto [fd, err] = openForRead(path);
  if (fd < 0) return {"", err};
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  return readToEndAndClose(fd, path, 0, sized ? static_cast<std::size_t>(st.st_size) : 0);
}

// The bridge log has no lock of its own in spirit (each line is one append), but rotation must
// not race with itself inside this process.
// The bridge log stays open between lines (the helper control writes several lines per
// request). Before each line the path must still name the file we hold: when the folder moved,
// the file was deleted, or another process rotated it, the path is opened anew.
struct BridgeFile {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
std::mutex g_bridgeMu;
BridgeFile g_bridge;  // guarded by g_bridgeMu

void closeBridgeFileLocked() {
  if (g_bridge.fd >= 0) ::close(g_bridge.fd);
  g_bridge.fd = -1;
}

bool bridgeFileCurrentLocked(const std::string& path) {
  if (g_bridge.fd < 0 || g_bridge.path != path) return false;
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_ino == g_bridge.ino &&
         named.st_dev == g_bridge.dev;
}

void rememberBridgeFileLocked(const std::string& path) {
  struct stat st {};
  if (g_bridge.fd >= 0 && ::fstat(g_bridge.fd, &st) == 0) {
    g_bridge.path = path;
    g_bridge.dev = st.st_dev;
    g_bridge.ino = st.st_ino;
  } else {
    closeBridgeFileLocked();
  }
}

std::string oneLine(std::string_view message) {
  std::string out;
  appendOneLine(out, message);
  return out;
}

// Under g_bridgeMu: `text` (whole lines) to the file, opened anew when the path no longer names
// the held file, rotated when large.
void writeBridgeTextLocked(std::string_view text) {
  const std::string path = bridgeLogPath();
  if (!bridgeFileCurrentLocked(path)) {
    closeBridgeFileLocked();
    if (mkdirAll(getLogDir())) return;
    g_bridge.fd = openAppend(path);
    if (g_bridge.fd < 0) return;
    rememberBridgeFileLocked(path);
    if (g_bridge.fd < 0) return;
  }
  const int before = g_bridge.fd;
  internal::rotateIfLarge(g_bridge.fd, path);
  if (g_bridge.fd < 0) return;
  if (g_bridge.fd != before) rememberBridgeFileLocked(path);
  if (g_bridge.fd < 0) return;
  writeAll(g_bridge.fd, text);
}

// Under g_bridgeMu: takes every queued line and returns them stamped, in order. The caller
// writes them before it lets go of g_bridgeMu.
std::string takeQueuedLocked() {
  std::vector<internal::BridgeQueuedLine> lines;
  {
    auto& q = internal::bridgeQueue();
    std::lock_guard lk(q.mu);
    if (q.lines.empty()) return {};
    lines.swap(q.lines);
    if (q.skip > 0) lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(q.skip));
    q.skip = 0;
  }
  // Lines of the same second share one stamp; each message is made one line as it is appended.
  std::string text, stamp;
  std::time_t stampSec = 0;
  for (const auto& l : lines) {
    if (stamp.empty() || l.sec != stampSec) {
      stamp = rfc3339Local(std::chrono::system_clock::from_time_t(l.sec));
      stampSec = l.sec;
    }
    text += stamp;
    text += ' ';
    appendOneLine(text, l.message);
    text += '\n';
  }
  return text;
}

void writeQueuedLocked() {
  const std::string text = takeQueuedLocked();
  if (!text.empty()) writeBridgeTextLocked(text);
}

void appendBridgeLine(std::string_view message) {
  const std::string line = oneLine(message);
  std::lock_guard lk(g_bridgeMu);
  // Lines queued earlier go first, in the same write.
  std::string text = takeQueuedLocked();
  text += stampedLine(line);
  writeBridgeTextLocked(text);
}

// How long the writer task lets lines gather after the first one woke it: the lines of one
// request (and of many, under traffic) cost one wake-up and one write.
constexpr auto kBridgeWriterGather = std::chrono::milliseconds(2);

// The writer task: wakes when a first line is queued, lets more gather briefly, and writes each
// batch with one write call. It is never joined: stopBridgeLogQueue (at exit, or before _exit)
// writes what is left and ends it.
void bridgeWriterTask() {
  auto& q = internal::bridgeQueue();
  for (;;) {
    {
      std::unique_lock lk(q.mu);
      q.writerIdle = true;
      q.wake.wait(lk, [&] { return !q.lines.empty() || q.direct; });
      q.writerIdle = false;
      if (q.direct) return;
      // Queued lines do not wake the writer while it gathers; a stop does.
      q.wake.wait_for(lk, kBridgeWriterGather, [&] { return q.direct; });
    }
    std::lock_guard fk(g_bridgeMu);
    writeQueuedLocked();
  }
}

}  // namespace

namespace internal {

namespace {
std::atomic<BridgeQueue*> g_bridgeQueueMade{nullptr};
}  // namespace

BridgeQueue& bridgeQueue() {
  // Never destroyed: lines may still be queued while the process's statics go away.
  static BridgeQueue* q = [] {
    auto* made = new BridgeQueue;
    g_bridgeQueueMade.store(made, std::memory_order_release);
    return made;
  }();
  return *q;
}

BridgeQueue* bridgeQueueIfMade() { return g_bridgeQueueMade.load(std::memory_order_acquire); }

std::mutex& bridgeFileMu() { return g_bridgeMu; }

int bridgeFileForSignalLocked(bool* opened) {
  *opened = false;
  if (g_bridge.path.empty()) return -1;
  struct stat named {};
  if (g_bridge.fd >= 0 && ::lstat(g_bridge.path.c_str(), &named) == 0 &&
      named.st_ino == g_bridge.ino && named.st_dev == g_bridge.dev) {
    return g_bridge.fd;
  }
  const int fd =
      ::open(g_bridge.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  *opened = fd >= 0;
  return fd;
}

}  // namespace internal

// ---- Locations ----

std::string getLogDir() {
  std::string base = envValue("LOCALAPPDATA");
  if (base.empty()) base = userDataDir();
  return joinPath(joinPath(base, "qiramorvik-vpn"), "logs");
}

std::string singboxLogPath() { return joinPath(getLogDir(), "singbox.log"); }
std::string bridgeLogPath() { return joinPath(getLogDir(), "windows-bridge.log"); }

std::string proxyLogPath() {
  if (std::string p = envValue("GANTRY_PROXY_LOG"); !p.empty()) return p;
  return joinPath(getLogDir(), "gantry-vpn-proxy.log");
}

// ---- Core log markers ----

void writeSingboxLogMeta(std::string_view text) {
  std::lock_guard lk(g_coreLog.mu);
  writeSingboxLogMetaLocked(text);
}

void writeSingboxLogMetaLocked(std::string_view text) {
  if (g_coreLog.fd < 0) return;
  writeAll(g_coreLog.fd, stampedLine(text));
}

void writeSingboxLogMetaAnyState(std::string_view text) {
  std::lock_guard lk(g_coreLog.mu);
  writeAnyStateLocked(text);
}

void writeSingboxLogMetaWithin(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!g_coreLog.mu.try_lock()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), deadline - now));
  }
  std::lock_guard lk(g_coreLog.mu, std::adopt_lock);
  writeAnyStateLocked(text);
}

bool writeSingboxLogBatch(std::string_view first, const std::vector<std::string>& lines) {
  std::lock_guard lk(g_coreLog.mu);
  if (g_coreLog.fd < 0) return false;
  std::string stamp = rfc3339Local();
  stamp += ' ';
  // The whole batch goes to the file in one write: every line stays whole and in order, and
  // markers of other writers (all under this lock) fall between batches, never inside a line.
  // The buffer is kept per thread so that a steady stream of batches allocates nothing.
  thread_local std::string block;
  block.clear();
  std::size_t bytes = first.empty() ? 0 : stamp.size() + first.size() + 1;
  for (const auto& l : lines) bytes += stamp.size() + l.size() + 1;
  block.reserve(bytes);
  auto put = [&](std::string_view text) { block.append(stamp).append(text).push_back('\n'); };
  if (!first.empty()) put(first);
  for (const auto& l : lines) put(l);
  writeAll(g_coreLog.fd, block);
  // A rare very large batch does not keep its buffer for the rest of the thread's life.
  if (block.capacity() > kBatchBufferKeepBytes) std::string().swap(block);
  return true;
}

std::unique_lock<std::mutex> lockSingboxLog() { return std::unique_lock(g_coreLog.mu); }

bool singboxLogIsOpen() {
  std::lock_guard lk(g_coreLog.mu);
  return g_coreLog.fd >= 0;
}

// ---- Bridge log ----

void appendWindowsBridgeLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string message = qm::vsprintf(format, ap);
  va_end(ap);
  appendBridgeLine(message);
}

void queueWindowsBridgeLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string message = qm::vsprintf(format, ap);
  va_end(ap);
  queueWindowsBridgeLogMessage(std::move(message));
}

void queueWindowsBridgeLogMessage(std::string message) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  auto& q = internal::bridgeQueue();
  {
    std::unique_lock lk(q.mu);
    if (!q.direct) {
      if (!q.writerStarted) {
        q.writerStarted = true;
        // The crash path writes what is still queued: make sure its hook is in place.
        internal::installFatalSignalHook();
        std::atexit(stopBridgeLogQueue);
        std::thread(bridgeWriterTask).detach();
      }
      q.lines.push_back({ts.tv_sec, std::move(message)});
      const bool wake = q.writerIdle && q.lines.size() == 1;
      lk.unlock();
      if (wake) q.wake.notify_one();
      return;
    }
  }
  appendBridgeLine(message);
}

void flushBridgeLog() {
  std::lock_guard lk(g_bridgeMu);
  writeQueuedLocked();
}

void stopBridgeLogQueue() {
  std::lock_guard lk(g_bridgeMu);
  auto& q = internal::bridgeQueue();
  {
    std::lock_guard qk(q.mu);
    q.direct = true;
  }
  q.wake.notify_all();
  writeQueuedLocked();
}

void emitVpn447(std::string_view line) {
  appendBridgeLine(line);
  writeSingboxLogMeta(line);
}

// ---- Core log lifecycle ----

Error openSingboxLogFile() {
  std::lock_guard lk(g_coreLog.mu);
  return openSingboxLogFileLocked();
}

void closeSingboxLogFile() {
  std::lock_guard lk(g_coreLog.mu);
  if (g_coreLog.fd >= 0) {
    ::close(g_coreLog.fd);
    g_coreLog.fd = -1;
  }
}

void rotateSingboxLogFileIfNeeded() {
  std::lock_guard lk(g_coreLog.mu);
  const std::int64_t prev = internal::rotateIfLarge(g_coreLog.fd, singboxLogPath());
  // A failed reopen leaves the handle closed until the next open.
  if (prev >= 0 && g_coreLog.fd >= 0) {
    writeSingboxLogMetaLocked(qm::sprintf("[LOGROT] 日誌輪替 prevBytes=%lld keep=singbox.log.1",
                                          static_cast<long long>(prev)));
  }
}

// ---- Bound to the UI ----

std::pair<std::string, Error> ReadLogFile() {
  const std::string path = singboxLogPath();
  auto [current, err] = readWhole(path);
  if (err) return {"", err};
  auto [older, olderErr] = readFileTail(path + ".1", kOlderGenerationReadBytes);
  if (olderErr || older.empty()) return {utf8Sanitize(current), {}};
  std::string out;
  out.reserve(older.size() + current.size() + 128);
  out += older;
  out += "\n[LOGROT] boundary 以上為輪替前一代 singbox.log.1 的尾段\n";
  out += current;
  return {utf8Sanitize(out), {}};
}

std::pair<std::string, Error> ReadBridgeLogFile() {
  flushBridgeLog();
  auto [tail, err] = readFileTail(bridgeLogPath(), kBridgeReadBytes);
  if (err || tail.empty()) return {"", err};
  return {tailLines(utf8Sanitize(tail), kBridgeReadLines), {}};
}

Error FlushAppLogTail(std::string_view text) {
  if (trimSpace(text).empty()) return {};
  const std::string_view tail = text.substr(internal::utf8TailStart(text, kAppLogTailBytes));
  std::string normalized;
  normalized.reserve(tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == '\r' && i + 1 < tail.size() && tail[i + 1] == '\n') continue;
    normalized += tail[i];
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t lf = normalized.find('\n', start);
    if (lf == std::string::npos) {
      pieces.push_back(std::string_view(normalized).substr(start));
      break;
    }
    pieces.push_back(std::string_view(normalized).substr(start, lf - start));
    start = lf + 1;
  }

  // Open and write under one hold, so a close in between cannot drop the lines.
  std::lock_guard lk(g_coreLog.mu);
  if (Error err = openSingboxLogFileLocked()) {
    return Error::wrap("開啟日誌檔失敗，appLog 尾段未落盤: ", err);
  }
  const std::string stamp = rfc3339Local();
  std::string block;
  block.reserve(normalized.size() + pieces.size() * (stamp.size() + 11) + 128);
  auto add = [&](std::string_view a, std::string_view b) {
    block.append(stamp).append(" ").append(a).append(b).append("\n");
  };
  add(qm::sprintf("[APPLOG] 尾段落盤開始 lines=%zu bytes=%zu", pieces.size(), tail.size()), "");
  for (std::string_view piece : pieces) {
    if (!trimSpace(piece).empty()) add("[APPLOG] ", piece);
  }
  add("[APPLOG] 尾段落盤完成", "");
  writeAll(g_coreLog.fd, block);
  return {};
}

void LogExplicitStop(std::string_view intent, std::int64_t epoch) {
  writeSingboxLogMetaAnyState(qm::sprintf("[LOGSESS] explicit-stop intent=%s epoch=%lld",
                                          sanitizeLogField(intent, 40).c_str(),
                                          static_cast<long long>(epoch)));
}

// ---- Helpers ----

std::string sanitizeLogField(std::string_view text, std::size_t maxCodePoints) {
  std::string joined;
  joined.reserve(text.size());
  bool pendingSep = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t len = spaceAt(text, i)) {
      pendingSep = !joined.empty();
      i += len;
      continue;
    }
    if (pendingSep) joined += '_';
    pendingSep = false;
    joined += text[i];
    ++i;
  }
  if (joined.empty()) return "none";
  joined = utf8Sanitize(joined);
  if (utf8Length(joined) <= maxCodePoints) return joined;
  std::string out(utf8Prefix(joined, maxCodePoints));
  out += "\xE2\x80\xA6";
  return out;
}

std::string formatPanicLine(std::string_view name, std::string_view fault, std::string_view stack) {
  std::string line = "[LOGSESS] goroutine-panic name=";
  line += sanitizeLogField(name, 40);
  line += " err=";
  line += sanitizeLogField(fault, 300);
  line += " stack=";
  internal::appendFlatStack(line, stack);
  return line;
}

std::pair<std::string, Error> readFileTail(const std::string& path, std::int64_t maxBytes) {
  const auto [fd, openErr] = openForRead(path);
  if (fd < 0) return {"", openErr};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return {"", Error(qm::sprintf("stat %s: %s", path.c_str(), errorText(err).c_str()))};
  }
  if (maxBytes < 0) maxBytes = 0;
  const std::int64_t size = st.st_size;
  const std::int64_t start = maxBytes < size ? size - maxBytes : 0;
  // One byte before the start tells whether the start is already the beginning of a line.
  const std::int64_t readFrom = start > 0 ? start - 1 : 0;
  auto [out, readErr] =
      readToEndAndClose(fd, path, readFrom, static_cast<std::size_t>(size - readFrom));
  if (readErr) return {"", readErr};
  if (start > 0 && !out.empty()) {
    // Start on a whole line; without any line break, at least on a whole character.
    const std::size_t lf = out.find('\n');
    out.erase(0, lf != std::string::npos ? lf + 1 : utf8CutForward(out, 1));
  }
  return std::pair<std::string, Error>(std::move(out), Error());
}

std::string tailLines(std::string_view text, std::size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (n == 0) return {};
  std::size_t start = text.size();
  std::size_t count = 0;
  while (start > 0) {
    const std::size_t lf = text.rfind('\n', start - 1);
    if (lf == std::string_view::npos) {
      start = 0;
      break;
    }
    if (++count == n) {
      start = lf + 1;
      break;
    }
    start = lf;
  }
  return std::string(text.substr(start));
}

}  // namespace qm::logs
