/*
 * Chooses the command server's port and builds the loopback address from it.
 */
#include "core/command_port.h"

#include <cstdlib>
#include <string_view>

namespace qm::core {

int commandServerPort() {
#if QM_DEVELOPMENT
  if (const char* text = std::getenv("SBOX_CMD_PORT"); text != nullptr && *text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The whole text must be a number from 1 to 65535; "8964x", "0" and "65536" fall through to
    // the fixed port.
    if (end != text && *end == '\0' && v > 0 && v < 65536) return static_cast<int>(v);
  }
#endif
  return kCommandServerPort;
}

std::string commandServerAddress() { return "127.0.0.1:" + std::to_string(commandServerPort()); }

}  // namespace qm::core
