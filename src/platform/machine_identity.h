// What identifies this machine: the machine id, the host name, the hardware addresses.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::platform {

// The system's machine-id file.
inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The 16 bytes of the machine id in `path` (32 hex digits, surrounding white space ignored).
// An unreadable file or any other content is an error.
std::pair<std::string, Error> readMachineId(const std::string& path = kMachineIdPath);

// The host name, "" when it cannot be read.
std::string hostName();

// The hardware address of every interface that has one (an all-zero address counts as none), in
// the order the system lists the interfaces, as lower-case hex bytes joined by ":".
std::pair<std::vector<std::string>, Error> hardwareAddresses();

}  // namespace qm::platform
