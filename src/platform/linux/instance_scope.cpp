/*
 * Builds a text for one user's login from the real uid and a tagged session id, such as "1000.s3".
 * The logind session is tried first, then the audit session, then the boot id; each source has its
 * own letter, so equal ids from different sources stay apart.
 */
#include "platform/instance_scope.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qm::platform {

namespace {

// Keeps the characters that are safe in a socket name.
std::string cleaned(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
  }
  return out;
}

std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string loginSession() {
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) >= 0 && session != nullptr) {
    std::string s = cleaned(session);
    std::free(session);
    if (!s.empty()) return "s" + s;
  }
  // 4294967295 means "not set".
  std::string audit = cleaned(readFirstLine("/proc/self/sessionid"));
  if (!audit.empty() && audit != "4294967295") return "a" + audit;
  // Last resort: if this file cannot be read the line is empty and the result is just "b".
  std::string boot = cleaned(readFirstLine("/proc/sys/kernel/random/boot_id"));
  return "b" + boot;
}

}  // namespace

std::string instanceScope() { return std::to_string(::getuid()) + "." + loginSession(); }

}  // namespace qm::platform
