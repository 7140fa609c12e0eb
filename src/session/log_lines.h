// Core log lines on their way from the log stream to the UI and the core log file: one
// `sing-box-log` event per batch, the connection-rate alarm, the readable note for each automatic
// node switch, and the batch's lines in the core log under one time stamp.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/event_emitter.h"

namespace qm::session {

// Counts new inbound connections per wall-clock second; a finished second with more than 100
// of them is reported when the first batch of a later second arrives.
class ConnrateState {
 public:
  struct Tick {
    bool report = false;
    std::int64_t count = 0;   // of the finished window
    std::int64_t window = 0;  // its Unix second
  };
  Tick tick(std::int64_t nowSec, std::int64_t n);

 private:
  std::mutex mu_;
  std::int64_t windowSec_ = 0;
  std::int64_t windowCount_ = 0;
};

// The process-wide counter.
ConnrateState& connrateState();

// The "[Net] urltest selected ..." note for a line in which the urltest group switched nodes,
// or "" when the line is no such switch.
std::string urltestNote(std::string_view line);

// The whole handling of one batch: `emitter` is the VPNHelper for lines the UI may see, or a
// FileOnlyEmitter for withheld ones. An empty batch does nothing at all. The size check of the
// core log runs on the one rotation worker, never on the caller.
void processSingboxLogLines(EventEmitter& emitter, const std::vector<std::string>& lines);
// The same, with the connection-rate window taken at `nowSec` (tests, benchmarks).
void processSingboxLogLinesAt(EventEmitter& emitter, const std::vector<std::string>& lines,
                              std::int64_t nowSec, ConnrateState& rate);

// Number of size checks the rotation worker has finished (tests).
std::uint64_t rotationChecksDone();

}  // namespace qm::session
