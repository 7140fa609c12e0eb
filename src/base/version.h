// The client's version: one constant for the client information, the version check and the
// forwarder's default User-Agent (the UI keeps its own copy).
#pragma once

namespace qm {

inline constexpr const char* kClientVersion = QM_CLIENT_VERSION;

}  // namespace qm
