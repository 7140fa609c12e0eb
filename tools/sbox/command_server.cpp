/*
 * Serves status and log subscriptions over gRPC on the loopback address, with random samples,
 * scripted lines and faults chosen by the number of the stream. Each subscription runs a loop in
 * its own handler: apply a drop or stall, write what is due, then sleep on a shared condition
 * variable until the next event. CommandServer owns the service and the gRPC server; pushed lines
 * and rebuild notes pass through it to the running streams and are ignored while it is not
 * started. Stopping sets the service's flag first, so that the handlers return before the server
 * is torn down.
 */
#include "command_server.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "log_lines.h"
#include "started_service.grpc.pb.h"

namespace sbox {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The attribute lets the compiler check arguments against the format, hence the casts to long long
// for %lld.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Handlers run at the same time on gRPC threads: mu_ guards stopping_ and pushed_, and the
// counters are atomic.
class CommandService final : public daemon_pb::StartedService::Service {
 public:
  explicit CommandService(const Faults& faults) : faults_(faults), openedAt_(Clock::now()) {}

  void stop() {
    {
      // Set under the lock, so a handler cannot check the flag, miss the change and then sleep
      // through the notification.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  void pushLogLines(const std::vector<std::string>& lines) {
    {
      std::lock_guard lock(mu_);
      pushed_.insert(pushed_.end(), lines.begin(), lines.end());
    }
    cv_.notify_all();
  }

  // A status stream in an untilRebuild stall compares the counter on its next pass, at most about
  // 100 ms later.
  void noteRebuild() {
    ++rebuilds_;
    cv_.notify_all();
  }

  grpc::Status SubscribeStatus(grpc::ServerContext* ctx,
                               const daemon_pb::SubscribeStatusRequest* req,
                               grpc::ServerWriter<daemon_pb::Status>* writer) override {
    // Numbers start at 1 and pick both the fault and the random seed, so the nth stream behaves
    // the same in every run.
    const int n = ++statusStreams_;
    const StreamFault* fault = faults_.streamFault(faults_.status, n);
    // The request is in nanoseconds: 500000000 becomes 500 ms, and zero or less means one second.
    // A configured interval overrides it, and the 10 ms floor keeps the loop from spinning.
    milliseconds interval =
        req->interval() > 0 ? milliseconds(req->interval() / 1000000) : milliseconds(1000);
    if (faults_.statusIntervalMs > 0) interval = milliseconds(faults_.statusIntervalMs);
    if (interval < milliseconds(10)) interval = milliseconds(10);
    logf("status stream %d subscribed interval_ms=%lld", n,
         static_cast<long long>(interval.count()));

    std::mt19937_64 rng(static_cast<unsigned long long>(n) * 7919u + 17u);
    std::int64_t upTotal = 0, downTotal = 0;
    const auto start = Clock::now();
    auto next = start;
    int stallRebuilds = -1;  // the rebuild count when an "untilRebuild" stall began
    bool stallEnded = false;
    for (;;) {
      const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      // Negative times switch a fault off, while 0 takes effect at once. The drop is checked
      // before the stall, so a stalled stream can still be dropped.
      if (fault && fault->dropAfterMs >= 0 && elapsed.count() >= fault->dropAfterMs) {
        logf("status stream %d dropped after %lld ms (fault)", n,
             static_cast<long long>(elapsed.count()));
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "status stream dropped");
      }
      bool stalled = !stallEnded && fault && fault->stallAfterMs >= 0 &&
                     elapsed.count() >= fault->stallAfterMs;
      // The first stalled pass records the rebuild count, and only a later rebuild ends the stall:
      // with 2 recorded, 3 ends it. stallEnded is needed because the elapsed time stays past the
      // limit and would start the stall again. Resetting `next` avoids a burst of the samples that
      // fell due meanwhile.
      if (stalled && fault->untilRebuild) {
        if (stallRebuilds < 0) {
          stallRebuilds = rebuilds_.load();
        } else if (rebuilds_.load() > stallRebuilds) {
          stalled = false;
          stallEnded = true;
          next = Clock::now();
          logf("status stream %d stall ended by a rebuild", n);
        }
      }
      if (!stalled && Clock::now() >= next) {
        daemon_pb::Status s;
        const std::int64_t up = std::uniform_int_distribution<std::int64_t>(1000, 200000)(rng);
        const std::int64_t down = std::uniform_int_distribution<std::int64_t>(10000, 2000000)(rng);
        upTotal += up;
        downTotal += down;
        s.set_memory(std::uniform_int_distribution<std::uint64_t>(38u << 20, 64u << 20)(rng));
        s.set_goroutines(std::uniform_int_distribution<int>(28, 64)(rng));
        s.set_connectionsin(std::uniform_int_distribution<int>(2, 24)(rng));
        s.set_connectionsout(std::uniform_int_distribution<int>(2, 24)(rng));
        s.set_trafficavailable(true);
        s.set_uplink(up);
        s.set_downlink(down);
        s.set_uplinktotal(upTotal);
        s.set_downlinktotal(downTotal);
        if (!writer->Write(s)) return grpc::Status(grpc::StatusCode::CANCELLED, "subscriber gone");
        // Adding to the planned time instead of the current one keeps the cadence from drifting.
        next += interval;
      }
      // Wake for the next sample, a fault deadline, a stop or the subscriber leaving.
      auto wake = stalled ? Clock::now() + milliseconds(100) : next;
      if (fault && fault->dropAfterMs >= 0)
        wake = std::min(wake, start + milliseconds(fault->dropAfterMs));
      if (fault && fault->stallAfterMs >= 0 && !stalled && !stallEnded) {
        wake = std::min(wake, start + milliseconds(fault->stallAfterMs));
      }
      // Cancellation by the subscriber does not signal cv_, so this cap bounds how long it goes
      // unnoticed.
      wake = std::min(wake, Clock::now() + milliseconds(100));
      if (waitUntil(wake) || ctx->IsCancelled()) {
        return ctx->IsCancelled()
                   ? grpc::Status(grpc::StatusCode::CANCELLED, "subscriber gone")
                   : grpc::Status(grpc::StatusCode::UNAVAILABLE, "command server closed");
      }
    }
  }

  grpc::Status SubscribeLog(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                            grpc::ServerWriter<daemon_pb::Log>* writer) override {
    const int n = ++logStreams_;
    const StreamFault* fault = faults_.streamFault(faults_.log, n);
    logf("log stream %d subscribed", n);
    std::mt19937_64 rng(static_cast<unsigned long long>(n) * 104729u + 3u);
    // Points into faults_.logScript, which must not change while a stream runs.
    std::vector<const LogStep*> steps;
    for (const auto& s : faults_.logScript) {
      if (s.when.matches(n)) steps.push_back(&s);
    }
    std::size_t nextStep = 0;
    std::size_t pushedPos;
    {
      // A new stream starts at the current end of pushed_, so it receives only lines pushed after
      // it subscribed.
      std::lock_guard lock(mu_);
      pushedPos = pushed_.size();
    }
    const auto start = Clock::now();
    const milliseconds batch(faults_.logBatchMs);
    auto nextBatch = start;
    for (;;) {
      const auto now = Clock::now();
      const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start);
      if (fault && fault->dropAfterMs >= 0 && elapsed.count() >= fault->dropAfterMs) {
        logf("log stream %d dropped after %lld ms (fault)", n,
             static_cast<long long>(elapsed.count()));
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "log stream dropped");
      }
      // Unlike a status stall, this one lasts until the stream ends. Due steps and pushed lines
      // are held back, not written.
      const bool stalled =
          fault && fault->stallAfterMs >= 0 && elapsed.count() >= fault->stallAfterMs;
      const std::int64_t uptime =
          std::chrono::duration_cast<std::chrono::seconds>(now - openedAt_).count();
      std::vector<std::string> lines;
      if (!stalled) {
        // Steps go out in script order: one due at 200 ms listed behind one due at 500 ms waits
        // until 500 ms.
        while (nextStep < steps.size() && elapsed.count() >= steps[nextStep]->afterMs) {
          for (const auto& t : steps[nextStep]->lines) lines.push_back(expandLine(t, uptime, rng));
          ++nextStep;
        }
        {
          std::lock_guard lock(mu_);
          for (; pushedPos < pushed_.size(); ++pushedPos)
            lines.push_back(expandLine(pushed_[pushedPos], uptime, rng));
        }
        if (faults_.logDefault && now >= nextBatch) {
          auto t = trafficBatch(uptime, rng);
          lines.insert(lines.end(), t.begin(), t.end());
          nextBatch += batch;
        }
      }
      if (!lines.empty()) {
        daemon_pb::Log log;
        for (const auto& l : lines) {
          auto* m = log.add_messages();
          m->set_level(static_cast<daemon_pb::LogLevel>(levelOf(l)));
          m->set_message(l);
        }
        if (!writer->Write(log))
          return grpc::Status(grpc::StatusCode::CANCELLED, "subscriber gone");
      }
      auto wake = Clock::now() + milliseconds(100);
      if (!stalled && faults_.logDefault) wake = std::min(wake, nextBatch);
      if (!stalled && nextStep < steps.size())
        wake = std::min(wake, start + milliseconds(steps[nextStep]->afterMs));
      if (fault && fault->dropAfterMs >= 0)
        wake = std::min(wake, start + milliseconds(fault->dropAfterMs));
      if (waitUntil(wake) || ctx->IsCancelled()) {
        return ctx->IsCancelled()
                   ? grpc::Status(grpc::StatusCode::CANCELLED, "subscriber gone")
                   : grpc::Status(grpc::StatusCode::UNAVAILABLE, "command server closed");
      }
    }
  }

 private:
  // Waits until `t`, a stop, or new pushed lines; true once the server is stopping.
  bool waitUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    // Taken under the lock, so a push during the wait always differs from it. Lines pushed before
    // this point go out on the caller's next timed pass.
    const std::size_t seen = pushed_.size();
    cv_.wait_until(lock, t, [&] { return stopping_ || pushed_.size() != seen; });
    return stopping_;
  }

  // A reference: the Faults object must outlive the service.
  const Faults& faults_;
  const Clock::time_point openedAt_;
  std::atomic<int> statusStreams_{0};
  std::atomic<int> logStreams_{0};
  std::atomic<int> rebuilds_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Append-only, since every log stream keeps its own index into it.
  std::vector<std::string> pushed_;
};

CommandServer::CommandServer(const Faults& faults, int port) : faults_(faults), port_(port) {}

CommandServer::~CommandServer() { stop(); }

bool CommandServer::start(std::string& err) {
  service_ = std::make_unique<CommandService>(faults_);
  grpc::ServerBuilder builder;
  int selected = 0;
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &selected);
  // Another process on the same port must make this fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  // A port of 0 means that the bind failed. Clearing both pointers makes stop() and the forwarding
  // methods do nothing afterwards.
  if (!server_ || selected == 0) {
    server_.reset();
    service_.reset();
    err = "start command server: listen tcp " + addr + ": bind: address already in use";
    return false;
  }
  logf("command server listening on %s", addr.c_str());
  return true;
}

// Does nothing when not started or already stopped, so the destructor can call it again.
void CommandServer::stop() {
  if (!server_) return;
  service_->stop();
  // Streams end on their own at the stop flag; the deadline only bounds a subscriber that
  // does not take the final status.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  // Returns only after the handlers have ended; the service they run in may be destroyed only
  // then.
  server_->Wait();
  server_.reset();
  service_.reset();
  logf("command server stopped");
}

void CommandServer::pushLogLines(const std::vector<std::string>& lines) {
  if (service_) service_->pushLogLines(lines);
}

void CommandServer::noteRebuild() {
  if (service_) service_->noteRebuild();
}

}  // namespace sbox
