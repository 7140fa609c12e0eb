// Process-wide flags of the VPN session that other tasks read without locks.
#pragma once
#include <atomic>
#include <cstdint>

namespace qm::session {

// Non-zero while a close of the tunnel is running: stream losses then are expected and raise
// no drop event. Owned by the session front (set around CloseVpn).
inline std::atomic<std::int32_t> closeInProgress{0};

}  // namespace qm::session
