// sbox: the core-helper stand-in for development, demos and tests.
//   sbox version   prints its version
//   sbox           serves the session's pipe until SIGTERM or SIGINT
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/command_port.h"
#include "core/pipe_identity.h"
#include "faults.h"
#include "helper.h"

namespace {

constexpr const char* kVersion = "1.0.0-standin";

int printVersion(const sbox::Faults& faults) {
  if (faults.versionHang) {
    // Like a helper that ignores the argument and keeps running.
    for (;;) ::pause();
  }
  if (faults.versionOutput) {
    std::printf("%s\n", faults.versionOutput->c_str());
  } else {
    std::printf("sbox version %s (core helper stand-in)\n", kVersion);
  }
  return faults.versionExitCode;
}

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  auto faults = sbox::Faults::fromEnvironment(err);
  if (!faults) {
    std::fprintf(stderr, "sbox: %s\n", err.c_str());
    return 2;
  }
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) return printVersion(*faults);
  if (argc >= 2) {
    std::fprintf(stderr, "usage: sbox [version]\n");
    return 2;
  }

  // Signals are taken by one thread; block them everywhere else before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [identity, ierr] = qm::core::derivePipeIdentity();
  if (ierr) {
    sbox::logf("cannot derive the pipe identity: %s", ierr.message().c_str());
    return 1;
  }
  if (identity.overrideRejected) sbox::logf("reject unsupported SBOX_PIPE_NAME override");

  sbox::Helper helper(std::move(*faults), std::move(identity), qm::core::commandServerPort());
  std::thread signals([&helper, set] {
    int sig = 0;
    sigwait(&set, &sig);
    sbox::logf("signal %d received", sig);
    helper.requestStop();
  });
  const int rc = helper.run();
  if (rc != 0) {
    // The listener never came up: nobody will signal us, so end now.
    std::fflush(stderr);
    ::_exit(rc);
  }
  signals.join();
  return rc;
}
