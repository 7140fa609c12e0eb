/*
 * Calls back when the machine wakes from sleep, by listening for logind's signal on the system bus
 * from a thread of its own. start() fills the shared Impl before it creates the thread, which then
 * connects, checks that logind is there, subscribes and loops until it is told to stop. An eventfd
 * carries the stop request from the destructor, and an atomic flag shows whether the loop is
 * running.
 */
#include "platform/sleep_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qm::platform {

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
}  // namespace

struct SleepWatch::Impl {
  std::function<void()> onResume;
  std::function<void(const std::string&)> onUnavailable;
  std::string address;
  int stopFd = -1;
  std::atomic<bool> listening{false};
  std::jthread thread;

  // logind sends true before sleep and false after it, so false is the one that matters. The
  // callback runs on the watcher thread and must not destroy the SleepWatch, whose destructor
  // joins that thread.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int goingToSleep = 0;
    if (sd_bus_message_read(m, "b", &goingToSleep) < 0) return 0;
    if (!goingToSleep && self->onResume) self->onResume();
    return 0;
  }

  void unavailable(const std::string& why) {
    if (onUnavailable) onUnavailable(why);
  }

  void run() {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      if (bus) sd_bus_unref(bus);
      unavailable(std::string("no system bus: ") + std::strerror(-r));
      return;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s", kLogind);
    // Subscribing can succeed even when nobody owns the name, so without this question a system
    // lacking logind would look as if it were being watched.
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_slot* slot = nullptr;
    if (r >= 0 && owned) {
      r = sd_bus_match_signal(bus, &slot, kLogind, "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForSleep", &Impl::onSignal,
                              this);
    }
    if (r < 0 || !owned) {
      sd_bus_flush_close_unref(bus);
      unavailable(r < 0 ? std::string("bus error: ") + std::strerror(-r)
                        : std::string("no logind on the system bus"));
      return;
    }
    listening.store(true);
    for (;;) {
      // Handles queued messages until none is left before sleeping: some may already have been
      // read from the socket, and poll() would not report those.
      r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {stopFd, POLLIN, 0}};
      int timeoutMs = 1000;
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
                                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
        // The bus gives an absolute time in microseconds on the monotonic clock. Rounding up turns
        // 1500 us into 2 ms; rounding down would wake too early and spin until the time came.
        const std::uint64_t left = until > now ? (until - now + 999) / 1000 : 0;
        if (left < static_cast<std::uint64_t>(timeoutMs)) timeoutMs = static_cast<int>(left);
      }
      const int pr = ::poll(fds, 2, timeoutMs);
      if (pr < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
    }
    // A connection lost after this point of success is visible through listening() alone;
    // onUnavailable covers failures during setup.
    listening.store(false);
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

SleepWatch::SleepWatch() : impl_(std::make_unique<Impl>()) {}

// Returns an object even on failure. onUnavailable may run on the caller's thread, when the
// eventfd cannot be made, or later on the watcher thread.
std::unique_ptr<SleepWatch> SleepWatch::start(std::function<void()> onResume,
                                              std::function<void(const std::string&)> onUnavailable,
                                              const std::string& busAddress) {
  std::unique_ptr<SleepWatch> w(new SleepWatch());
  Impl* impl = w->impl_.get();
  impl->onResume = std::move(onResume);
  impl->onUnavailable = std::move(onUnavailable);
  impl->address = busAddress;
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopFd < 0) {
    if (impl->onUnavailable) impl->onUnavailable(std::string("eventfd: ") + std::strerror(errno));
    return w;
  }
  impl->thread = std::jthread([impl] { impl->run(); });
  return w;
}

// The order is signal, join, close: the thread still polls the descriptor until it has been
// joined. It does not read the counter, so the stop request stays visible even if it arrives
// before the loop begins.
SleepWatch::~SleepWatch() {
  if (impl_->stopFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stopFd, &one, sizeof one);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

bool SleepWatch::listening() const { return impl_->listening.load(); }

}  // namespace qm::platform
