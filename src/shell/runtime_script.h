// The script injected at document start into our own pages: window.go.main.<Object>.<Op>,
// window.runtime (events, browser, clipboard) and the Blob-body guard of fetch.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm::shell {

// `manifest`: {"App": ["Op", ...], "VPNHelper": [...]}; `origins`: the page origins that may
// use the bridge (the script does nothing elsewhere).
std::string runtimeScript(const nlohmann::json& manifest, const std::vector<std::string>& origins);

// The name of the script message handler the runtime posts to.
inline constexpr const char* kMessageHandlerName = "qmBridge";

}  // namespace qm::shell
