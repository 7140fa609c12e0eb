// Per-user folders: configuration and cache.
#pragma once
#include <string>
#include <utility>

#include "base/error.h"

namespace qm::platform {

// $XDG_CONFIG_HOME (must be absolute) or $HOME/.config.
std::pair<std::string, Error> userConfigDir();

// The per-user cache folder: $LOCALAPPDATA when set (the tests set it), else $XDG_CACHE_HOME
// (must be absolute) or $HOME/.cache.
std::pair<std::string, Error> userCacheDir();

// Creates `path` and its missing parents with mode 0700 (existing folders keep their mode).
// Errors read "mkdir <part>: <reason>" and keep the bare reason as their cause.
Error makeDirs(const std::string& path);

}  // namespace qm::platform
