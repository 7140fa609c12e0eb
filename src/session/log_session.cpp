/*
 * Runs one log subscription after another on its own thread until the session is stopped. Each
 * attempt dials, reads messages and passes their lines to deliver(), which chooses between the
 * file-only path and the real emitter by whether markOpened() has run. The loop thread, the opener
 * and the timer share the phase, the counters and the stop flag under mu_; loop completion has its
 * own mutex so that waiting for it does not involve mu_. Where both are needed, mu_ is taken
 * before the log file's lock. Stopping cancels the contexts, and the destructor then joins the
 * tasks.
 */
#include "session/log_session.h"

#include <grpcpp/grpcpp.h>
#include <re2/re2.h>

#include <google/protobuf/empty.pb.h>
#include "base/console_log.h"
#include "base/text.h"
#include "core/command_port.h"
#include "logs/logs.h"
#include "session/grpc_call.h"
#include "session/log_lines.h"
#include "session/session_flags.h"
#include "started_service.grpc.pb.h"

namespace qm::session {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWarnEvery = 30s;

std::atomic<std::uint64_t> logSessionSeq{0};

std::int64_t msSince(Clock::time_point t, Clock::time_point now = Clock::now()) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
}

// The log stream's dialer: the status follower's, with the fast back-off of a session that
// waits for the core's command server to come up.
CommandDialOptions logDialOptions() {
  CommandDialOptions o;
  o.initialBackoff = 50ms;
  o.multiplier = 1.3;
  o.maxBackoff = 500ms;
  o.connectTimeout = 100ms;
  return o;
}

}  // namespace

// The number is looked for in the whole line, but the quoted text is cut to 40 characters first.
// It takes at least four digits in brackets: "[0012]" gives 0012, "[12]" gives na. A run of blanks
// becomes one underscore, and leading blanks vanish.
std::string firstUpMarker(std::uint64_t id, int n, std::string_view line) {
  static const RE2& upRe = *new RE2(R"(\[(\d{4,})\])");
  std::string up;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), upRe, &up)) up = "na";
  std::string text;
  for (std::string_view f : splitFields(utf8Prefix(line, 40))) {
    if (!text.empty()) text += '_';
    text.append(f);
  }
  return sprintf("[vpn375-first-up] sess=%llu n=%d up=%s line=",
                 static_cast<unsigned long long>(id), n, up.c_str()) +
         "\"" + text + "\"";
}

CmdLogSession::CmdLogSession(std::uint64_t id, EventEmitter& emitter,
                             const LogSessionTimings& timings)
    : id_(id),
      armedAt_(Clock::now()),
      emitter_(emitter),
      timings_(timings),
      logCtx_(Context::withCancel(Context::background())) {}

std::shared_ptr<CmdLogSession> CmdLogSession::arm(EventEmitter& emitter,
                                                  const LogSessionTimings& timings) {
  const std::uint64_t id = logSessionSeq.fetch_add(1) + 1;
  std::shared_ptr<CmdLogSession> s(new CmdLogSession(id, emitter, timings));
  // Set before the caller gets the session, because markOpened() hands this weak reference to its
  // timer.
  s->self_ = s;
  // Written before the thread starts, so this marker precedes those the loop writes.
  logs::writeSingboxLogMeta(
      sprintf("[LOGSESS] vpn375-sub-armed sess=%llu", static_cast<unsigned long long>(id)));
  // The thread gets a plain pointer, which is valid because the destructor joins it. A shared
  // pointer here would keep the session alive for as long as its own loop runs.
  s->loop_ = std::jthread([raw = s.get()] { raw->cmdLogLoop(); });
  return s;
}

CmdLogSession::~CmdLogSession() {
  stop();
  if (loop_.joinable()) loop_.join();
  statusTask_.reset();  // joins the status task
}

void CmdLogSession::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Must not wait for a running timer callback: checkSubNone() takes mu_, which is held here.
    noneTimer_.stop();
  }
  // Cancelled after mu_ is released, so callbacks on the context do not run with it held. This
  // ends a blocked Read through CancelOnDone.
  logCtx_.cancel();
  if (statusTask_) statusCtx_.cancel();
}

void CmdLogSession::startStatus(EventEmitter& emitter) {
  // The context must be in place before the task is, since stop() cancels it only when statusTask_
  // is set.
  statusCtx_ = Context::withCancel(Context::background());
  statusTask_ = startPlatformStatusLoop(statusCtx_, emitter);
}

bool CmdLogSession::loopDone() const {
  std::lock_guard lock(loopDoneMu_);
  return loopDone_;
}

bool CmdLogSession::waitLoopDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(loopDoneMu_);
  return loopDoneCv_.wait_for(lock, timeout, [&] { return loopDone_; });
}

std::string CmdLogSession::phaseNameLocked() const { return opened_ ? "opened" : "opening"; }

std::string CmdLogSession::phaseName() {
  std::lock_guard lock(mu_);
  return phaseNameLocked();
}

void CmdLogSession::cmdLogLoop() {
  // Signals the end from a destructor, so waiters are released on a normal return and also when an
  // exception unwinds the loop.
  struct SignalDone {
    CmdLogSession* s;
    ~SignalDone() {
      {
        std::lock_guard lock(s->loopDoneMu_);
        s->loopDone_ = true;
      }
      s->loopDoneCv_.notify_all();
    }
  };
  logs::runGuarded("cmdlog", [&] {
    SignalDone done{this};
    bool warned = false;
    Clock::time_point lastWarn{};
    while (!logCtx_.done()) {
      const auto start = Clock::now();
      const Error err = subscribeOnce();
      // Read after the attempt, so a session that was opened while the stream ran counts as opened
      // for the report and the retry delay.
      const std::string phase = phaseName();
      if (err && !logCtx_.done()) {
        const auto now = Clock::now();
        // The first failure is logged at once, later ones at most every 30 s: failures at 0, 10
        // and 31 s give warnings at 0 and 31. The separate flag is needed because lastWarn starts
        // at the clock's epoch, which may be less than 30 s ago.
        if (!warned || now - lastWarn > kWarnEvery) {
          console::error("grpc subscribe failed, retrying",
                         {{"stream", "log"},
                          {"phase", phase},
                          {"error", err.message()},
                          {"addr", core::commandServerAddress()}});
          warned = true;
          lastWarn = now;
        }
        const auto lasted = now - start;
        // A short-lived attempt is just retried; the UI hears of a drop only after a long one, and
        // not while a close is in progress.
        if (lasted >= timings_.dropAfter && closeInProgress.load() == 0) {
          emitter_.Emit(
              "vpn-native-drop",
              {sprintf("[grpc-drop] log 流已中斷 phase=%s（服務 %llds 後斷開，sing-box "
                       "日誌停供）err=%s",
                       phase.c_str(),
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::seconds>(lasted).count()),
                       err.message().c_str())});
        }
      }
      if (logCtx_.waitFor(phase == "opening" ? timings_.retryOpening : timings_.retryOpened))
        return;
    }
  });
}

// One subscription from dial to end. A stream that the server closes normally is also returned as
// an error, "EOF", so that the loop reports it and tries again.
Error CmdLogSession::subscribeOnce() {
  auto [channel, err] = dialCommandServer(logCtx_, logDialOptions());
  if (err) return err;
  auto stub = daemon_pb::StartedService::NewStub(channel);
  grpc::ClientContext call;
  call.set_wait_for_ready(true);
  CancelOnDone cancel(logCtx_, call);
  // Catches a stop that came during the dial or before the guard was registered, so no stream is
  // started for it.
  if (logCtx_.done()) return logCtx_.err();
  google::protobuf::Empty req;
  auto reader = stub->SubscribeLog(&call, req);
  daemon_pb::Log item;
  bool any = false;
  while (reader->Read(&item)) {
    // The subscription counts from its first message, not from the start of the call; a stream
    // that ends without one leaves the counters alone.
    if (!any) {
      any = true;
      console::info("grpc log connected",
                    {{"addr", core::commandServerAddress()}, {"sess", std::to_string(id_)}});
      noteSubscribed();
    }
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(item.messages_size()));
    for (const auto& m : item.messages()) lines.push_back(m.message());
    if (!lines.empty()) deliver(std::move(lines));
  }
  if (any) noteStreamEnd();
  // Read has returned false by now, so Finish yields the final status of the call.
  const grpc::Status end = reader->Finish();
  if (end.ok()) return Error("EOF");
  return grpcError(end);
}

void CmdLogSession::noteSubscribed() {
  std::lock_guard lock(mu_);
  ++subN_;
  // Makes deliver() write a first-line marker again for the new subscription.
  firstUpSeen_ = false;
  const auto now = Clock::now();
  const long long lag = msSince(armedAt_, now);
  const auto id = static_cast<unsigned long long>(id_);
  // The first subscription is early or late depending on whether markOpened() came before it;
  // lagMs counts from arming. Later ones report the gap since the last stream that delivered:
  // ended at 10.0 s and back at 11.2 s gives gapMs=1200.
  if (subN_ == 1) {
    if (opened_) {
      logs::writeSingboxLogMeta(sprintf("[vpn375-sub-late] sess=%llu lagMs=%lld openMs=%lld", id,
                                        lag, static_cast<long long>(openMs_)));
    } else {
      logs::writeSingboxLogMeta(sprintf("[vpn375-sub-early] sess=%llu lagMs=%lld", id, lag));
    }
  } else {
    logs::writeSingboxLogMeta(sprintf("[vpn375-resub] sess=%llu n=%d phase=%s gapMs=%lld", id,
                                      subN_, phaseNameLocked().c_str(),
                                      static_cast<long long>(msSince(streamEndAt_, now))));
  }
}

void CmdLogSession::noteStreamEnd() {
  std::lock_guard lock(mu_);
  streamEndAt_ = Clock::now();
}

void CmdLogSession::deliver(std::vector<std::string> lines) {
  std::unique_lock lock(mu_);
  if (!firstUpSeen_) {
    firstUpSeen_ = true;
    logs::writeSingboxLogMeta(firstUpMarker(id_, subN_, lines.front()));
  }
  if (opened_) {
    // Released before emitting, so the emitter is never called with mu_ held. Batches stay in
    // order because the loop thread is the only caller.
    lock.unlock();
    processSingboxLogLines(emitter_, lines);
    return;
  }
  withheld_ += static_cast<std::int64_t>(lines.size());
  FileOnlyEmitter fileOnly;
  // mu_ stays held while a withheld batch is written, so markOpened() cannot switch phase halfway
  // and its count includes this batch.
  processSingboxLogLines(fileOnly, lines);
}

void CmdLogSession::markOpened(std::int64_t openMs, Clock::time_point openReturnedAt) {
  std::lock_guard lock(mu_);
  const auto t2 = Clock::now();
  opened_ = true;
  openMs_ = openMs;
  {
    // One hold of the file lock covers both markers, so no other writer that takes it can put a
    // line between them. The Locked writers rely on it.
    auto fileLock = logs::lockSingboxLog();
    const auto t3 = Clock::now();
    // Time from the core's return to holding mu_, floored at 0 in case openReturnedAt is later
    // than t2. A return at 0 ms, t2 at 4 and t3 at 9 give waitSmuMs=4, waitFileMs=5 and
    // postOpenMs=9.
    const std::int64_t waitSmu = std::max<std::int64_t>(0, msSince(openReturnedAt, t2));
    const std::int64_t waitFile = msSince(t2, t3);
    const auto id = static_cast<unsigned long long>(id_);
    logs::writeSingboxLogMetaLocked(sprintf(
        "[vpn375-opened-ok] sess=%llu openMs=%lld postOpenMs=%lld waitSmuMs=%lld waitFileMs=%lld",
        id, static_cast<long long>(openMs), static_cast<long long>(waitSmu + waitFile),
        static_cast<long long>(waitSmu), static_cast<long long>(waitFile)));
    const long long writeMs = msSince(t3);
    logs::writeSingboxLogMetaLocked(
        sprintf("[vpn375-opening-withheld] sess=%llu n=%lld writeMs=%lld", id,
                static_cast<long long>(withheld_), writeMs));
  }
  if (subN_ == 0 && !stopped_) {
    // The weak reference keeps a pending timer from extending the session's life; once the session
    // is gone the callback does nothing.
    std::weak_ptr<CmdLogSession> weak = self_;
    noneTimer_ = afterFunc(timings_.subNoneAfter, [weak] {
      logs::runGuarded("sub-none-timer", [&] {
        if (auto s = weak.lock()) s->checkSubNone();
      });
    });
  }
}

void CmdLogSession::checkSubNone() {
  std::lock_guard lock(mu_);
  // Tested again under mu_, because a subscription or a stop may have come after the timer fired.
  if (subN_ > 0 || stopped_) return;
  logs::writeSingboxLogMeta(sprintf("[vpn375-sub-none] sess=%llu openMs=%lld",
                                    static_cast<unsigned long long>(id_),
                                    static_cast<long long>(openMs_)));
}

// Only builds the text; writing it is left to the caller. "subscribed" means that at least one
// message has arrived.
std::string CmdLogSession::openFailMarker(std::int64_t openMs, std::string_view loop,
                                          const Error& err) {
  std::lock_guard lock(mu_);
  return sprintf(
      "[vpn375-opened-fail] sess=%llu openMs=%lld subscribed=%s withheld=%lld loop=%s err=%s",
      static_cast<unsigned long long>(id_), static_cast<long long>(openMs),
      subN_ > 0 ? "true" : "false", static_cast<long long>(withheld_), std::string(loop).c_str(),
      err.message().c_str());
}

}  // namespace qm::session
