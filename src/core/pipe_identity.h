// The helper pipe's identity, derived the same way by the client and by the elevated helper:
// the pipe name and the auth key both come from the signed-in session (user, logon value,
// session number), so every session has its own pipe and key and the key is never stored.
//
//   pipe name = \\.\pipe\betoriq-vpn-sbox-<first 8 bytes of SHA-256(user|logon|session), hex>
//   auth key  = hex SHA-256(label|user|logon|session)     (label: the QM_AUTH_KEY_LABEL setting)
//
// Development builds also accept the test pipe \\.\pipe\betoriq-vpn-sbox-e2e through
// SBOX_PIPE_NAME (key: hex SHA-256(label|pipe name)); release builds ignore the variable.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/session_identity.h"

namespace qm::core {

inline constexpr std::string_view kPipePathPrefix = "\\\\.\\pipe\\";
inline constexpr std::string_view kPipeBaseName = "betoriq-vpn-sbox";
inline constexpr std::string_view kE2ePipeName = "\\\\.\\pipe\\betoriq-vpn-sbox-e2e";

struct PipeIdentity {
  std::string pipeName;           // full pipe path, \\.\pipe\...
  std::string logonSid;           // empty with the test override
  std::string authKey;            // 64 lowercase hex digits; never log it
  std::uint32_t uid = 0;          // the user whose session this is (the peer the helper accepts)
  bool overrideRejected = false;  // SBOX_PIPE_NAME was set to something other than the test name
};

// The auth-key label of this build.
std::string_view authKeyLabel();

// Pure derivations (for both sides and for tests).
PipeIdentity derivePipeIdentityFor(const platform::SessionIdentity& session,
                                   std::string_view label);
PipeIdentity deriveTestPipeIdentity(std::string_view pipeName, std::string_view label);

// Reads SBOX_PIPE_NAME (development builds only) and the session identity of this process.
// Writes nothing anywhere; the caller reports `overrideRejected` as it sees fit.
std::pair<PipeIdentity, Error> derivePipeIdentity();

// The client's entry point: derivePipeIdentity, and the bridge-log line
// "reject unsupported SBOX_PIPE_NAME override" when the override was refused.
struct WindowsPipeIdentity {
  std::string pipeName;
  std::string logonSid;
  std::string authKey;
};
std::pair<WindowsPipeIdentity, Error> deriveWindowsPipeIdentity();

// The local socket that stands for a pipe path: the part after \\.\pipe\. Development builds
// append ".<SBOX_PIPE_SCOPE>" when that variable is set, so tests running side by side get
// separate sockets for the same pipe name (client and helper read the same variable).
std::string localSocketName(std::string_view pipeName);

// Lowercase hex of SHA-256 over `text`.
std::string sha256Hex(std::string_view text);

}  // namespace qm::core
