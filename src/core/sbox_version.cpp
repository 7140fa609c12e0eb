/*
 * Turns the helper's answer to "version" into one short text. The path is built from the running
 * executable's folder, the helper is run under a deadline, and its output is cut down to the
 * version word. Failures on the way come back as fixed texts, so callers get no separate error.
 */
#include "core/sbox_version.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "logs/logs.h"
#include "platform/exe_path.h"
#include "platform/process_launch.h"

namespace qm::core {

std::string parseSboxVersion(std::string_view output) {
  const std::string_view out = trimSpace(output);
  // "sbox version 1.2.3 linux" gives "1.2.3"; "1.2.3" alone comes back as it is.
  const auto pos = out.find("version");
  if (pos == std::string_view::npos) return std::string(out);
  const std::string_view rest = trimSpace(out.substr(pos + std::string_view("version").size()));
  const auto words = splitFields(rest);
  if (!words.empty()) return std::string(words.front());
  return std::string(rest);
}

std::string getSboxVersionOf(const std::string& helperPath, std::chrono::milliseconds deadline) {
  std::error_code ec;
  if (!std::filesystem::exists(helperPath, ec) || ec) return "not found";
  auto [out, err] = platform::runWithDeadline(helperPath, {"version"}, deadline);
  // Tested before the general error, which would turn a timeout into "unknown".
  if (err.is(platform::kRunDeadline)) {
    logs::appendWindowsBridgeLog(
        "[clientinfo] getSboxVersion timeout after 3s — sbox.exe has no version subcommand; "
        "killed squatter to free pipe");
    return "timeout";
  }
  if (err) return "unknown";
  return parseSboxVersion(out.out);
}

std::string getSboxVersion() {
  auto [exe, err] = platform::executablePath();
  if (err) return "unknown";
  return getSboxVersionOf(platform::pathJoin(platform::pathDir(exe), platform::helperExeName()));
}

}  // namespace qm::core
