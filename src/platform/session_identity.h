// The identity of the signed-in session a process acts for: the values from which the helper
// pipe's name and auth key are derived. On Linux the user is S-1-22-1-<uid>; the logon value
// comes from the logind session, else the kernel audit session, else the boot id; the session
// number is the audit session id when one is set, else 0.
//
// A process running as root on behalf of a user (started through pkexec or sudo) reports that
// user's values: PKEXEC_UID, else SUDO_UID, names the user; the logind and audit sessions are
// inherited from the invoking process and so match what the user's own processes see.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace qm::platform {

struct SessionIdentity {
  std::uint32_t uid = 0;  // the user the identity belongs to
  std::string userSid;    // "S-1-22-1-<uid>"
  std::string logonSid;   // a logon value in SID form, never empty on success
  std::uint32_t session = 0;
};

// Failures carry the texts the callers wrap: "get current token user failed: ...",
// "current logon SID not found", "get session id failed: ...".
std::pair<SessionIdentity, Error> currentSessionIdentity();

// The uid a root process acts for (PKEXEC_UID, else SUDO_UID), when it is root and one is set
// and valid; otherwise the real uid of the process.
std::uint32_t invokingUid();

}  // namespace qm::platform
