/*
 * Reads the system clocks as 64-bit nanosecond counts through one helper, and formats local time
 * with its zone offset.
 */
#include "base/clock.h"

#include <ctime>

#include "base/text.h"

namespace qm {
namespace {
std::int64_t readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

std::int64_t monotonicNs() { return readClock(CLOCK_MONOTONIC); }
std::int64_t boottimeNs() { return readClock(CLOCK_BOOTTIME); }
std::int64_t wallNs() { return readClock(CLOCK_REALTIME); }
std::int64_t wallMs() { return wallNs() / 1'000'000; }

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is printed separately, so hours and minutes come from the absolute value: -12600
  // seconds gives 12600, then 3 and 30, hence "-03:30".
  const long a = off < 0 ? -off : off;
  return std::string(buf) +
         qm::sprintf("%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

}  // namespace qm
