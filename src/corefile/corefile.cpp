/*
 * Examines the helper and the uninstaller beside an executable and renders the result as one log
 * line of blank-separated key=value fields. Check and LineForExe both take a snapshot of the two
 * files and hand it to FormatLine; Check also turns a missing helper into an error. Paths and
 * error texts pass through maskUserPaths and then field, so user names are masked before blanks
 * become "_". Writing the line is left to the caller.
 */
#include "corefile/corefile.h"

#include <re2/re2.h>

#include <cinttypes>
#include <cstdlib>

#include "base/clock.h"
#include "base/text.h"
#include "platform/exe_path.h"
#include "platform/file_info.h"

namespace qm::corefile {

std::string missingHelperText() {
  return std::string(kMissingHelperPrefix) + " (" + std::string(platform::helperExeName()) +
         ")，請確認檔案與主程式在同一目錄";
}

namespace {

// Words of `text` joined with "_"; "none" when empty; cut to `limit` characters plus "…".
std::string field(std::string_view text, std::size_t limit) {
  std::string out;
  for (auto piece : splitFields(text)) {
    if (!out.empty()) out.push_back('_');
    out.append(piece);
  }
  if (out.empty()) return "none";
  // The limit counts characters, not bytes, and the "…" comes on top: 40 letters with limit 32
  // give 32 letters plus "…".
  if (utf8Length(out) > limit) {
    out = std::string(utf8Prefix(out, limit));
    out.append("…");
  }
  return out;
}

std::string timeText(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? rfc3339Local(*t) : "none";
}

// Bytes from 0x80 up belong to UTF-8 names. The cast matters where char is signed, since such
// bytes would then be negative and fail the comparison.
bool isPathChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '/' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string maskUserPaths(std::string_view text, std::string_view homeDir) {
  std::string out(text);
  // The home folder itself, wherever it starts a path: /var/lib/alice/x -> /var/lib/***/x.
  while (homeDir.size() > 1 && homeDir.back() == '/') homeDir.remove_suffix(1);
  const auto slash = homeDir.find_last_of('/');
  if (homeDir.size() > 1 && slash != std::string_view::npos && slash + 1 < homeDir.size()) {
    const std::string masked = std::string(homeDir.substr(0, slash + 1)) + "***";
    std::size_t pos = 0;
    while ((pos = out.find(homeDir, pos)) != std::string::npos) {
      const std::size_t end = pos + homeDir.size();
      // With home "/root", the hit inside "/mnt/root/qm" follows a "t" and is left alone, while
      // one after a blank counts.
      const bool startsPath = pos == 0 || !isPathChar(out[pos - 1]);
      const bool endsFolder = end == out.size() || out[end] == '/' || !isPathChar(out[end]);
      if (startsPath && endsFolder) {
        out.replace(pos, homeDir.size(), masked);
        pos += masked.size();
      } else {
        pos = end;
      }
    }
  }
  // The name runs up to the next separator, so "Alice Smith" is masked whole. The pattern is
  // compiled once and never destroyed.
  static const RE2& users = *new RE2(R"((?i)([\\/](?:Users|home)[\\/])[^\\/]+)");
  RE2::GlobalReplace(&out, users, R"(\1***)");
  return out;
}

std::string maskUserPaths(std::string_view text) {
  const char* home = std::getenv("HOME");
  return maskUserPaths(text, home != nullptr ? home : "");
}

FileState StatFile(const std::string& path) {
  platform::FileInfo info;
  const Error err = platform::statFileInfo(path, info);
  FileState st;
  // Must come before the general error, because Check rejects a helper for "missing" but not for
  // "staterr".
  if (err.is(platform::kFileNotExist)) {
    st.state = "missing";
  } else if (err) {
    st.state = "staterr";
    st.err = err.message();
  } else {
    st.state = "present";
    st.size = info.size;
    st.mtime = info.mtime;
    st.btime = info.btime;
  }
  return st;
}

std::string FormatLine(std::string_view phase, std::string_view exe, const Snapshot& snap) {
  const char* tag = snap.sbox.state == "missing"   ? "[vpn553-core-file-missing]"
                    : snap.sbox.state == "staterr" ? "[vpn553-core-file-staterr]"
                                                   : "[vpn553-core-file]";
  std::string line = qm::sprintf("%s phase=%s exe=%s sbox=%s", tag, field(phase, 32).c_str(),
                                 field(maskUserPaths(exe), 260).c_str(), snap.sbox.state.c_str());
  if (snap.sbox.state == "present") {
    line += qm::sprintf(" size=%" PRId64 " mtime=%s btime=%s", snap.sbox.size,
                        timeText(snap.sbox.mtime).c_str(), timeText(snap.sbox.btime).c_str());
  } else if (snap.sbox.state == "staterr") {
    // Masking has to precede field: "_" is a path character, so in "stat_/srv/people/dave/x" the
    // home folder would no longer seem to start a path.
    line += " err=" + field(maskUserPaths(snap.sbox.err), 200);
  }
  line += " uninst=" + snap.uninst.state;
  if (snap.uninst.state == "present") {
    line += qm::sprintf(" uninstMtime=%s uninstBtime=%s", timeText(snap.uninst.mtime).c_str(),
                        timeText(snap.uninst.btime).c_str());
  }
  return line;
}

namespace {

Snapshot snapshotBeside(std::string_view exe) {
  const std::string dir = platform::pathDir(exe);
  return Snapshot{StatFile(platform::pathJoin(dir, platform::helperExeName())),
                  StatFile(platform::pathJoin(dir, platform::uninstallerExeName()))};
}

}  // namespace

std::string LineForExe(std::string_view phase, std::string_view exe, const Error& exeErr) {
  Snapshot snap;
  // Without a path nothing can be examined, so both files count as "staterr". The uninstaller gets
  // no error text because FormatLine prints none for it.
  if (exeErr) {
    snap.sbox.state = "staterr";
    snap.sbox.err = "exe-path: " + exeErr.message();
    snap.uninst.state = "staterr";
  } else {
    snap = snapshotBeside(exe);
  }
  return FormatLine(phase, exe, snap);
}

CheckResult Check(std::string_view exe) {
  CheckResult r;
  const Snapshot snap = snapshotBeside(exe);
  r.line = FormatLine("init-library", exe, snap);
  if (snap.sbox.state == "missing") {
    r.err = Error(missingHelperText());
    return r;
  }
  r.sboxPath = platform::pathJoin(platform::pathDir(exe), platform::helperExeName());
  return r;
}

}  // namespace qm::corefile
