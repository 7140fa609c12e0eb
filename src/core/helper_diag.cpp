/*
 * Formats the late-response line and passes the core-file phase line on to the core log; the first
 * is returned for the caller to write, the second is written here.
 */
#include "core/helper_diag.h"

#include "base/text.h"
#include "logs/logs.h"

namespace qm::core {

namespace {

// Interim: one line, at most 240 bytes. The adapter diagnostics' sanitizer replaces this.
std::string sanitizeInterim(std::string_view text) {
  std::string s(text);
  // Each byte is replaced separately, so a CR LF pair becomes two spaces and the length stays the
  // same.
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (s.size() > 240) s = s.substr(0, utf8CutBack(s, 240)) + "…";
  return s;
}

}  // namespace

std::string lateResponseLine(std::string_view id, std::string_view method, std::int64_t sinceSendMs,
                             bool success, std::string_view errMessage) {
  // Copied because a string_view need not end in a NUL, which %s relies on.
  const std::string idS(id), methodS(method);
  // On success errMessage is ignored.
  if (success) {
    return qm::sprintf("%s id=%s method=%s sinceSendMs=%lld", "[vpn447-late-rsp-ok]", idS.c_str(),
                       methodS.c_str(), static_cast<long long>(sinceSendMs));
  }
  return qm::sprintf("%s id=%s method=%s sinceSendMs=%lld err=%s", "[vpn447-late-rsp-err]",
                     idS.c_str(), methodS.c_str(), static_cast<long long>(sinceSendMs),
                     sanitizeInterim(errMessage).c_str());
}

void writeCoreFileState(std::string_view phase) {
  // Interim until the core-file module lands.
  logs::writeSingboxLogMetaAnyState("[corefile] phase=" + std::string(phase));
}

}  // namespace qm::core
