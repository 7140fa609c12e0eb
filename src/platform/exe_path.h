// The running executable's path and the names of the program files installed beside it.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::platform {

// Absolute path of the running executable.
std::pair<std::string, Error> executablePath();

// The path to start this program by from a desktop entry. An installed client lives in
// `<prefix>/lib/<folder>/<name>` with the link `<prefix>/bin/<name>` leading to it, and the link
// is the stable name to run; /proc/self/exe names the file behind it. So: `<prefix>/bin/<name>`
// when the executable sits two folders below a folder named "lib" and that path leads to the
// same file, else `exePath` itself (a build tree, a copied client).
std::string launcherPath(const std::string& exePath);

// File names of the core helper and of the installer's uninstaller ("sbox" and "uninstall" on
// Linux; with ".exe" on Windows).
std::string_view helperExeName();
std::string_view uninstallerExeName();

// The folder part of a path ("." when it has none) and a file name joined onto a folder.
std::string pathDir(std::string_view path);
std::string pathJoin(std::string_view dir, std::string_view name);

}  // namespace qm::platform
