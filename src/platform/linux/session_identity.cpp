/*
 * Works out who is behind the process and which login it belongs to, and writes both as SID-like
 * text. currentSessionIdentity() takes the uid from invokingUid() and the login from the first
 * source that yields text: logind session, audit session, boot id. Nothing is cached, so each call
 * reads the environment and /proc afresh.
 */
#include "platform/session_identity.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "base/text.h"

namespace qm::platform {

namespace {

constexpr std::uint32_t kAuditUnset = 4294967295u;

// Accepts a whole decimal number below 4294967295, the value that stands for "unset"; "12x", an
// empty string and null are refused. On failure out is left alone.
bool parseUid(const char* text, std::uint32_t& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v >= kAuditUnset) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return std::string(trimSpace(line));
}

// The audit session id of this process; kAuditUnset when none was assigned.
std::uint32_t auditSession() {
  const std::string text = readFirstLine("/proc/self/sessionid");
  std::uint32_t v = kAuditUnset;
  if (!parseUid(text.c_str(), v)) return kAuditUnset;
  return v;
}

// Keeps the logon value to characters that read well inside a SID-like text.
std::string cleanPart(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
        c == '.') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::uint32_t invokingUid() {
  const std::uint32_t real = static_cast<std::uint32_t>(::getuid());
  // The variables below count when the effective uid is root; a missing or malformed one falls
  // through to the next, and in the end to the real uid.
  if (::geteuid() != 0) return real;
  std::uint32_t uid = 0;
  if (parseUid(std::getenv("PKEXEC_UID"), uid)) return uid;
  if (parseUid(std::getenv("SUDO_UID"), uid)) return uid;
  return real;
}

std::pair<SessionIdentity, Error> currentSessionIdentity() {
  SessionIdentity id;
  id.uid = invokingUid();
  id.userSid = "S-1-22-1-" + std::to_string(id.uid);

  const std::uint32_t audit = auditSession();

  // Logon value: the logind session, else the audit session, else this boot.
  char* sdSession = nullptr;
  if (sd_pid_get_session(0, &sdSession) >= 0 && sdSession != nullptr) {
    const std::string part = cleanPart(sdSession);
    std::free(sdSession);
    if (!part.empty()) id.logonSid = "S-1-5-5-1-" + part;
  }
  if (id.logonSid.empty() && audit != kAuditUnset) {
    // The digit after "S-1-5-5-" tells the source, so audit session 7 ("S-1-5-5-2-7") cannot equal
    // logind session 7 ("S-1-5-5-1-7").
    id.logonSid = "S-1-5-5-2-" + std::to_string(audit);
  }
  if (id.logonSid.empty()) {
    const std::string boot = cleanPart(readFirstLine("/proc/sys/kernel/random/boot_id"));
    if (!boot.empty()) id.logonSid = "S-1-5-5-3-" + boot;
  }
  if (id.logonSid.empty()) return {SessionIdentity{}, Error("current logon SID not found")};

  id.session = audit == kAuditUnset ? 0 : audit;
  return {id, {}};
}

}  // namespace qm::platform
