// Shared pieces of the core module's tests: a private log folder, a recording emitter, and the
// server end of a pipe that the test drives line by line.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/event_emitter.h"
#include "core/pipe_identity.h"
#include "core/sbox_process.h"
#include "logs/logs.h"
#include "platform/local_socket.h"

namespace qm::core::testing {

// Points LOCALAPPDATA at a fresh folder for the whole test binary run.
inline const std::string& testLogRoot() {
  static const std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-core-test-XXXXXX").string();
    const char* dir = ::mkdtemp(tmpl.data());
    EXPECT_NE(dir, nullptr);
    ::setenv("LOCALAPPDATA", tmpl.c_str(), 1);
    static std::string removeAtExit;
    removeAtExit = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return tmpl;
  }();
  return root;
}

// Set before main, while the process has one thread (setenv races with any reader).
inline const std::string& kTestLogRootAtStart = testLogRoot();

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Bridge-log text written since the mark.
class BridgeLog {
 public:
  BridgeLog() {
    testLogRoot();
    logs::flushBridgeLog();
    start_ = readText(logs::bridgeLogPath()).size();
  }
  std::string since() const {
    logs::flushBridgeLog();
    auto all = readText(logs::bridgeLogPath());
    return all.size() >= start_ ? all.substr(start_) : all;
  }

 private:
  std::size_t start_ = 0;
};

// Polls `pred` until it holds or a generous hang guard passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RecordingEmitter final : public EventEmitter {
 public:
  struct Event {
    std::string name;
    std::vector<std::string> args;
  };
  void Emit(std::string_view name, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(name), args});
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

inline std::string uniquePipeName(const char* tag) {
  static std::atomic<int> n{0};
  return std::string("qm-core-test-") + tag + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(n.fetch_add(1));
}

// The helper's end of one pipe: reads the client's lines and writes raw bytes back.
class PeerEnd {
 public:
  explicit PeerEnd(platform::LocalSocket sock)
      : sock_(std::move(sock)),
        scanner_([this](char* b, std::size_t n) { return sock_.read(b, n); }) {}
  bool readLine(std::string& line) { return scanner_.scan(line); }
  void write(std::string_view bytes) { ASSERT_FALSE(sock_.writeAll(bytes)) << "peer write failed"; }
  void close() { sock_.close(); }
  platform::LocalSocket& socket() { return sock_; }

 private:
  platform::LocalSocket sock_;
  LineScanner scanner_;
};

// A listener the test controls; accept() hands over the next client as a PeerEnd.
class FakeHelperPipe {
 public:
  FakeHelperPipe() : name_("\\\\.\\pipe\\" + uniquePipeName("pipe")) {
    auto [l, err] = platform::LocalListener::listen(localSocketName(name_));
    EXPECT_FALSE(err) << err.message();
    listener_ = std::move(l);
  }
  // The pipe path a client dials.
  const std::string& name() const { return name_; }
  std::unique_ptr<PeerEnd> accept() {
    auto [s, err] = listener_.accept(std::chrono::seconds(10));
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(s.valid());
    return std::make_unique<PeerEnd>(std::move(s));
  }

 private:
  std::string name_;
  platform::LocalListener listener_;
};

}  // namespace qm::core::testing
