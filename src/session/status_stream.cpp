/*
 * Follows the core's status stream over gRPC and passes each sample to the UI as an event. A task
 * thread runs the retry loop, which makes one attempt after another; an attempt dials, subscribes
 * and reads until the stream ends. The reader publishes sample times and a stream count in
 * process-wide atomics, from which the sample age is worked out without a lock. The sample times
 * should be cleared only after the task has ended, since a reader still running would set them
 * again.
 */
#include "session/status_stream.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/console_log.h"
#include "base/text.h"
#include "core/command_port.h"
#include "logs/logs.h"
#include "platform/local_socket.h"
#include "platform/tcp_owner.h"
#include "session/grpc_call.h"
#include "session/session_flags.h"
#include "started_service.grpc.pb.h"

namespace qm::session {

std::atomic<std::int64_t> lastStatusSampleNs{0};
std::atomic<std::int64_t> statusStreamGeneration{0};
std::atomic<std::int64_t> lastStatusSampleBootNs{0};

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryWait = 1s;
constexpr auto kWarnEvery = 30s;
constexpr std::int64_t kDropThresholdNs = 5'000'000'000;
constexpr std::int64_t kStatusIntervalNs = 1'000'000'000;

// When the untrusted-port record was last written (CLOCK_BOOTTIME; 0 = never).
std::atomic<std::int64_t> untrustedLoggedNs{0};

}  // namespace

std::int64_t statusSampleAgeMs() {
  const std::int64_t at = lastStatusSampleBootNs.load();
  // Either value at 0 means no sample. The reader stores the boot time first and the wall time
  // last, while a close clears the wall time first, so a call in between gets -1 and not a
  // half-updated age.
  if (at == 0 || lastStatusSampleNs.load() == 0) return -1;
  // CLOCK_BOOTTIME keeps counting during suspend, so a sample taken before sleep looks old after
  // it. The division drops the fraction: 3000.9 ms gives 3000.
  return (boottimeNs() - at) / 1'000'000;
}

StatusMessage StatusMessage::from(const daemon_pb::Status* s) {
  StatusMessage m;
  if (s == nullptr) return m;
  // Values above the signed range turn negative with the same bits: 2^64 - 2 becomes -2.
  m.Memory = static_cast<std::int64_t>(s->memory());
  m.Goroutines = s->goroutines();
  m.ConnectionsIn = s->connectionsin();
  m.ConnectionsOut = s->connectionsout();
  m.TrafficAvailable = s->trafficavailable();
  m.Uplink = s->uplink();
  m.Downlink = s->downlink();
  m.UplinkTotal = s->uplinktotal();
  m.DownlinkTotal = s->downlinktotal();
  return m;
}

std::string StatusMessage::toJson() const {
  // ordered_json keeps insertion order; plain json would sort the keys by name.
  nlohmann::ordered_json j;
  j["Memory"] = Memory;
  j["Goroutines"] = Goroutines;
  j["ConnectionsIn"] = ConnectionsIn;
  j["ConnectionsOut"] = ConnectionsOut;
  j["TrafficAvailable"] = TrafficAvailable;
  j["Uplink"] = Uplink;
  j["Downlink"] = Downlink;
  j["UplinkTotal"] = UplinkTotal;
  j["DownlinkTotal"] = DownlinkTotal;
  return j.dump();
}

std::string statusMessageJson(const daemon_pb::Status* s) {
  return StatusMessage::from(s).toJson();
}

std::pair<std::shared_ptr<grpc::Channel>, Error> dialCommandServer(const Context& ctx,
                                                                   const CommandDialOptions& opts) {
  const int port = core::commandServerPort();
  // Wait for the core to listen, with a short back-off (the core starts its command server
  // while or after the tunnel opens).
  auto backoff = opts.initialBackoff;
  for (;;) {
    if (ctx.done()) return {nullptr, ctx.err()};
    // The connect isn't given the context, so a cancel during it is noticed only when it returns.
    auto [fd, err] = platform::connectTcpLoopback(port, opts.connectTimeout);
    if (!err) {
      // The check and the channel use the same descriptor. Checking the port and then connecting
      // again could reach a different process. A failed owner lookup counts as not trusted.
      auto [uid, oerr] = platform::tcpPeerOwnerUid(fd);
      if (oerr || !platform::peerTrusted(platform::PeerCred{0, uid, 0}, platform::currentUid())) {
        ::close(fd);
        const std::string why = oerr ? oerr.message() : "owned by uid " + std::to_string(uid);
        // Once per 30 s across the process: the retry loops call this every second.
        const std::int64_t now = boottimeNs();
        std::int64_t last = untrustedLoggedNs.load();
        // When several loops get here together, the exchange lets one of them write the record;
        // the others find the time changed and stay silent.
        if ((last == 0 || now - last > std::chrono::nanoseconds(kWarnEvery).count()) &&
            untrustedLoggedNs.compare_exchange_strong(last, now)) {
          console::error("command server port not trusted, not following",
                         {{"addr", core::commandServerAddress()}, {"reason", why}});
        }
        return {nullptr,
                Error("command server " + core::commandServerAddress() + " not trusted: " + why)};
      }
      grpc::ChannelArguments args;
      // The channel takes over the descriptor and is bound to this one connection, so after a
      // break the caller has to dial again.
      return {grpc::CreateCustomInsecureChannelFromFd("command-server", fd, args), {}};
    }
    if (ctx.waitFor(backoff)) return {nullptr, ctx.err()};
    // With the defaults the waits are 100, 150, 225, 337, 505, 757 and then 1000 ms, fractions
    // being dropped at each step.
    backoff =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(backoff * opts.multiplier),
                 opts.maxBackoff);
  }
}

Error grpcStatusOnce(const Context& ctx, EventEmitter& emitter) {
  auto [channel, err] = dialCommandServer(ctx);
  if (err) return err;
  auto stub = daemon_pb::StartedService::NewStub(channel);
  grpc::ClientContext call;
  // Declared after `call` so that it is destroyed first and never refers to a dead call.
  CancelOnDone cancel(ctx, call);
  if (ctx.done()) return ctx.err();
  daemon_pb::SubscribeStatusRequest req;
  req.set_interval(kStatusIntervalNs);
  auto reader = stub->SubscribeStatus(&call, req);
  daemon_pb::Status status;
  bool first = true;
  while (reader->Read(&status)) {
    if (first) {
      first = false;
      console::info("grpc stats connected", {{"addr", core::commandServerAddress()}});
      // Counted at the first sample, not at the connect: a stream that opens but delivers nothing
      // doesn't move the generation.
      statusStreamGeneration.fetch_add(1);
    }
    lastStatusSampleBootNs.store(boottimeNs());
    lastStatusSampleNs.store(wallNs());
    emitter.Emit("statistics", {statusMessageJson(&status)});
  }
  const grpc::Status end = reader->Finish();
  // A clean end by the server is still a failure for the retry loop, so it can raise the drop
  // event too.
  if (end.ok()) return Error("EOF");
  return grpcError(end);
}

void grpcSubscribeLoop(const Context& ctx, std::string_view name,
                       const std::function<Error(const Context&)>& once, EventEmitter& emitter) {
  logs::runGuarded("grpc-" + std::string(name), [&] {
    bool warned = false;
    std::int64_t lastWarnNs = 0;
    while (!ctx.done()) {
      const std::int64_t start = boottimeNs();
      const Error err = once(ctx);
      // A failure caused by our own cancel is neither logged nor reported as a drop.
      if (err && !ctx.done()) {
        const std::int64_t now = boottimeNs();
        // `warned` isn't reset by a stream that works, so the 30 s limit also holds across
        // reconnects.
        if (!warned || now - lastWarnNs > std::chrono::nanoseconds(kWarnEvery).count()) {
          console::error("grpc subscribe failed, retrying",
                         {{"stream", std::string(name)},
                          {"error", err.message()},
                          {"addr", core::commandServerAddress()}});
          warned = true;
          lastWarnNs = now;
        }
        const std::int64_t lasted = now - start;
        if (lasted >= kDropThresholdNs && closeInProgress.load() == 0) {
          emitter.Emit("vpn-native-drop", {sprintf("[grpc-drop] %s 流已中斷（服務 %llds "
                                                   "後斷開，statistics/sing-box 日誌停供）err=%s",
                                                   std::string(name).c_str(),
                                                   static_cast<long long>(lasted / 1'000'000'000),
                                                   err.message().c_str())});
        }
      }
      if (ctx.waitFor(kRetryWait)) return;
    }
  });
}

std::unique_ptr<StatusStreamTask> startPlatformStatusLoop(const Context& ctx,
                                                          EventEmitter& emitter) {
  const Context child = Context::withCancel(ctx);
  // The emitter is held by reference and must outlive the returned handle. The child context lets
  // the handle stop this task without cancelling the caller's context.
  return std::make_unique<StatusStreamTask>(std::jthread([child, &emitter](std::stop_token st) {
    // Destroying the jthread only requests a stop; this turns the request into a cancel, without
    // which the join would wait on a loop that never ends.
    std::stop_callback onStop(st, [child] { child.cancel(); });
    grpcSubscribeLoop(
        child, "status", [&emitter](const Context& c) { return grpcStatusOnce(c, emitter); },
        emitter);
  }));
}

void stopPlatformStatus() {
  lastStatusSampleNs.store(0);
  lastStatusSampleBootNs.store(0);
}

}  // namespace qm::session
