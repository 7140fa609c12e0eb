// Clocks and time stamps. Ages and time-outs use monotonic clocks; wall-clock time appears only
// in stamps and reported epoch values.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace qm {

// Nanoseconds on CLOCK_MONOTONIC (does not step, stops during sleep).
std::int64_t monotonicNs();
// Nanoseconds on CLOCK_BOOTTIME (does not step, counts sleep).
std::int64_t boottimeNs();
// Wall-clock nanoseconds since the Unix epoch.
std::int64_t wallNs();
std::int64_t wallMs();

// Local time as RFC 3339 with whole seconds and the zone offset: 2026-01-02T15:04:05+08:00,
// or ...Z when the local zone is UTC.
std::string rfc3339Local(
    std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace qm
