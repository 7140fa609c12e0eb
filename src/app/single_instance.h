// One running instance per user and login session. The first launch serves an abstract Unix
// socket whose name carries the unique id, the uid and the login session; a later launch in the
// same scope connects, hands over its arguments and working directory, and exits. Peers of
// another uid are neither trusted nor answered, so one user's instance can neither block nor
// receive another user's launches.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qm::app {

// "qmvpn-desktop-" directly followed by the brand identifier.
std::string singleInstanceUniqueId();

// The socket name for `uniqueId` in this user's login session.
std::string singleInstanceName(std::string_view uniqueId);

struct SecondLaunch {
  std::vector<std::string> args;  // the launch's arguments, without the program name
  std::string cwd;
};

class SingleInstanceLock {
 public:
  enum class Outcome {
    First,        // this process holds the lock
    Notified,     // another instance holds it and was told of this launch: exit now
    Unavailable,  // the name is held by a process we do not trust, or the socket failed:
                  // run without the lock
  };
  using Handler = std::function<void(const SecondLaunch&)>;

  // Tries to take the lock. With First, `onSecond` runs on the lock's own task for every later
  // launch in the same scope, until the lock is destroyed.
  static std::pair<std::unique_ptr<SingleInstanceLock>, Outcome> acquire(std::string_view uniqueId,
                                                                         const SecondLaunch& self,
                                                                         Handler onSecond,
                                                                         Error* why = nullptr);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

 private:
  struct Impl;
  explicit SingleInstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::app
