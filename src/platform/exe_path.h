// The running executable's path and the names of the program files installed beside it.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::platform {

// Absolute path of the running executable.
std::pair<std::string, Error> executablePath();

// File names of the core helper and of the installer's uninstaller ("sbox" and "uninstall" on
// Linux; with ".exe" on Windows).
std::string_view helperExeName();
std::string_view uninstallerExeName();

// The folder part of a path ("." when it has none) and a file name joined onto a folder.
std::string pathDir(std::string_view path);
std::string pathJoin(std::string_view dir, std::string_view name);

}  // namespace qm::platform
