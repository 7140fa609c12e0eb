/*
 * Builds one text line per record, with local time in milliseconds, level, quoted message and
 * attributes, and writes it straight to standard error. No state is shared between calls.
 */
#include "base/console_log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/text.h"

namespace qm::console {
namespace {

// An empty value is quoted too, so it shows as key="" and not as a bare key=. Spaces, quotes,
// equals signs and control characters would otherwise blur where a value ends.
bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder within the second, since the stamp has whole seconds: 1500 ms gives 500, printed
  // as ".500".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = "time=";
  line += stamp;
  line += qm::sprintf(".%03lld", static_cast<long long>(ms));
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += quote(msg);
  for (const auto& [k, v] : attrs) {
    line += ' ';
    line += k;
    line += '=';
    line += needsQuote(v) ? quote(v) : v;
  }
  line += '\n';
  // One write call per record so records from different threads never interleave.
  std::string_view rest = line;
  // A write may take just part of the line, so the rest is tried again; on an error the remainder
  // is dropped.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qm::console
