// The state line of the program files beside the running executable: the core helper (`sbox`,
// `sbox.exe` on Windows) and the installer's uninstaller. Written into the core log at four
// moments of the helper's life ("startup", "init-library", "pipe-eof", "open-ok"), and used once
// at "init-library" to decide whether the helper exists at all.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::corefile {

// The state of one examined file.
struct FileState {
  std::string state;  // "present", "missing" (does not exist) or "staterr" (examining it failed)
  std::int64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> mtime;  // when present
  std::optional<std::chrono::system_clock::time_point> btime;  // when present and recorded
  std::string err;                                             // for "staterr"
};

struct Snapshot {
  FileState sbox;
  FileState uninst;
};

// The error text when the helper is missing: "找不到 VPN 核心檔案 (<helper
// file>)，請確認檔案與主程式在 同一目錄". The UI recognises it by its start, kMissingHelperPrefix.
inline constexpr std::string_view kMissingHelperPrefix = "找不到 VPN 核心檔案";
std::string missingHelperText();

FileState StatFile(const std::string& path);

// The user's name masked in a path or error text: the folder below "Users" or "home" becomes ***,
// and so does the last folder of `homeDir` wherever that folder starts a path.
std::string maskUserPaths(std::string_view text, std::string_view homeDir);
// The same with the process's home folder ($HOME).
std::string maskUserPaths(std::string_view text);

// One line: "[vpn553-core-file...] phase=... exe=... sbox=... uninst=...".
std::string FormatLine(std::string_view phase, std::string_view exe, const Snapshot& snap);
// The snapshot of the files beside `exe` (or, with exeErr, the failure to find exe) as a line.
std::string LineForExe(std::string_view phase, std::string_view exe, const Error& exeErr);

struct CheckResult {
  std::string sboxPath;  // empty when the helper is missing
  std::string line;
  Error err;  // missingHelperText() when the helper is missing
};
// The "init-library" check: the helper's path beside `exe`, unless it is missing. A helper that
// cannot be examined is not an error here (the launch will tell).
CheckResult Check(std::string_view exe);

// ---- Writers (into the core log as a meta line, whether or not the core log is open) ----
// Looks up the running executable and writes LineForExe(phase, ...).
void logCoreFileState(std::string_view phase);
// Check(exe), writing its line; returns the helper's path or the error.
std::pair<std::string, Error> checkCoreFileBesideExe(std::string_view exe);

}  // namespace qm::corefile
