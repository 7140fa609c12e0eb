// Enumeration of the TUN adapters' device nodes, for the adapter diagnostics.
//
// On Windows the nodes are the Wintun device nodes of the network class, present or not, read
// through SetupAPI and the configuration manager. On Linux they are the TUN/TAP interfaces under
// /sys/class/net, plus one node for the driver's control device /dev/net/tun when that cannot be
// used. The node record is the same on every platform; what each field holds on Linux:
//
//   instanceId     "tun/<ifname>" or "tap/<ifname>" (after the tun_flags mode bits);
//                  "dev/net/tun" for an unusable control device
//   present        the interface's attributes (tun_flags, operstate, ifindex) could be read
//   cr             0 when present, else the errno of the read that failed
//   status         the interface's tun_flags (IFF_TUN 0x1, IFF_TAP 0x2, IFF_MULTI_QUEUE 0x100,
//                  IFF_PERSIST 0x800, IFF_NO_PI 0x1000, ...)
//   problem        the kernel's operational state (IF_OPER_* of RFC 2863: 1 notpresent, 2 down,
//                  3 lowerlayerdown, 4 testing, 5 dormant) when it is neither up nor unknown;
//                  0 otherwise. A persistent TUN that no process holds reads 2 (no carrier).
//   problemStatus  0 (the kernel reports no further status code)
//   name           the interface name
//   friendlyName   the interface alias (ifalias), "" when unset
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::platform {

struct TunNode {
  std::string instanceId;
  bool present = false;
  std::uint32_t cr = 0;
  std::uint32_t status = 0;
  std::uint32_t problem = 0;
  std::uint32_t problemStatus = 0;
  std::string name;
  std::string friendlyName;
};

// One source of device nodes. Safe to use from several threads at once.
class TunProbe {
 public:
  virtual ~TunProbe() = default;
  // Whether the machine has a network interface with exactly this name.
  virtual bool interfaceExists(std::string_view name) = 0;
  // Appends every TUN device node, present or not, in enumeration order. Fails only when the
  // set of nodes cannot be obtained at all; a node that cannot be read is recorded with
  // present = false (or skipped when it vanished), never an error.
  virtual Error enumerate(std::vector<TunNode>& out) = 0;
};

// The machine's own source.
TunProbe& systemTunProbe();

// The instance id under which the adapter `adapter` (whose derived GUID is `guid`) appears as its
// own node, and how instance ids compare on this platform.
std::string tunSelfInstanceId(std::string_view adapter, std::string_view guid);
bool tunInstanceIdEqual(std::string_view a, std::string_view b);

#if defined(__linux__)
// A source reading another sysfs tree and control device (tests use a fake tree).
std::unique_ptr<TunProbe> makeSysfsTunProbe(std::string sysfsRoot, std::string tunDevice);
#endif

}  // namespace qm::platform
