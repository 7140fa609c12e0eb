/*
 * Reads, replaces and removes small files through plain system calls, reporting failures as Error
 * values with the operation, the path and the reason. Replacement fills a temporary file first,
 * and the rename into place is the last step whose failure is reported. A missing file is a normal
 * result for reading and removing.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exe_path.h"

namespace qm::platform {
namespace {

Error sysError(const std::string& what, const std::string& path, int e) {
  return Error(what + " " + path + ": " + ::strerror(e));
}

}  // namespace

Error writeFileAtomic(const std::string& path, const std::string& data, unsigned mode,
                      const std::function<Error()>& beforeRename) {
  std::string dir = pathDir(path);
  // Same folder as the target, because rename works only within one file system.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create temporary file for", path, errno);
  // The error passed in is built before the call, so errno is read before close or unlink can
  // change it.
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  // mkostemp creates the file as 0600; fchmod sets the exact mode, unaffected by the umask.
  if (::fchmod(fd, mode) != 0) return fail(sysError("chmod", tmpl, errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", tmpl, errno));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(sysError("sync", tmpl, errno));
  if (::close(fd) != 0) {
    // On Linux the descriptor is released even when close fails, so fail must not close it again.
    fd = -1;
    return fail(sysError("close", tmpl, errno));
  }
  fd = -1;
  if (beforeRename) {
    if (Error e = beforeRename()) return fail(e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    return fail(Error("rename " + tmpl + " -> " + path + ": " + ::strerror(e)));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::pair<std::optional<std::string>, Error> readFileIfExists(const std::string& path) {
  // O_NOFOLLOW makes open fail with ELOOP on a link. An empty file yields an empty string, not
  // nullopt.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {std::nullopt, {}};
    return {std::nullopt, sysError("open", path, errno)};
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {std::nullopt, sysError("read", path, e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

Error removeFileIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return {};
}

}  // namespace qm::platform
