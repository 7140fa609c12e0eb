// Where the core helper's command server listens: 127.0.0.1:8964. Development builds let tests
// running side by side move it with SBOX_CMD_PORT (read by the helper stand-in and the client
// alike); release builds always use 8964.
#pragma once
#include <string>

namespace qm::core {

inline constexpr int kCommandServerPort = 8964;

int commandServerPort();
std::string commandServerAddress();  // "127.0.0.1:<port>"

}  // namespace qm::core
