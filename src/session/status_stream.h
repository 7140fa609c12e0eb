// The command-server status stream: follows SubscribeStatus on the core helper's command server
// (127.0.0.1:8964) while a tunnel is up, turns each sample into a `statistics` event, and raises
// `vpn-native-drop` when a stream that served for a while breaks outside a close.
//
// Before following the port, the server end of the connection must belong to root (release) or
// to root or this user (development builds); a port held by anyone else is not followed.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "bridge/event_emitter.h"

namespace grpc {
class Channel;
}
namespace daemon_pb {
class Status;
}

namespace qm::session {

// Wall-clock Unix nanoseconds of the last status sample; 0 = none (reset by every close).
extern std::atomic<std::int64_t> lastStatusSampleNs;
// Counts status streams that delivered their first sample; only grows.
extern std::atomic<std::int64_t> statusStreamGeneration;
// The same moment as lastStatusSampleNs on CLOCK_BOOTTIME (0 = none): ages are measured on it.
extern std::atomic<std::int64_t> lastStatusSampleBootNs;

// Milliseconds since the last status sample on a clock that never steps; -1 when there is none.
std::int64_t statusSampleAgeMs();

// The client's record of one status sample, sent to the UI as the `statistics` payload.
struct StatusMessage {
  std::int64_t Memory = 0;  // the sample's unsigned 64 bits, unchanged
  std::int32_t Goroutines = 0;
  std::int32_t ConnectionsIn = 0;
  std::int32_t ConnectionsOut = 0;
  bool TrafficAvailable = false;
  std::int64_t Uplink = 0;  // bytes per second
  std::int64_t Downlink = 0;
  std::int64_t UplinkTotal = 0;  // bytes
  std::int64_t DownlinkTotal = 0;

  // A null status gives zeros and false.
  static StatusMessage from(const daemon_pb::Status* status);
  // The nine keys, named as the fields and in their order.
  std::string toJson() const;
};

// StatusMessage::from(status).toJson().
std::string statusMessageJson(const daemon_pb::Status* status);

// How dialCommandServer waits for the command server to accept.
struct CommandDialOptions {
  std::chrono::milliseconds initialBackoff{100};
  double multiplier = 1.5;
  std::chrono::milliseconds maxBackoff{1000};
  std::chrono::milliseconds connectTimeout{1000};  // per TCP connect
};

// A gRPC channel to the command server over a connection this function made itself: it waits
// (while `ctx` lives) until something accepts on 127.0.0.1:<port>, then checks who owns the
// server end (root; also this user in development builds) on that very connection.
// Errors: the context's error when it ends first; "command server ... not trusted: ...".
// The log stream's follower can use it with its own back-off.
std::pair<std::shared_ptr<grpc::Channel>, Error> dialCommandServer(
    const Context& ctx, const CommandDialOptions& opts = {});

// One subscription attempt: dial, SubscribeStatus (interval one second, wait-for-ready), then a
// `statistics` event per sample until receiving fails; returns that failure.
Error grpcStatusOnce(const Context& ctx, EventEmitter& emitter);

// The retry loop around `once` for the stream `name` (task name "grpc-<name>"): retries every
// second while `ctx` lives, writes "grpc subscribe failed, retrying" at most every 30 s, and
// emits the drop event for an attempt that lasted 5 s or more when no close is in progress.
void grpcSubscribeLoop(const Context& ctx, std::string_view name,
                       const std::function<Error(const Context&)>& once, EventEmitter& emitter);

// The status task. Cancelling the context it was started with (or destroying the handle) ends
// it without a drop event; the destructor waits for the task.
class StatusStreamTask {
 public:
  explicit StatusStreamTask(std::jthread t) : thread_(std::move(t)) {}
  StatusStreamTask(const StatusStreamTask&) = delete;
  StatusStreamTask& operator=(const StatusStreamTask&) = delete;
  ~StatusStreamTask() = default;  // jthread: request stop, join

 private:
  std::jthread thread_;
};

// Starts the status task and returns at once.
std::unique_ptr<StatusStreamTask> startPlatformStatusLoop(const Context& ctx,
                                                          EventEmitter& emitter);

// On every close: no sample any more.
void stopPlatformStatus();

}  // namespace qm::session
