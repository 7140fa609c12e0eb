// Auto-start at sign-in: an XDG autostart entry `<autostart folder>/qira-morvik-vpn.desktop`
// whose Exec line runs this executable with "--minimized".
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::platform {

inline constexpr const char* kAutoStartFileName = "qira-morvik-vpn.desktop";

// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
std::pair<std::string, Error> autoStartDir();

// One argument of a Desktop Entry Exec line: in double quotes, with `"`, `` ` ``, `$` and `\`
// escaped by a backslash, and `%` written as `%%`. The whole value is then escaped once more as
// a desktop-file string value (every backslash doubled), as the desktop-entry format requires.
std::string desktopExecArgument(std::string_view arg);

// The entry's text for the executable at `exePath`.
std::string autoStartEntryText(std::string_view exePath);

// Kind of an executable path that an autostart entry cannot name: the desktop's entry loader
// checks the program of the Exec line before expanding its field codes, so a "%" in the path
// (written "%%") never names an existing file and the entry is skipped at every sign-in.
extern const ErrorKind kAutoStartPathUnsupported;

// The entry as it is now in `dir` (nullopt when there is none).
std::pair<std::optional<std::string>, Error> readAutoStartEntry(const std::string& dir);

// Writes the entry for `exePath` into `dir` (created 0700 when missing), replacing any old one.
// A path the entry cannot name is refused (kAutoStartPathUnsupported) and nothing is written.
Error writeAutoStartEntry(const std::string& dir, std::string_view exePath);

// Puts back an entry read earlier: writes that text, or removes the entry when there was none.
Error restoreAutoStartEntry(const std::string& dir, const std::optional<std::string>& previous);

// Removes the entry; an entry that is not there counts as removed.
Error removeAutoStartEntry(const std::string& dir);

}  // namespace qm::platform
