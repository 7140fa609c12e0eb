// The client's side of the pipe identity (kept apart from pipe_identity.cpp so the helper
// stand-in, which shares the derivation, does not pull in the client's log files).
#include "core/pipe_identity.h"
#include "logs/logs.h"

namespace qm::core {

std::pair<WindowsPipeIdentity, Error> deriveWindowsPipeIdentity() {
  auto [id, err] = derivePipeIdentity();
  if (id.overrideRejected)
    logs::appendWindowsBridgeLog("reject unsupported SBOX_PIPE_NAME override");
  if (err) return {WindowsPipeIdentity{}, err};
  return {WindowsPipeIdentity{id.pipeName, id.logonSid, id.authKey}, {}};
}

}  // namespace qm::core
