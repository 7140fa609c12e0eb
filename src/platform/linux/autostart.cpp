/*
 * Builds, reads, writes and removes the desktop entry that starts the client at sign-in. The entry
 * functions take the folder as a parameter, and autoStartDir supplies the user's own one. The text
 * is composed by autoStartEntryText, quoted by desktopExecArgument, and put on disk by the atomic
 * writer from files.h; a text read before a change can be handed to restoreAutoStartEntry to undo
 * it.
 */
#include "platform/autostart.h"

#include "platform/exe_path.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace qm::platform {

std::pair<std::string, Error> autoStartDir() {
  auto [config, err] = userConfigDir();
  if (err) return {"", err};
  return {pathJoin(config, "autostart"), {}};
}

// Two passes, and their order matters: the second must also double the backslashes added by the
// first. The path /a$b becomes "/a\$b" after the first pass and "/a\\$b" after the second; a
// single backslash in the path ends up as four.
std::string desktopExecArgument(std::string_view arg) {
  // Quoting rules of the Exec key.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  // General string escapes of a desktop-file value: backslashes doubled, and control characters
  // that would break the line written as escapes.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string autoStartEntryText(std::string_view exePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Qira Morvik VPN\n"
         "Comment=Qira Morvik VPN Client\n"
         "Exec=" + desktopExecArgument(exePath) + " --minimized\n"
         "Icon=qira-morvik-vpn\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::pair<std::optional<std::string>, Error> readAutoStartEntry(const std::string& dir) {
  return readFileIfExists(pathJoin(dir, kAutoStartFileName));
}

const ErrorKind kAutoStartPathUnsupported{"autostart path unsupported"};

Error writeAutoStartEntry(const std::string& dir, std::string_view exePath) {
  // Tested before makeDirs, so a refused path leaves no new folder behind.
  if (exePath.find('%') != std::string_view::npos) {
    return Error("無法設定開機自動啟動：程式路徑含有「%」字元，桌面的自動啟動項目無法指向它（" +
                     std::string(exePath) + "）；請將程式安裝到不含「%」的路徑",
                 &kAutoStartPathUnsupported);
  }
  if (Error e = makeDirs(dir)) return e;
  return writeFileAtomic(pathJoin(dir, kAutoStartFileName), autoStartEntryText(exePath), 0600);
}

Error restoreAutoStartEntry(const std::string& dir, const std::optional<std::string>& previous) {
  // An empty string still counts as an entry and is written back as an empty file; only nullopt
  // removes.
  if (!previous) return removeAutoStartEntry(dir);
  if (Error e = makeDirs(dir)) return e;
  return writeFileAtomic(pathJoin(dir, kAutoStartFileName), *previous, 0600);
}

Error removeAutoStartEntry(const std::string& dir) {
  return removeFileIfExists(pathJoin(dir, kAutoStartFileName));
}

}  // namespace qm::platform
