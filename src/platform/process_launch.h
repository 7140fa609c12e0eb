// Starting other programs: short-lived ones with a deadline and captured output, and the core
// helper with elevation, detached from this process. No shell is ever involved: every program
// gets an argument vector.
//
// On Linux: posix_spawn; elevation is a direct spawn when the effective uid is already 0, else
// pkexec. The helper's pipe is an abstract Unix socket (see local_socket.h).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::platform {

// ---- Short-lived programs ----

struct RunOutput {
  std::string out;      // standard output (at most maxOutput bytes are kept)
  bool exited = false;  // ended by exit (not by a signal)
  int exitCode = -1;    // its exit status when exited
};

// Kind of a run that reached its deadline (the program was killed).
extern const ErrorKind kRunDeadline;
// Kind of a program that could not be started at all (missing file, not executable...).
extern const ErrorKind kRunNotStarted;

// Runs `program` (a path; no PATH search) with `args` as argv[1..]. Standard input is /dev/null,
// standard output is captured, standard error is discarded. The program runs in a process group
// of its own; at the deadline the whole group is killed and kRunDeadline is returned. A non-zero
// exit or an end by a signal is an error too (the output is still returned).
std::pair<RunOutput, Error> runWithDeadline(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds deadline,
                                            std::size_t maxOutput = 64 * 1024);

// ---- Elevated helper launch ----

// Kind of an elevation the user refused (prompt dismissed or authorisation denied).
extern const ErrorKind kElevationCancelled;

struct ElevatedLaunch {
  std::string program;  // absolute path of the helper
  std::vector<std::string> args;
  // Polled while a prompt may be up: true once the new helper serves its pipe.
  std::function<bool()> started;
  // Ends the wait (the launch then fails); a prompt still up is withdrawn.
  Context ctx;
};

// Starts a helper with administrator rights, detached from this process: a session of its own,
// standard streams not connected to this process, no other inherited descriptor, so it outlives
// this process and a later run can reuse it.
class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;
  // Returns once the launch is accepted (past any prompt), or its failure: an error of kind
  // kElevationCancelled when the user refused, any other error otherwise.
  virtual Error launchElevated(const ElevatedLaunch& launch) = 0;
};

// The system's launcher: spawns directly when the effective uid is 0, else through pkexec.
// With pkexec the launch is accepted when the helper's pipe appears or pkexec has handed over to
// the helper (the authorisation passed); exit 126, or 127 with "Not authorized", is the user's
// refusal; a missing pkexec, no authentication agent or any other exit is a plain failure.
HelperLauncher& systemHelperLauncher();

// A launcher that always goes through the given pkexec program, whatever the effective uid (tests
// give it a stand-in for pkexec).
std::unique_ptr<HelperLauncher> makePkexecLauncher(std::string pkexecPath);

// Reaps launched helpers that have ended since (they stay children of this process).
void reapLaunchedHelpers();

// ---- Pipe owner ----

// True when some process listens on the abstract local socket `name` (looked up without
// connecting to it).
bool localNameListening(std::string_view name);

// A check for ElevatedLaunch::started: true once a socket listens on `name` that did not listen
// when this was called (told apart by the socket's inode). A server already there (a helper of
// another build, another user's squatter) is not the helper being launched.
std::function<bool()> newLocalListener(std::string name);

struct ResidualKill {
  bool killed = false;
  std::string detail;  // what was found and done, for the log
};

// Ends the process that serves `name`, but only when it runs as this process's own (real) uid
// and that uid is not 0: a non-elevated squatter. An elevated helper and other users' processes
// are left alone. Never looks processes up by name. Waits briefly for the name to be released.
ResidualKill killSquatterServing(std::string_view name);

// ---- Trust of the helper file ----

// Checks that `path` (after resolving links) and every folder above it are owned by root and
// writable by nobody else: no group or other write bit anywhere on the way. Returns the resolved
// path, which is the one to start (a link could be changed after the check).
std::pair<std::string, Error> verifyRootOwnedPath(const std::string& path);

}  // namespace qm::platform
