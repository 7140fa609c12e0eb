// Local stream sockets between the client and the core helper: on Linux an abstract-namespace
// Unix socket named after the pipe (the part after \\.\pipe\), with the peer's credentials.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::platform {

struct PeerCred {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Kind of "nobody is serving that name" (so callers can tell it from other failures).
extern const ErrorKind kLocalSocketNotFound;
// Kind of a connect that ran past its time-out while the server was busy.
extern const ErrorKind kLocalSocketTimeout;
// Kind of a read that failed because the peer went away with data still unread (on Linux
// ECONNRESET; a Windows pipe reports the same moment as a broken pipe).
extern const ErrorKind kLocalSocketReset;

class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  LocalSocket(LocalSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LocalSocket& operator=(LocalSocket&& o) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  ~LocalSocket() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads what is available (blocking until at least one byte, end of stream or an error).
  // Returns the byte count, 0 at end of stream; an error otherwise.
  std::pair<std::size_t, Error> read(char* buf, std::size_t len) const;
  // Writes every byte (looping over short writes), never raising SIGPIPE.
  Error writeAll(std::string_view data) const;
  // Ends both directions; a blocked reader on another thread wakes with end of stream.
  void shutdown() const;
  void close();

  std::pair<PeerCred, Error> peerCredentials() const;

 private:
  int fd_ = -1;
};

// Connects to the socket serving `name`. Fails at once with kLocalSocketNotFound when nobody
// serves it; waits up to `timeout` while the server's queue is full.
std::pair<LocalSocket, Error> connectLocal(std::string_view name,
                                           std::chrono::milliseconds timeout);

// Whether some process listens on `name` now, read from the kernel's socket table without
// connecting (a connection would be a client the server has to handle).
bool localNameServed(std::string_view name);

class LocalListener {
 public:
  LocalListener() = default;
  LocalListener(LocalListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LocalListener& operator=(LocalListener&& o) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener() { close(); }

  // Serves `name`; fails when another process already serves it.
  static std::pair<LocalListener, Error> listen(std::string_view name);
  // Waits up to `timeout` for a client; returns an invalid socket (and no error) on time-out.
  std::pair<LocalSocket, Error> accept(std::chrono::milliseconds timeout) const;
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

std::uint32_t currentUid();
std::uint32_t effectiveUid();

// Whether a peer may be trusted with the helper protocol: root always; the client's own user in
// development builds only.
inline bool peerTrusted(const PeerCred& peer, std::uint32_t ownUid) {
  if (peer.uid == 0) return true;
#if QM_DEVELOPMENT
  return peer.uid == ownUid;
#else
  (void)ownUid;
  return false;
#endif
}

}  // namespace qm::platform
