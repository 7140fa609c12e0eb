// The messages the page's runtime posts to the native bridge, decoded from their JSON text.
// Anything the page can send decodes to a message or to the error text the page gets back;
// nothing throws.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::shell {

struct BridgeMessage {
  enum class Kind { Call, Open, Clip, FirstAnswer };
  Kind kind = Kind::Call;
  std::string object, method;  // Call
  nlohmann::json args;         // Call: the argument array (or whatever the page sent)
  std::string url;             // Open
  std::string text;            // Clip
};

struct DecodedBridgeMessage {
  bool ok = false;
  BridgeMessage message;  // when ok
  std::string error;      // otherwise: "malformed bridge message", "malformed bridge call",
                          // "unknown bridge message"
};

DecodedBridgeMessage decodeBridgeMessage(std::string_view raw);

// JSON text with every lone UTF-16 surrogate escape (an emoji cut in half on the page) replaced
// by U+FFFD, so that the rest of the text still parses.
std::string repairLoneSurrogates(std::string_view json);

}  // namespace qm::shell
