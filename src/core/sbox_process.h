// One connected pipe to the core helper: the client end of the session pipe, read line by line
// on a task of its own and written one whole line at a time.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/local_socket.h"

namespace qm::core {

// Kind of the read error for a line longer than kMaxPipeLine bytes before its line feed.
extern const ErrorKind kPipeLineTooLong;
// Kinds of the connect error for a pipe served by a process the client may not trust: one of
// this user's (a release build trusts root only), or one of another user, neither root nor this
// user - then no helper this client starts can serve the pipe while it holds the name, and the
// client cannot end it.
extern const ErrorKind kUntrustedPipeServer;
extern const ErrorKind kPipeHeldByOtherUser;

// Longest line (bytes before the line feed, a carriage return included) the reader accepts.
inline constexpr std::size_t kMaxPipeLine = 65535;

// Splits a byte stream into lines: a line ends at a line feed (not part of the line), one
// carriage return before it is dropped, and a last line without line feed still counts. The
// buffer starts small and grows to kMaxPipeLine + 1 bytes; a line that does not fit is an error
// of kind kPipeLineTooLong.
class LineScanner {
 public:
  // Reads up to n bytes into buf; 0 means end of stream.
  using ReadFn = std::function<std::pair<std::size_t, Error>(char* buf, std::size_t n)>;

  explicit LineScanner(ReadFn read);
  // The next line, copied out of the reusable buffer. False at the end of the stream or on an
  // error (see err()).
  bool scan(std::string& line);
  // Empty after a normal end of stream.
  const Error& err() const { return err_; }

 private:
  ReadFn read_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  Error err_;
};

class SboxProcess {
 public:
  // Takes the connected socket; ctx must be a fresh cancellable context owned by this transport.
  SboxProcess(Context ctx, platform::LocalSocket conn);
  ~SboxProcess();
  SboxProcess(const SboxProcess&) = delete;
  SboxProcess& operator=(const SboxProcess&) = delete;

  // Called by the read task for each line, in pipe order, on its own thread (no hand-over: an
  // answer reaches its waiting caller from there). Once the context is done no further line is
  // handed on.
  using LineHandler = std::function<void(std::string_view line)>;
  // Starts the read task (once).
  void ReadLoop(LineHandler onLine);
  // Blocks until the read task has ended (after its last call of the handler).
  void waitReadEnd();

  // Writes one whole line (the caller includes the line feed). "process is done" once the
  // context is done. Concurrent writers are serialised, so lines never interleave.
  std::pair<std::size_t, Error> Write(std::string_view bytes);

  Error LastReadErr() const;
  void setReadErr(Error err);
  bool IsRunning() const;

  // Ends the transport: cancels its context (writes refused) and shuts the socket down, which
  // ends the read task; its dispatcher then runs the end-of-pipe sequence.
  void close();

  const Context& context() const { return ctx_; }
  // Unique per transport within the process run; pending requests are tagged with it.
  std::uint64_t serial() const { return serial_; }

 private:
  void readTask();

  Context ctx_;
  std::shared_ptr<platform::LocalSocket> conn_;  // stdin and stdout: the same connection
  std::size_t shutdownOnDone_ = 0;
  std::uint64_t serial_;
  std::mutex writeMu_;  // leaf: held only across one line's write
  mutable std::mutex readErrMu_;
  Error readErr_;
  std::once_flag readStarted_;
  LineHandler onLine_;  // set once, before the read task starts
  std::mutex readEndMu_;
  std::condition_variable readEndCv_;
  bool readEnded_ = false;
  std::jthread reader_;
};

// Connects to the helper's pipe (\\.\pipe\<name>, served as the local socket of
// localSocketName) with a 10 s connect time-out, checks that the server is root (or,
// in development builds, this user), and returns a transport whose context is a new child of
// `parent`. Errors: "dial pipe failed %w" over the connect error (kinds kLocalSocketNotFound,
// kLocalSocketTimeout, kUntrustedPipeServer, kPipeHeldByOtherUser are kept).
std::pair<std::shared_ptr<SboxProcess>, Error> newSboxProcessFromPipe(const Context& parent,
                                                                      std::string_view pipeName);

}  // namespace qm::core
