// The client's identity towards the service: version, platform, device id, the client
// information record, and the version check against the upstream service.
#pragma once
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

// "2.0.153".
std::string GetVersion();

// "linux/<arch>" with the architecture named as the service knows it (amd64, arm64, ...).
std::string clientPlatform();
// The platform word of the version check: "linux".
std::string_view versionCheckPlatform();

// ---- Device id -------------------------------------------------------------------------------
// 16 lower-case hex characters, computed afresh on every call:
//   the machine id of /etc/machine-id (16 bytes) keys an HMAC-SHA256 over the fixed application
//   id kDeviceAppId; the first 16 bytes of the digest get the version-4 / variant bits (as
//   `systemd-id128 machine-id --app-specific=<app id>` prints them) and the first 8 of them,
//   in hex, are the id.
//   Without a readable, well-formed machine id: the first 16 hex characters of
//   MD5(host name + the first non-empty hardware address "aa:bb:cc:dd:ee:ff"), or of
//   MD5(host name) when there is no such address or the interfaces cannot be listed.
// Both derivations are fixed for good: the service counts a member's devices by this id.
inline constexpr const char* kDeviceAppId = "9633b104675344d7938cc4891b154ead";

std::string GetDeviceID();
std::string deviceIdFromMachineIdFile(const std::string& path);
// The machine-id derivation for the id's 16 raw bytes.
std::string appSpecificDeviceId(std::string_view machineIdBytes);
std::string fallbackDeviceId(const std::string& hostName,
                             const std::vector<std::string>* hardwareAddresses);

// ---- Client information --------------------------------------------------------------------
struct ClientInfo {
  std::string version;
  std::string sboxVersion;
  std::string platform;
  std::string deviceId;
  std::string publicIP;

  static constexpr const char* tsName = "ClientInfo";
  static constexpr const char* tsFields =
      "version: string; sboxVersion: string; platform: string; deviceId: string; publicIP: string";
};
// Keys in the order version, sboxVersion, platform, deviceId, publicIP.
void to_json(nlohmann::ordered_json& j, const ClientInfo& c);

// Fills the record; the helper's version, the device id and the public address are obtained in
// this order, one after another.
ClientInfo assembleClientInfo(const std::function<std::string()>& sboxVersion,
                              const std::function<std::string()>& publicIp);

// ---- Version check ---------------------------------------------------------------------------
// GET <upstream>/api/client/version-check?platform=linux&version=2.0.153&brand=<brand> straight to
// the upstream (X-Brand header, no credentials, 10 s overall). On success the service's `data`
// object as it came; on any failure {"status": "ok", "checkError": <reason>} with the reason
// texts "request: ", "network: ", "decode: http=%d %v", "bo: http=%d code=%d"; dotted IPv4
// addresses (with their port) become "<ip>" and the reason is cut to 160 characters.
nlohmann::ordered_json CheckVersion();
nlohmann::ordered_json checkVersionAt(std::string_view baseUrl, std::chrono::milliseconds timeout);

// Every dotted IPv4 address (optionally with ":port") replaced by "<ip>".
std::string scrubIpv4(std::string_view text);

}  // namespace qm::net
