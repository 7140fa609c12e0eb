// The log session: armed by every open before the core is asked to open, it follows the core's
// log stream (SubscribeLog on the command server), keeps the lines that arrive while the tunnel
// is still opening in the core log file only, releases the stream to the UI once the open
// succeeded, and writes a marker line into the core log at every step.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "bridge/event_emitter.h"
#include "session/status_stream.h"

namespace qm::session {

// Waits of the log session; tests shorten them.
struct LogSessionTimings {
  std::chrono::milliseconds subNoneAfter{3000};  // missing-subscription check after the open
  std::chrono::milliseconds retryOpening{50};    // next attempt while opening
  std::chrono::milliseconds retryOpened{1000};   // next attempt once opened
  std::chrono::milliseconds dropAfter{5000};     // a stream that served this long raises a drop
};

// "[vpn375-first-up] sess=<id> n=<n> up=<digits|na> line="<first 40 characters, blanks as _>"".
std::string firstUpMarker(std::uint64_t id, int n, std::string_view line);

class CmdLogSession {
 public:
  // Creates the session (the next id of the process), writes "[LOGSESS] vpn375-sub-armed" and
  // starts its log loop. Released lines go to `emitter`, which must outlive the session.
  static std::shared_ptr<CmdLogSession> arm(EventEmitter& emitter,
                                            const LogSessionTimings& timings = {});
  // Stops the session and waits for its tasks.
  ~CmdLogSession();
  CmdLogSession(const CmdLogSession&) = delete;
  CmdLogSession& operator=(const CmdLogSession&) = delete;

  std::uint64_t id() const { return id_; }

  // Ends the log loop and the status stream; never waits for them, and a pending missing-
  // subscription check is cancelled without waiting for it.
  void stop();
  // The open succeeded after openMs; `openReturnedAt` is when the core's open returned.
  void markOpened(std::int64_t openMs, std::chrono::steady_clock::time_point openReturnedAt);
  // The "[vpn375-opened-fail]" text; `loop` is "cancelled" or "cancel-pending".
  std::string openFailMarker(std::int64_t openMs, std::string_view loop, const Error& err);
  // Waits until the log loop has ended, at most `timeout`; true when it has.
  bool waitLoopDone(std::chrono::milliseconds timeout);
  bool loopDone() const;
  // Starts the status stream (after a successful open); stopping the session ends it.
  void startStatus(EventEmitter& emitter);

 private:
  CmdLogSession(std::uint64_t id, EventEmitter& emitter, const LogSessionTimings& timings);
  void cmdLogLoop();
  Error subscribeOnce();
  void noteSubscribed();
  void noteStreamEnd();
  void deliver(std::vector<std::string> lines);
  void checkSubNone();
  std::string phaseNameLocked() const;
  std::string phaseName();

  const std::uint64_t id_;
  const std::chrono::steady_clock::time_point armedAt_;
  EventEmitter& emitter_;
  const LogSessionTimings timings_;
  const Context logCtx_;
  Context statusCtx_;  // set with statusTask_ (under the caller's session lock)
  std::unique_ptr<StatusStreamTask> statusTask_;
  std::weak_ptr<CmdLogSession> self_;

  mutable std::mutex loopDoneMu_;
  std::condition_variable loopDoneCv_;
  bool loopDone_ = false;

  std::mutex mu_;
  bool opened_ = false;
  std::int64_t openMs_ = 0;
  int subN_ = 0;
  std::chrono::steady_clock::time_point streamEndAt_{};
  bool firstUpSeen_ = false;
  std::int64_t withheld_ = 0;
  bool stopped_ = false;
  Timer noneTimer_;

  std::jthread loop_;  // last: joined before the fields above go away
};

}  // namespace qm::session
