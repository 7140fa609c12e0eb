// The two diagnostic lines the transport and the engine write through other modules: the
// late-response line of the adapter diagnostics and the core-file state line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::core {

// "[vpn447-late-rsp-ok] ..." or "[vpn447-late-rsp-err] ... err=..." for a response that arrived
// after its request had timed out.
std::string lateResponseLine(std::string_view id, std::string_view method, std::int64_t sinceSendMs,
                             bool success, std::string_view errMessage);

// The core-file state line for `phase` ("pipe-eof"...), written to the core log.
void writeCoreFileState(std::string_view phase);

}  // namespace qm::core
