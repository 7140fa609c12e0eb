// The record of a resume observation, sent to the UI as the JSON text of the
// "vpn-windows-network-reset" event (the UI listens by that name).
#pragma once
#include <cstdint>
#include <string>

namespace qm::session {

inline constexpr const char* kResumeEvent = "vpn-windows-network-reset";

struct ResumeObservation {
  std::string Phase;              // "started" or "result"
  bool Success = false;           // the core was seen alive with a fresh sample
  bool PipeAlive = false;         // from GetStatus
  std::int64_t SampleAgeMs = -1;  // -1 when there is no sample
  std::int64_t Generation = 0;    // status stream generation
  std::string Reason;             // left out of the JSON when empty
  std::int64_t ObservedAt = 0;    // Unix milliseconds

  // Keys in the field order: phase, success, pipeAlive, sampleAgeMs, generation, reason,
  // observedAt.
  std::string toJson() const;
};

// A sample counts as fresh when the pipe is alive and it is at most 3000 ms old.
bool sampleIsFresh(bool pipeAlive, std::int64_t sampleAgeMs);

}  // namespace qm::session
