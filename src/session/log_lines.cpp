/*
 * Takes a batch of core log lines, emits it as one event, derives extra lines from it and hands
 * the batch to the core log writer. The raw batch goes out first, then a rate alarm if the
 * previous counting window was too busy, then a note for each node switch found. The alarm is also
 * passed to the file writer, while the notes reach the emitter alone. When the writer returns
 * true, a background thread is asked to check the file size.
 */
#include "session/log_lines.h"

#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "logs/logs.h"

namespace qm::session {

namespace {

constexpr std::int64_t kConnrateThreshold = 100;  // more than this per second is reported
constexpr std::string_view kInboundFrom = "inbound connection from";
constexpr std::string_view kUrltestWord = "urltest selected";

const RE2& urltestPattern() {
  // Allocated once and never freed, so threads still running during process exit can go on using
  // it.
  static const RE2& re = *new RE2(
      R"(urltest selected (\S+)\s+\(was\s+(\S+),\s*delta\s+(-?\d+)ms,\s*(tcp|udp)\))");
  return re;
}

std::atomic<std::uint64_t> gRotationChecks{0};

// The one task that checks the core log's size. Requests while a check is pending or running
// fold into one flag; the caller never waits.
class RotationWorker {
 public:
  RotationWorker()
      : thread_([this](std::stop_token st) { logs::runGuarded("log-rotate", [&] { run(st); }); }) {}
  ~RotationWorker() { thread_.request_stop(); }
  void request() {
    // A request that finds the flag already set returns without locking, because the check it asks
    // for is still to come.
    if (pending_.exchange(true)) return;
    // Taking the mutex after setting the flag prevents a lost wake-up: the worker is either before
    // its test of the flag or already waiting.
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }

 private:
  void run(const std::stop_token& st) {
    while (!st.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return pending_.load(); })) return;
      }
      // Cleared before the check, so a request that arrives during it sets the flag again and
      // causes one more round.
      pending_.store(false);
      logs::rotateSingboxLogFileIfNeeded();
      gRotationChecks.fetch_add(1);
    }
  }

  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined first
};

RotationWorker& rotationWorker() {
  static RotationWorker worker;
  return worker;
}

}  // namespace

// Adds `n` to the window of `nowSec` and returns the verdict on the window it closes, if any. With
// 150 counted in second 10, tick(12, 3) returns {true, 150, 10} and leaves 3 counted for second
// 12.
ConnrateState::Tick ConnrateState::tick(std::int64_t nowSec, std::int64_t n) {
  std::lock_guard lock(mu_);
  Tick t;
  if (nowSec != windowSec_) {
    // Zero means that no window has been opened yet.
    if (windowSec_ != 0 && windowCount_ > kConnrateThreshold) {
      t = Tick{true, windowCount_, windowSec_};
    }
    windowSec_ = nowSec;
    windowCount_ = 0;
  }
  windowCount_ += n;
  return t;
}

ConnrateState& connrateState() {
  static ConnrateState state;
  return state;
}

std::string urltestNote(std::string_view line) {
  // A cheap substring test spares most lines the regular expression.
  if (line.find(kUrltestWord) == std::string_view::npos) return {};
  std::string node, was, delta, family;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), urltestPattern(), &node, &was,
                         &delta, &family)) {
    return {};
  }
  return sprintf("[Net] urltest selected %s was=%s delta=%sms family=%s", node.c_str(), was.c_str(),
                 delta.c_str(), family.c_str());
}

std::uint64_t rotationChecksDone() { return gRotationChecks.load(); }

void processSingboxLogLinesAt(EventEmitter& emitter, const std::vector<std::string>& lines,
                              std::int64_t nowSec, ConnrateState& rate) {
  if (lines.empty()) return;
  emitter.Emit("sing-box-log", lines);

  std::int64_t n = 0;
  for (const auto& l : lines) {
    if (l.find(kInboundFrom) != std::string::npos) ++n;
  }
  // Called even when n is 0, since a batch without new connections must still close an older
  // window.
  const ConnrateState::Tick t = rate.tick(nowSec, n);
  std::string connrate;
  if (t.report) {
    connrate = sprintf("[connrate] vpn278-connrate window=%lld n=%lld/s",
                       static_cast<long long>(t.window), static_cast<long long>(t.count));
    emitter.Emit("sing-box-log", {connrate});
  }
  for (const auto& l : lines) {
    std::string note = urltestNote(l);
    if (!note.empty()) emitter.Emit("sing-box-log", {std::move(note)});
  }
  // `connrate` is empty when there is no alarm.
  if (logs::writeSingboxLogBatch(connrate, lines)) rotationWorker().request();
}

void processSingboxLogLines(EventEmitter& emitter, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  processSingboxLogLinesAt(emitter, lines, wallNs() / 1'000'000'000, connrateState());
}

}  // namespace qm::session
