/*
 * Stream sockets between processes of one machine, addressed by Linux abstract names, which live
 * in the kernel and not in the file system. A listener comes from LocalListener::listen() and
 * hands out a LocalSocket per accepted client; the client side comes from connectLocal(). Both
 * classes hold a bare descriptor where -1 means none, and move assignment takes it out of the
 * source. Failures come back as an Error, with kinds for the cases a caller may want to tell
 * apart.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"

namespace qm::platform {

const ErrorKind kLocalSocketNotFound{"local socket not found"};
const ErrorKind kLocalSocketTimeout{"local socket connect timeout"};
const ErrorKind kLocalSocketReset{"local socket reset by peer"};

namespace {

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// The leading zero byte marks an abstract name, and the returned length tells the kernel where it
// ends: "qm" gives the offset of sun_path plus 1 + 2. Passing sizeof addr instead would make the
// trailing zeros part of the name. A name too long for sun_path is cut without an error.
std::pair<sockaddr_un, socklen_t> abstractAddress(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)};
}

}  // namespace

bool localNameServed(std::string_view name) {
  // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path"; a listening socket has
  // __SO_ACCEPTCON (0x10000) in Flags, an abstract name reads "@name".
  std::ifstream in("/proc/net/unix");
  const std::string want =
      "@" + std::string(name.substr(0, std::min(name.size(), sizeof(sockaddr_un::sun_path) - 1)));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, st, inode, path;
    if (!(fields >> num >> refs >> proto >> flags >> type >> st >> inode >> path)) continue;
    if (path != want) continue;
    // Sockets accepted from a listener show the same path without this flag, so the scan goes on
    // past them: Flags 00010000 matches, 00000000 does not.
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000UL) != 0) return true;
  }
  return false;
}

LocalSocket& LocalSocket::operator=(LocalSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// With a non-zero len, a count of 0 and no error means the peer has closed its side.
std::pair<std::size_t, Error> LocalSocket::read(char* buf, std::size_t len) const {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) {
      return {0, Error(sysError("read", errno).message(), &kLocalSocketReset)};
    }
    return {0, sysError("read", errno)};
  }
}

// send() may take just part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a closed peer into an EPIPE error where SIGPIPE could end the process.
Error LocalSocket::writeAll(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void LocalSocket::shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void LocalSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::pair<PeerCred, Error> LocalSocket::peerCredentials() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return {{}, sysError("peer credentials", errno)};
  }
  return {PeerCred{cred.pid, cred.uid, cred.gid}, {}};
}

std::pair<LocalSocket, Error> connectLocal(std::string_view name,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto [addr, len] = abstractAddress(name);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {LocalSocket{}, sysError("socket", errno)};
    LocalSocket sock(fd);
    // The socket is non-blocking here so that a listener with a full backlog answers EAGAIN and
    // the deadline can be checked; a blocking connect would wait in the kernel.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      // read() and writeAll() treat EAGAIN as a failure, so the connected socket goes back to
      // blocking mode.
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return {std::move(sock), Error{}};
    }
    const int err = errno;
    if (err == ECONNREFUSED || err == ENOENT) {
      return {LocalSocket{},
              Error("connect " + std::string(name) + ": no such pipe", &kLocalSocketNotFound)};
    }
    if (err != EAGAIN && err != EINPROGRESS && err != EINTR) {
      return {LocalSocket{}, sysError("connect " + std::string(name), err)};
    }
    // Checked after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return {LocalSocket{},
              Error("connect " + std::string(name) + ": timeout", &kLocalSocketTimeout)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LocalListener& LocalListener::operator=(LocalListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::pair<LocalListener, Error> LocalListener::listen(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {LocalListener{}, sysError("socket", errno)};
  LocalListener l;
  l.fd_ = fd;
  const auto [addr, len] = abstractAddress(name);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return {LocalListener{}, sysError("bind " + std::string(name), errno)};
  }
  if (::listen(fd, 16) != 0) return {LocalListener{}, sysError("listen", errno)};
  return {std::move(l), Error{}};
}

// An empty socket with an empty Error means nobody was accepted this time: timeout, an
// interrupting signal or a client that gave up first. Callers must test the socket as well as the
// error.
std::pair<LocalSocket, Error> LocalListener::accept(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r < 0) {
    if (errno == EINTR) return {LocalSocket{}, Error{}};
    return {LocalSocket{}, sysError("poll", errno)};
  }
  if (r == 0) return {LocalSocket{}, Error{}};
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return {LocalSocket{}, Error{}};
    return {LocalSocket{}, sysError("accept", errno)};
  }
  return {LocalSocket(fd), Error{}};
}

void LocalListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::uint32_t currentUid() { return ::getuid(); }
std::uint32_t effectiveUid() { return ::geteuid(); }

}  // namespace qm::platform
