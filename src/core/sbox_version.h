// The core helper's version, as the client information reports it: the helper beside the
// executable is run without elevation with the single argument "version" (killed after 3 s).
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace qm::core {

// The version text: the helper's version, "not found" (no helper beside the executable),
// "timeout" (it did not answer within 3 s) or "unknown" (anything else).
std::string getSboxVersion();

// The same for the helper at `helperPath`, with the given deadline.
std::string getSboxVersionOf(const std::string& helperPath,
                             std::chrono::milliseconds deadline = std::chrono::seconds(3));

// The version in the helper's output: trimmed; when it contains "version", the first word after
// the first "version" (or the trimmed rest when there is no word); otherwise the whole output.
std::string parseSboxVersion(std::string_view output);

}  // namespace qm::core
