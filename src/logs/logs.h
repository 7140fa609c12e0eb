// The client's three log files: the core log (singbox.log, rotating into singbox.log.1), the
// bridge log (windows-bridge.log) and the proxy log; the marker writers every module uses; the
// read-back operations bound to the UI; and the panic guard for background tasks.
//
// Folders are created 0700 and files 0600 (opened with O_NOFOLLOW|O_CLOEXEC); every byte cut
// falls on a UTF-8 boundary. Never pass profiles, keys or tokens to any writer here.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::logs {

// ---- Locations ----
// <base>/qiramorvik-vpn/logs, where <base> is $LOCALAPPDATA when set and non-empty, else the XDG
// data folder ($XDG_DATA_HOME when absolute, else ~/.local/share).
std::string getLogDir();
std::string singboxLogPath();  // <log dir>/singbox.log (older generation: singbox.log.1)
std::string bridgeLogPath();   // <log dir>/windows-bridge.log
std::string proxyLogPath();    // $GANTRY_PROXY_LOG, else <log dir>/gantry-vpn-proxy.log

// Every log file rotates at 10 MiB into one older generation ("<file>.1"): the core log when
// rotateSingboxLogFileIfNeeded() runs, the bridge and proxy logs on their own writes.

// ---- Core log markers ----
// Writes "<stamp> <text>\n" while the core log is open; drops the line otherwise.
void writeSingboxLogMeta(std::string_view text);
// The same for a caller holding the lock returned by lockSingboxLog().
void writeSingboxLogMetaLocked(std::string_view text);
// Writes through the open handle, or opens the file for this one line.
void writeSingboxLogMetaAnyState(std::string_view text);
// Like AnyState, but drops the line when the lock cannot be had within `timeout`.
void writeSingboxLogMetaWithin(std::string_view text, std::chrono::milliseconds timeout);
// A batch of core lines under one hold of the lock and with one time stamp: `first` (when not
// empty) and then each line, gathered into one buffer and written with one write call, so the
// lines stay whole and in order between other writers' markers. False (nothing written) while
// closed.
bool writeSingboxLogBatch(std::string_view first, const std::vector<std::string>& lines);
// singboxLogMu, for callers that must write several lines under one hold.
std::unique_lock<std::mutex> lockSingboxLog();
bool singboxLogIsOpen();

// ---- Bridge log ----
// Formats (printf-style) and appends one stamped line to the bridge log.
void appendWindowsBridgeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same line, for hot paths: the message is formatted and the time taken now, while stamping
// and writing happen on the bridge-log writer task. Queued lines keep their order among
// themselves and with every other bridge-log line (a direct append first writes what is queued).
// What is queued is written by flushBridgeLog, stopBridgeLogQueue (also run at exit), and by the
// fatal-signal hook when the process crashes.
//
// How: the writer task (detached, started by the first queued line) is woken by a first line,
// lets more gather for 2 ms, then stamps them and writes the batch with one write(). It holds the
// bridge-log lock from taking a batch until it is written, and a direct line
// (appendWindowsBridgeLog, emitVpn447) first writes whatever is queued, in the same write(), so
// the file shows every line in the order its writer produced it. At the process's end an exit
// handler and stopBridgeLogQueue() write what is queued and make later queued lines direct; the
// fatal-signal hook (installed by the first queued line too) writes what is queued without
// allocating (a process that never queued a line has no queue, and none is made there), to the
// file last written, for a crash on any thread. What a queue cannot cover: a SIGKILL (or the OOM
// killer) loses the lines of the last ~2 ms, which direct lines would have had in the kernel
// already, and a crash of the writer task itself loses the batch it holds.
void queueWindowsBridgeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the message already made (no printf on the caller).
void queueWindowsBridgeLogMessage(std::string message);
// Returns once every line queued before the call is in the file.
void flushBridgeLog();
// Writes what is queued and from then on appends queued lines at once (call before leaving the
// process with _exit).
void stopBridgeLogQueue();
// The line to the bridge log, and as a meta line of the core log while that is open.
void emitVpn447(std::string_view line);

// ---- Core log lifecycle ----
Error openSingboxLogFile();
void closeSingboxLogFile();
void rotateSingboxLogFileIfNeeded();

// ---- Bound to the UI ----
std::pair<std::string, Error> ReadLogFile();
std::pair<std::string, Error> ReadBridgeLogFile();
Error FlushAppLogTail(std::string_view text);
void LogExplicitStop(std::string_view intent, std::int64_t epoch);

// ---- Helpers ----
std::string sanitizeLogField(std::string_view text, std::size_t maxCodePoints);
std::string formatPanicLine(std::string_view name, std::string_view fault, std::string_view stack);
std::pair<std::string, Error> readFileTail(const std::string& path, std::int64_t maxBytes);
std::string tailLines(std::string_view text, std::size_t n);

// Proxy records stamped when they are made and written later in one go (the lines of one
// exchange that come out close together cost one write). Not safe for concurrent use.
class ProxyRecords {
 public:
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool empty() const { return text_.empty(); }

 private:
  friend class ProxyLogger;
  std::string text_;
};

// How long the proxy logger goes on trusting its own count of the file's size before it looks
// at the file again (for a rotation, or a file grown by another writer).
inline constexpr std::chrono::milliseconds kProxyLogRecheck{500};

// The proxy logger (the local API forwarder writes to it): every record goes to the proxy log
// file (when it could be opened) and to standard error, as
// "[desktop-proxy] 2006/01/02 15:04:05.000000 <message>\n". Safe to use from any thread.
class ProxyLogger {
 public:
  virtual ~ProxyLogger() = default;
  virtual void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // Writes the records held in `records` (in their order, with the stamps they got) and empties
  // it.
  void write(ProxyRecords& records) {
    if (records.text_.empty()) return;
    writeRecords(records.text_);
    records.text_.clear();
  }

 protected:
  // Writes whole, stamped records ("...\n" each) as they stand.
  virtual void writeRecords(std::string_view records) = 0;
};
// The process's proxy logger, opened on the first call (at proxyLogPath()).
ProxyLogger& getProxyLogger();
// A logger of its own on `path`, copying each record to `stderrFd` (-1: none). For tests and tools.
std::unique_ptr<ProxyLogger> openProxyLogger(const std::string& path, int stderrFd);

// ---- Panic guard ----
// Runs `fn` as the body of the background task `name`. When it ends by an exception or a fatal
// signal, one panic line (formatPanicLine, written with writeSingboxLogMetaWithin and 500 ms) is
// recorded, then the failure continues (the exception is rethrown; the signal is re-raised).
// The first call installs the process-wide fatal-signal handler; a signal on a thread that is not
// inside runGuarded is passed on untouched. Nested guards record one failure once.
void runGuarded(std::string_view name, const std::function<void()>& fn);

}  // namespace qm::logs
