/*
 * Finds the running executable and picks the path a desktop entry should use for it. launcherPath
 * takes an absolute path such as the one executablePath returns, splits it with pathDir and
 * rebuilds it with pathJoin; those two work on text alone and never touch the disk.
 */
#include "platform/exe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::platform {

std::pair<std::string, Error> executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      const int e = errno;
      std::string reason = std::strerror(e);
      if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return {"", Error("readlink /proc/self/exe: " + reason)};
    }
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete; the buffer is then doubled, 4096 to 8192, and the link read again.
    if (static_cast<std::size_t>(n) < buf.size())
      return {std::string(buf.data(), static_cast<std::size_t>(n)), {}};
    buf.resize(buf.size() * 2);
  }
}

std::string launcherPath(const std::string& exePath) {
  const std::string dir = pathDir(exePath);
  const std::string libDir = pathDir(dir);
  const auto baseName = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
  if (exePath.empty() || exePath[0] != '/' || baseName(libDir) != "lib") return exePath;
  // /usr/lib/app/app gives the candidate /usr/bin/app.
  const std::string candidate =
      pathJoin(pathJoin(pathDir(libDir), "bin"), baseName(exePath));
  struct stat viaLink {}, exe {};
  if (::stat(candidate.c_str(), &viaLink) != 0 || ::stat(exePath.c_str(), &exe) != 0)
    return exePath;
  // stat follows links on both paths, so equal device and inode numbers mean one and the same
  // file.
  if (viaLink.st_dev != exe.st_dev || viaLink.st_ino != exe.st_ino) return exePath;
  return candidate;
}

std::string_view helperExeName() { return "sbox"; }
std::string_view uninstallerExeName() { return "uninstall"; }

std::string pathDir(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string pathJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace qm::platform
