// The proxy log: records of the local API forwarder, to the proxy log file and standard error.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "logs/internal.h"
#include "logs/logs.h"

namespace qm::logs {
namespace {

// Appends "[desktop-proxy] <stamp> <message>\n" to `out`.
void appendRecord(std::string& out, const char* format, va_list ap) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // The date and time of day change once a second: formatted once per second and thread.
  struct Seconds {
    std::time_t secs = -1;
    char text[40] = {};
    std::size_t len = 0;
  };
  thread_local Seconds cached;
  if (cached.secs != tv.tv_sec) {
    const std::time_t secs = tv.tv_sec;
    std::tm tm{};
    localtime_r(&secs, &tm);
    cached.len = std::strftime(cached.text, sizeof cached.text, "%Y/%m/%d %H:%M:%S", &tm);
    cached.secs = tv.tv_sec;
  }
  char stamp[64];
  std::memcpy(stamp, cached.text, cached.len);
  std::size_t len = cached.len;
  stamp[len++] = '.';
  long usec = static_cast<long>(tv.tv_usec);
  for (std::size_t i = 6; i-- > 0; usec /= 10) stamp[len + i] = static_cast<char>('0' + usec % 10);
  len += 6;
  stamp[len++] = ' ';

  out += "[desktop-proxy] ";
  out.append(stamp, len);
  va_list ap2;
  va_copy(ap2, ap);
  char small[256];
  std::string large;
  std::string_view message;
  const int need = std::vsnprintf(small, sizeof small, format, ap);
  if (need > 0 && static_cast<std::size_t>(need) < sizeof small) {
    message = std::string_view(small, static_cast<std::size_t>(need));
  } else if (need > 0) {
    large.resize(static_cast<std::size_t>(need));
    std::vsnprintf(large.data(), large.size() + 1, format, ap2);
    message = large;
  }
  va_end(ap2);
  // The values (paths the page sent, upstream error texts) cannot start a record of their own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  internal::appendOneLine(out, message);
  out += '\n';
}

class FileProxyLogger final : public ProxyLogger {
 public:
  FileProxyLogger(std::string path, int errFd) : path_(std::move(path)), errFd_(errFd) {
    fd_ = internal::openAppend(path_);
    refreshSize(std::chrono::steady_clock::now());
  }
  ~FileProxyLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileProxyLogger(const FileProxyLogger&) = delete;
  FileProxyLogger& operator=(const FileProxyLogger&) = delete;

  __attribute__((format(printf, 2, 3))) void printf(const char* format, ...) override {
    std::string record;
    record.reserve(192);
    va_list ap;
    va_start(ap, format);
    appendRecord(record, format, ap);
    va_end(ap);
    writeRecords(record);
  }

  void writeRecords(std::string_view records) override {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) {
      // The file's size is counted here; the file itself is looked at again (another writer,
      // a rotation by someone else) at most every kProxyLogRecheck, or when this record
      // would take it to the rotation size.
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextCheck_ ||
          size_ + static_cast<std::int64_t>(records.size()) > internal::kRotateBytes) {
        internal::rotateIfLarge(fd_, path_);
        refreshSize(now);
      }
      if (fd_ >= 0) {
        internal::writeAll(fd_, records);
        size_ += static_cast<std::int64_t>(records.size());
      }
    }
    if (errFd_ >= 0) internal::writeAll(errFd_, records);
  }

 private:
  // Under mu_ (or from the constructor).
  void refreshSize(std::chrono::steady_clock::time_point now) {
    struct stat st {};
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    nextCheck_ = now + kProxyLogRecheck;
  }

  std::mutex mu_;
  const std::string path_;
  int fd_ = -1;
  std::int64_t size_ = 0;                            // bytes in the open file, as last known
  std::chrono::steady_clock::time_point nextCheck_;  // when the file is looked at again
  const int errFd_;
};

}  // namespace

void ProxyRecords::printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  appendRecord(text_, format, ap);
  va_end(ap);
}

std::unique_ptr<ProxyLogger> openProxyLogger(const std::string& path, int stderrFd) {
  return std::make_unique<FileProxyLogger>(path, stderrFd);
}

ProxyLogger& getProxyLogger() {
  // Created on the first call and kept for the life of the process (never destroyed, so tasks
  // still logging during exit find it intact).
  static ProxyLogger* logger = [] {
    if (std::getenv("GANTRY_PROXY_LOG") == nullptr || *std::getenv("GANTRY_PROXY_LOG") == '\0') {
      internal::mkdirAll(getLogDir());
    }
    return openProxyLogger(proxyLogPath(), STDERR_FILENO).release();
  }();
  return *logger;
}

}  // namespace qm::logs
