/*
 * Reads a file's size and times with one statx call and converts the times to system_clock values.
 * On failure the caller's FileInfo is left unchanged.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qm::platform {

const ErrorKind kFileNotExist{"file does not exist"};

namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::chrono::system_clock::time_point toTimePoint(const struct statx_timestamp& ts) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

Error statFileInfo(const std::string& path, FileInfo& out) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    const int e = errno;
    // Only ENOENT gets the kind; a path that runs through a regular file fails with ENOTDIR and
    // carries none.
    return Error("stat " + path + ": " + errnoText(e), e == ENOENT ? &kFileNotExist : nullptr);
  }
  out = FileInfo{};
  out.size = static_cast<std::int64_t>(stx.stx_size);
  out.mtime = toTimePoint(stx.stx_mtime);
  // stx_mask tells whether the file system filled in the birth time; a time of exactly zero is
  // also taken as not recorded.
  if ((stx.stx_mask & STATX_BTIME) != 0 &&
      (stx.stx_btime.tv_sec != 0 || stx.stx_btime.tv_nsec != 0)) {
    out.btime = toTimePoint(stx.stx_btime);
  }
  return {};
}

}  // namespace qm::platform
