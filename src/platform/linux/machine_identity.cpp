/*
 * Reads three things that describe the machine: the machine id from a given file, the host name
 * and the hardware addresses of the network interfaces. The functions are independent of each
 * other and keep no state; hostName() reports failure as an empty string, the other two through an
 * Error.
 */
#include "platform/machine_identity.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace qm::platform {

std::pair<std::string, Error> readMachineId(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Error("open " + path + ": " + ::strerror(errno))};
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  std::string_view text = trimSpace(content);
  if (text.size() != 32) return {"", Error("machine id in " + path + " is malformed")};
  std::string bytes;
  // Two hex digits make one byte, so 32 digits give 16 raw bytes: "a3" becomes 10 * 16 + 3 = 163.
  for (std::size_t i = 0; i < 32; i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) return {"", Error("machine id in " + path + " is malformed")};
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return {bytes, {}};
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even if the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::pair<std::vector<std::string>, Error> hardwareAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, Error(std::string("getifaddrs: ") + ::strerror(errno))};
  std::vector<std::string> out;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    // The link-layer address is in the AF_PACKET entries; the list also has entries for IP
    // addresses, and some with no address at all.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
    bool nonzero = false;
    for (int i = 0; i < ll->sll_halen; ++i) nonzero = nonzero || ll->sll_addr[i] != 0;
    // Drops interfaces without a usable address, such as loopback with its zeros.
    if (!nonzero) continue;
    std::string text;
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
      if (i > 0) text.push_back(':');
      text += sprintf("%02x", ll->sll_addr[i]);
    }
    out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return {out, {}};
}

}  // namespace qm::platform
