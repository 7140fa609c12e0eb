// Shared pieces of the session suites: a private log folder, a recording UI, the stand-in
// opened through a real VPNHelper, and the core log read back.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ui_context.h"
#include "core/core_test_support.h"
#include "logs/logs.h"
#include "session/vpn_helper.h"
#include "testing/sbox_process.h"

namespace qm::session::testsupport {

using namespace std::chrono_literals;

// LOCALAPPDATA points at a fresh folder for the whole test process (set before main), as in
// the core suites.
inline const std::string& logRoot() { return core::testing::testLogRoot(); }
inline const std::string& kLogRootAtStart = logRoot();

inline std::string readFile(const std::string& path) { return core::testing::readText(path); }

inline std::string coreLog() { return readFile(logs::singboxLogPath()); }
inline std::string bridgeLog() {
  logs::flushBridgeLog();
  return readFile(logs::bridgeLogPath());
}

// The UI side of the event channel: records every event with its payload.
class RecordingUi final : public bridge::UiContext {
 public:
  struct Event {
    std::string name;
    nlohmann::json args;
  };
  void emitEvent(std::string_view name, const nlohmann::json& args) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), args});
    }
    cv_.notify_all();
  }
  void showWindow() override {}

  std::vector<Event> named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // The texts of every `name` event (each event's list flattened, in order).
  std::vector<std::string> texts(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : named(name)) {
      const auto& payload = e.args.at(0);
      if (payload.is_array()) {
        for (const auto& t : payload) out.push_back(t.get<std::string>());
      } else {
        out.push_back(payload.get<std::string>());
      }
    }
    return out;
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms);
    }
    return pred();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds guard = 20s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline const std::string kProfile =
    qm::testing::base64(R"({"log":{},"inbounds":[{"type":"tun","tag":"tun-in"}]})");

// A stand-in with `faults` and a VPNHelper connected to it with a profile set.
struct Rig {
  std::unique_ptr<qm::testing::SboxProcess> sbox;
  RecordingUi ui;
  VPNHelper helper;

  explicit Rig(const std::string& faults) {
    logRoot();
    std::string err;
    sbox = qm::testing::SboxProcess::start({.faults = faults}, &err);
    if (!sbox) {
      ADD_FAILURE() << err;
      return;
    }
    sbox->exportEnvironment();
    helper.startup(&ui);
    if (!helper.hasBackend()) {
      ADD_FAILURE() << "no backend";
      return;
    }
    EXPECT_EQ(helper.InitLibrary().message(), "");
    EXPECT_EQ(helper.RequirePermission().message(), "");
    EXPECT_EQ(helper.SetProfile(kProfile).message(), "");
  }
  // Members go in reverse: the helper (its sessions and tasks) first, the stand-in last.
};

// Core-log text written since the mark.
class CoreLogMark {
 public:
  CoreLogMark() : start_(coreLog().size()) {}
  std::string since() const {
    auto all = coreLog();
    return all.size() >= start_ ? all.substr(start_) : all;
  }

 private:
  std::size_t start_;
};

// Lines of `text` that contain `needle`.
inline std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Position of the first line containing `needle`, or npos.
inline std::size_t posOf(const std::string& text, const std::string& needle) {
  return text.find(needle);
}

}  // namespace qm::session::testsupport
