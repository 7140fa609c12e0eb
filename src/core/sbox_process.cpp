#include "core/sbox_process.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/console_log.h"
#include "base/text.h"
#include "core/pipe_identity.h"
#include "core/sbox_manager.h"
#include "corefile/corefile.h"
#include "logs/logs.h"

namespace qm::core {

const ErrorKind kPipeLineTooLong{"pipe line too long"};
const ErrorKind kUntrustedPipeServer{"untrusted pipe server"};
const ErrorKind kPipeHeldByOtherUser{"pipe held by another user"};

namespace {

constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kMaxBuffer = kMaxPipeLine + 1;  // the line and its line feed
constexpr auto kDialTimeout = std::chrono::seconds(10);

std::atomic<std::uint64_t> gNextSerial{1};

}  // namespace

// ---- LineScanner ----

LineScanner::LineScanner(ReadFn read) : read_(std::move(read)), buf_(kInitialBuffer) {}

bool LineScanner::scan(std::string& line) {
  for (;;) {
    if (done_) return false;
    const char* begin = buf_.data() + start_;
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (lf != nullptr) {
      std::size_t n = static_cast<std::size_t>(lf - begin);
      start_ += n + 1;
      if (n > 0 && begin[n - 1] == '\r') --n;
      line.assign(begin, n);
      return true;
    }
    if (eof_) {
      done_ = true;
      if (start_ == end_) return false;
      std::size_t n = end_ - start_;
      if (begin[n - 1] == '\r') --n;
      line.assign(begin, n);
      start_ = end_;
      return true;
    }
    // Make room: move the partial line to the front, then grow up to the limit.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxBuffer) {
        done_ = true;
        err_ = Error(qm::sprintf("pipe line too long: more than %zu bytes before the line feed",
                                 kMaxPipeLine),
                     &kPipeLineTooLong);
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
    }
    auto [n, err] = read_(buf_.data() + end_, buf_.size() - end_);
    if (err) {
      done_ = true;
      err_ = err;
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += n;
    }
  }
}

// ---- SboxProcess ----

SboxProcess::SboxProcess(Context ctx, platform::LocalSocket conn)
    : ctx_(std::move(ctx)),
      conn_(std::make_shared<platform::LocalSocket>(std::move(conn))),
      serial_(gNextSerial.fetch_add(1)) {
  // Once the context is done the socket is shut down, so a blocked read ends. The callback holds
  // its own reference.
  shutdownOnDone_ = ctx_.onDone([conn = conn_] { conn->shutdown(); });
}

SboxProcess::~SboxProcess() {
  ctx_.cancel();
  ctx_.removeCallback(shutdownOnDone_);
  if (reader_.joinable()) reader_.join();
}

void SboxProcess::ReadLoop(LineHandler onLine) {
  std::call_once(readStarted_, [this, &onLine] {
    onLine_ = std::move(onLine);
    reader_ = std::jthread([this] { readTask(); });
  });
}

void SboxProcess::waitReadEnd() {
  std::unique_lock lk(readEndMu_);
  readEndCv_.wait(lk, [&] { return readEnded_; });
}

void SboxProcess::readTask() {
  struct MarkEnded {
    SboxProcess& p;
    ~MarkEnded() {
      {
        std::lock_guard lk(p.readEndMu_);
        p.readEnded_ = true;
      }
      p.readEndCv_.notify_all();
    }
  } ended{*this};
  logs::runGuarded("pipe-read", [&] {
    // A helper that dies with our lines unread resets the connection: that too is the end of
    // the pipe (a Windows pipe reports the same moment as a broken pipe, which reads as the end).
    LineScanner scanner([conn = conn_.get()](char* buf, std::size_t n) {
      auto r = conn->read(buf, n);
      if (r.second.is(platform::kLocalSocketReset)) return std::pair<std::size_t, Error>{0, {}};
      return r;
    });
    std::string line;
    while (scanner.scan(line)) {
      if (ctx_.done()) return;
      if (onLine_) onLine_(line);
      line.clear();
    }
    if (scanner.err()) {
      setReadErr(scanner.err());
      logs::appendWindowsBridgeLog("pipe scanner error: %s", scanner.err().message().c_str());
    }
  });
}

std::pair<std::size_t, Error> SboxProcess::Write(std::string_view bytes) {
  std::lock_guard lk(writeMu_);
  if (ctx_.done()) return {0, Error("process is done")};
  if (auto err = conn_->writeAll(bytes)) return {0, err};
  return {bytes.size(), {}};
}

Error SboxProcess::LastReadErr() const {
  std::lock_guard lk(readErrMu_);
  return readErr_;
}

void SboxProcess::setReadErr(Error err) {
  std::lock_guard lk(readErrMu_);
  readErr_ = std::move(err);
}

bool SboxProcess::IsRunning() const { return conn_ && conn_->valid(); }

void SboxProcess::close() { ctx_.cancel(); }

std::pair<std::shared_ptr<SboxProcess>, Error> newSboxProcessFromPipe(const Context& parent,
                                                                      std::string_view pipeName) {
  auto [conn, err] = platform::connectLocal(localSocketName(pipeName), kDialTimeout);
  if (err) return {nullptr, Error::wrapFormat("dial pipe failed %w", err)};
  auto [peer, credErr] = conn.peerCredentials();
  if (credErr) return {nullptr, Error::wrapFormat("dial pipe failed %w", credErr)};
  const std::uint32_t own = platform::currentUid();
  if (!platform::peerTrusted(peer, own)) {
    const bool otherUser = peer.uid != 0 && peer.uid != own;
    Error untrusted(qm::sprintf("pipe server is not trusted: uid=%u pid=%d (want root%s)", peer.uid,
                                peer.pid, QM_DEVELOPMENT ? " or this user" : ""),
                    otherUser ? &kPipeHeldByOtherUser : &kUntrustedPipeServer);
    return {nullptr, Error::wrapFormat("dial pipe failed %w", untrusted)};
  }
  return {std::make_shared<SboxProcess>(Context::withCancel(parent), std::move(conn)), {}};
}

// ---- The current transport and its dispatcher (SboxManager) ----

std::shared_ptr<SboxProcess> SboxManager::getProcess() const {
  std::shared_lock lk(processMu);
  return process;
}

void SboxManager::setProcess(std::shared_ptr<SboxProcess> proc) {
  const SboxProcess* next = proc.get();
  std::shared_ptr<SboxProcess> old;
  {
    std::unique_lock lk(processMu);
    old = std::exchange(process, std::move(proc));
  }
  if (old && old.get() != next) old->close();
}

bool SboxManager::clearProcess(const SboxProcess* proc) {
  std::unique_lock lk(processMu);
  if (process.get() != proc) return false;
  process.reset();
  return true;
}

void SboxManager::adoptProcess(std::shared_ptr<SboxProcess> proc) {
  setProcess(proc);
  startDispatcher(std::move(proc));
}

void SboxManager::startDispatcher(std::shared_ptr<SboxProcess> proc) {
  std::lock_guard lk(tasksMu);
  // Reap the tasks of transports that have ended.
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  DispatchTask& task = tasks.emplace_back(DispatchTask{proc, finished, {}});
  task.thread = std::jthread([this, proc = std::move(proc), finished] {
    dispatch(proc);
    finished->store(true);
  });
}

void SboxManager::setStatusSampleAge(std::function<std::int64_t()> ageMs) {
  std::lock_guard lk(sampleAgeMu);
  sampleAgeMs = std::move(ageMs);
}

std::int64_t SboxManager::lastSampleAgeMs() const {
  std::function<std::int64_t()> fn;
  {
    std::lock_guard lk(sampleAgeMu);
    fn = sampleAgeMs;
  }
  return fn ? fn() : -1;
}

void SboxManager::dispatch(const std::shared_ptr<SboxProcess>& proc) {
  logs::runGuarded("pipe-dispatch", [&] {
    // Lines are handled on the read task as they are read (an answer reaches its waiting caller
    // with no further hand-over); this task only waits for the end of reading, so the end-of-pipe
    // sequence runs after the last line, and off the read task (which the transport joins).
    proc->ReadLoop([this, from = proc.get()](std::string_view line) {
      if (auto err = lineReceived(*from, line)) {
        console::warn("line received failed", {{"error", err.message()}});
        logs::appendWindowsBridgeLog("line received failed: %s", err.message().c_str());
      }
    });
    proc->waitReadEnd();
    endOfPipe(proc);
  });
}

void SboxManager::endOfPipe(const std::shared_ptr<SboxProcess>& proc) {
  // The transport is not reused: refuse further writes, so no request can wait on it unseen.
  proc->close();
  const Error readErr = proc->LastReadErr();
  const std::string reason = readErr ? readErr.message() : std::string(kPipeEofReason);
  const std::size_t pending = pendingCount(proc->serial());
  const std::int64_t ageMs = lastSampleAgeMs();

  console::warn("process read loop finished",
                {{"reason", reason}, {"pending", std::to_string(pending)}});
  logs::appendWindowsBridgeLog(
      "process read loop finished reason=%s pending=%zu lastSampleAgeMs=%lld",
      qm::quote(reason).c_str(), pending, static_cast<long long>(ageMs));
  corefile::logCoreFileState("pipe-eof");
  const bool wasCurrent = clearProcess(proc.get());
  failPendingRequests(proc->serial());
  // A transport that was already replaced ends quietly: the UI still holds the newer one.
  if (!wasCurrent) return;
  emitter->Emit("status", {"permission ungranted"});
  emitter->Emit("log", {"sbox process disconnected"});
  emitter->Emit(
      "vpn-native-drop",
      {qm::sprintf("[native-drop] sbox pipe 已中斷 reason=%s pending=%zu lastSampleAgeMs=%lld",
                   reason.c_str(), pending, static_cast<long long>(ageMs))});
  emitter->Emit("vpn-status", {"disconnected"});
}

}  // namespace qm::core
