// TUN device nodes on Linux: the TUN/TAP interfaces under <sysfs>/class/net and the driver's
// control device. See platform/tun_probe.h for how each node field is filled.
#include "platform/tun_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qm::platform {

namespace {

constexpr std::uint32_t kIffTun = 0x0001;
constexpr std::uint32_t kIffTap = 0x0002;

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads a small sysfs attribute without its trailing line feed; returns 0 or the errno.
int readAttr(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (n < 0) return e;
  out.assign(buf, static_cast<std::size_t>(n));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return 0;
}

bool parseUint(const std::string& text, int base, std::uint32_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// IF_OPER_* for an operstate text; 0 (no problem) for "up" and "unknown".
std::uint32_t operProblem(const std::string& state) {
  if (state == "notpresent") return 1;
  if (state == "down") return 2;
  if (state == "lowerlayerdown") return 3;
  if (state == "testing") return 4;
  if (state == "dormant") return 5;
  return 0;
}

bool validIfName(std::string_view name) {
  return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

class SysfsTunProbe final : public TunProbe {
 public:
  SysfsTunProbe(std::string sysfsRoot, std::string tunDevice)
      : netDir_(std::move(sysfsRoot) + "/class/net"), tunDevice_(std::move(tunDevice)) {}

  bool interfaceExists(std::string_view name) override {
    if (!validIfName(name)) return false;
    struct stat st {};
    return ::stat((netDir_ + "/" + std::string(name)).c_str(), &st) == 0;
  }

  Error enumerate(std::vector<TunNode>& out) override {
    DIR* dir = ::opendir(netDir_.c_str());
    if (dir == nullptr) return Error("open " + netDir_ + ": " + errnoText(errno));
    std::vector<std::string> names;
    while (const dirent* ent = ::readdir(dir)) {
      if (validIfName(ent->d_name)) names.emplace_back(ent->d_name);
    }
    ::closedir(dir);
    // The kernel lists interfaces in no stable order; sort by name so that lines compare.
    std::sort(names.begin(), names.end());

    if (auto ctl = controlDeviceNode()) out.push_back(std::move(*ctl));
    for (const auto& name : names) {
      if (auto node = readNode(name)) out.push_back(std::move(*node));
    }
    return {};
  }

 private:
  // A node for the control device only when it cannot serve the helper: missing, not the TUN
  // character device, or failing to open for a reason other than this process's own rights (the
  // helper runs elevated).
  std::optional<TunNode> controlDeviceNode() const {
    TunNode node;
    node.instanceId = "dev/net/tun";
    node.name = tunDevice_;
    struct stat st {};
    if (::stat(tunDevice_.c_str(), &st) != 0) {
      node.cr = static_cast<std::uint32_t>(errno);
      return node;
    }
    if (!S_ISCHR(st.st_mode)) {
      node.cr = ENODEV;
      return node;
    }
    const int fd = ::open(tunDevice_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      ::close(fd);
      return std::nullopt;
    }
    const int e = errno;
    if (e == EACCES || e == EPERM) return std::nullopt;
    node.cr = static_cast<std::uint32_t>(e);
    return node;
  }

  std::optional<TunNode> readNode(const std::string& name) const {
    const std::string base = netDir_ + "/" + name + "/";
    std::string text;
    TunNode node;
    node.name = name;
    const int flagsErr = readAttr(base + "tun_flags", text);
    if (flagsErr == ENOENT || flagsErr == ENOTDIR) return std::nullopt;  // not a TUN/TAP device
    std::uint32_t flags = 0;
    if (flagsErr == 0 && !parseUint(text, 16, flags)) {
      node.instanceId = "tun/" + name;
      node.cr = EINVAL;
      return node;
    }
    node.instanceId = ((flags & (kIffTun | kIffTap)) == kIffTap ? "tap/" : "tun/") + name;
    if (flagsErr != 0) {
      node.cr = static_cast<std::uint32_t>(flagsErr);
      return node;
    }
    std::string oper;
    if (const int e = readAttr(base + "operstate", oper); e != 0) {
      node.cr = static_cast<std::uint32_t>(e);
      return node;
    }
    std::uint32_t ifindex = 0;
    if (const int e = readAttr(base + "ifindex", text); e != 0) {
      node.cr = static_cast<std::uint32_t>(e);
      return node;
    }
    if (!parseUint(text, 10, ifindex) || ifindex == 0) {
      node.cr = EINVAL;
      return node;
    }
    node.present = true;
    node.status = flags;
    node.problem = operProblem(oper);
    if (readAttr(base + "ifalias", text) == 0) node.friendlyName = text;
    return node;
  }

  std::string netDir_;
  std::string tunDevice_;
};

}  // namespace

TunProbe& systemTunProbe() {
  static SysfsTunProbe probe("/sys", "/dev/net/tun");
  return probe;
}

std::unique_ptr<TunProbe> makeSysfsTunProbe(std::string sysfsRoot, std::string tunDevice) {
  return std::make_unique<SysfsTunProbe>(std::move(sysfsRoot), std::move(tunDevice));
}

std::string tunSelfInstanceId(std::string_view adapter, std::string_view /*guid*/) {
  return "tun/" + std::string(adapter);
}

bool tunInstanceIdEqual(std::string_view a, std::string_view b) { return a == b; }

}  // namespace qm::platform
