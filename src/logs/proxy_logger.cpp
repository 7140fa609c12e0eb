// The proxy log: records of the local API forwarder, to the proxy log file and standard error.

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "logs/internal.h"
#include "logs/logs.h"

namespace qm::logs {
namespace {

class FileProxyLogger final : public ProxyLogger {
 public:
  FileProxyLogger(std::string path, int errFd) : path_(std::move(path)), errFd_(errFd) {
    fd_ = internal::openAppend(path_);
  }
  ~FileProxyLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileProxyLogger(const FileProxyLogger&) = delete;
  FileProxyLogger& operator=(const FileProxyLogger&) = delete;

  __attribute__((format(printf, 2, 3))) void printf(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    const std::string message = qm::vsprintf(format, ap);
    va_end(ap);

    std::string record = "[desktop-proxy] ";
    record += stamp();
    record += ' ';
    record += message;
    if (record.back() != '\n') record += '\n';

    std::lock_guard lk(mu_);
    if (fd_ >= 0) {
      internal::rotateIfLarge(fd_, path_);
      if (fd_ >= 0) internal::writeAll(fd_, record);
    }
    if (errFd_ >= 0) internal::writeAll(errFd_, record);
  }

 private:
  // "2006/01/02 15:04:05.000000" in local time.
  static std::string stamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const std::time_t secs = tv.tv_sec;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[48];
    const std::size_t len = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    (void)std::snprintf(buf + len, sizeof buf - len, ".%06ld", static_cast<long>(tv.tv_usec));
    return buf;
  }

  std::mutex mu_;
  const std::string path_;
  int fd_ = -1;
  const int errFd_;
};

}  // namespace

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
