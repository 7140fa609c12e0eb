// Test support: a private message bus (its own dbus-daemon, configuration and address) with a
// small stand-in of the login manager that announces sleep and wake-up.
#pragma once
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qm::platform::testing {

// Starts a dbus-daemon in a temporary folder and stops it on destruction, so it has to outlive the
// connections made to it. The constructor does not report failure itself; check ok() before using
// address().
class PrivateBus {
 public:
  PrivateBus() {
    // mkdtemp replaces the X characters in place, so it needs a writable string. dir_ is set only
    // on success, and the destructor removes nothing while it is empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-bus-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    const std::string conf = dir_ + "/bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string cmd =
        "dbus-daemon --config-file=" + conf + " --fork --print-address=1 --print-pid=1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[512];
    // The daemon prints its address and its pid, one per line. The "unix:" prefix tells them
    // apart, so their order does not matter.
    for (int i = 0; i < 2 && ::fgets(line, sizeof line, p) != nullptr; ++i) {
      std::string l = line;
      while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
      if (l.rfind("unix:", 0) == 0) {
        address_ = l;
      } else {
        pid_ = std::atoi(l.c_str());
      }
    }
    ::pclose(p);
  }
  ~PrivateBus() {
    // The guard matters: kill with -1, the initial value, would signal every process this user may
    // signal.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string dir_;
  std::string address_;
  int pid_ = -1;
};

// Owns the login manager's name on the bus and sends PrepareForSleep.
class LogindStandin {
 public:
  explicit LogindStandin(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    // The address and the client mode must be set before the start. Client mode makes sd-bus
    // register with the daemon, which a message bus requires.
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      return;
    }
    ok_ = sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
  }
  ~LogindStandin() {
    // Also releases a bus whose start failed, since the constructor leaves bus_ set.
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  LogindStandin(const LogindStandin&) = delete;
  LogindStandin& operator=(const LogindStandin&) = delete;

  bool ok() const { return ok_; }
  // goingToSleep true: the machine is about to sleep; false: it has woken up.
  bool prepareForSleep(bool goingToSleep) {
    const int r =
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", goingToSleep ? 1 : 0);
    // Flushing sends the queued signal before this returns, without an event loop.
    return r >= 0 && sd_bus_flush(bus_) >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
};

}  // namespace qm::platform::testing
