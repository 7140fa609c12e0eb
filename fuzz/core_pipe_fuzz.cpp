// Pipe bytes from the helper through the line reader and the engine's line handling.
// The first input byte picks the read chunk size, so line ends fall across reads.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bridge/event_emitter.h"
#include "core/sbox_manager.h"

namespace {

qm::FileOnlyEmitter emitter;

qm::core::SboxManager& manager() {
  static qm::core::SboxManager m(qm::Context::background(), emitter);
  return m;
}

qm::core::SboxProcess& transport() {
  static qm::core::SboxProcess p(qm::Context::withCancel(qm::Context::background()),
                                 qm::platform::LocalSocket{});
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (std::filesystem::temp_directory_path() / "qm-core-pipe-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) != nullptr) {
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    static const std::string logDir = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(logDir, ec);
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const char* p = reinterpret_cast<const char*>(data) + 1;
  std::size_t left = size - 1;
  qm::core::LineScanner scanner([&](char* buf, std::size_t n) -> std::pair<std::size_t, qm::Error> {
    const std::size_t k = std::min({n, chunk, left});
    std::memcpy(buf, p, k);
    p += k;
    left -= k;
    return {k, {}};
  });
  // A call waits for id "1", so responses reach the delivery (and the copy into the waiter).
  manager().awaitResponseForTest("1", transport().serial());
  std::string line;
  while (scanner.scan(line)) {
    if (line.size() > qm::core::kMaxPipeLine) __builtin_trap();
    (void)manager().lineReceived(transport(), line);
  }
  return 0;
}
