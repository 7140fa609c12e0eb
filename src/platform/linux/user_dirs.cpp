/*
 * Locates the user's configuration and cache folders from the environment and creates folder
 * paths. The lookups only build a path and do not touch the disk; makeDirs is the step that
 * creates one.
 */
#include "platform/user_dirs.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdlib>

namespace qm::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// With HOME=/home/u and the variable unset or empty, "/.config" gives /home/u/.config. A relative
// value is an error and does not fall back to HOME.
std::pair<std::string, Error> xdgDir(const char* var, const char* homeSuffix) {
  std::string dir = env(var);
  if (!dir.empty()) {
    if (dir[0] != '/') return {"", Error(std::string("path in $") + var + " is relative")};
    return {dir, {}};
  }
  std::string home = env("HOME");
  if (home.empty()) return {"", Error(std::string("neither $") + var + " nor $HOME are defined")};
  return {home + homeSuffix, {}};
}

}  // namespace

std::pair<std::string, Error> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", "/.config"); }

std::pair<std::string, Error> userCacheDir() {
  if (std::string local = env("LOCALAPPDATA"); !local.empty()) return {local, {}};
  return xdgDir("XDG_CACHE_HOME", "/.cache");
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return Error::wrap("mkdir : ", Error("No such file or directory"));
  // Walk down from the root, creating what is missing.
  std::size_t pos = 0;
  while (true) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b" when no
    // slash is left.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty() && part != "/") {
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        return Error::wrap("mkdir " + part + ": ", Error(::strerror(e)));
      }
    }
    if (pos == std::string::npos) break;
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    return Error::wrap("mkdir " + path + ": ", Error(::strerror(e)));
  }
  if (!S_ISDIR(st.st_mode)) return Error::wrap("mkdir " + path + ": ", Error("not a directory"));
  return {};
}

}  // namespace qm::platform
