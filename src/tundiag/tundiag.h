// TUN adapter diagnostics: the adapter's expected identity, a probe of the machine's TUN device
// nodes, the one-line diagnostic formats of the tunnel operations, and the classifiers that decide
// how an open reacts to the helper's errors. Nothing here writes a log: callers hand the lines to
// logs::emitVpn447.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::platform {
class TunProbe;
}

namespace qm::tundiag {

// The adapter name used when the profile names none. On Linux "tun0" would collide with other
// VPN software; the profile builder uses the same name.
#if defined(_WIN32)
inline constexpr std::string_view kDefaultAdapterName = "wintun";
#else
inline constexpr std::string_view kDefaultAdapterName = "qmvpn0";
#endif

// The JSON-RPC engine's request time-out, whose text is exactly "timeout". The engine gives its
// time-out error this kind; IsRequestTimeout also accepts an error whose text is exactly
// "timeout".
extern const ErrorKind kRequestTimeout;
Error requestTimeoutError();
bool IsRequestTimeout(const Error& err);

// One device node found by a probe.
struct Devnode {
  std::string InstanceID;
  bool Present = false;
  std::uint32_t CR = 0;
  std::uint32_t Status = 0;
  std::uint32_t Problem = 0;
  std::uint32_t ProblemStatus = 0;
  std::string Name;
  std::string FriendlyName;
};

// The outcome of one probe. `overlap` and `openSeq` are set by the caller.
struct ProbeResult {
  std::string adapter;
  std::string guid;
  std::string iface;  // "present" or "absent"
  std::vector<Devnode> devnodes;
  std::int64_t probeMs = 0;
  bool overlap = false;
  std::uint64_t openSeq = 0;

  // Number of nodes that are the adapter's own node; more than one means duplicates.
  int selfCount() const;
};

// The interface name of the profile's first "tun" inbound with a non-empty interface_name, and
// "profile"; otherwise (empty profile, bad base64 or JSON, no such inbound) the default name and
// "default". `profile` is the standard base64 of the JSON configuration.
std::pair<std::string, std::string> AdapterNameFromProfile(std::string_view profile);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from MD5("wintun" + name), read as a GUID structure.
std::string WintunGUID(std::string_view name);

// Probes the machine (or the given source). Fails only when the set of device nodes cannot be
// obtained; the result then holds what was found so far. Several probes may run at once.
std::pair<ProbeResult, Error> Probe(std::string_view adapter);
std::pair<ProbeResult, Error> Probe(std::string_view adapter, platform::TunProbe& source);

// ---- Classifiers (over the error's text, case-insensitive) ----
bool IsConfigureTunError(const Error& err);  // "configure tun interface"
bool IsSboxActiveError(const Error& err);    // "sbox connection is active"
// "already exists", "文件已存在", "檔案已存在", and the kernel's "file exists",
// "device or resource busy".
bool IsTunAlreadyExistsError(const Error& err);
// "access is denied", "拒絕存取", "拒绝访问", and the kernel's "operation not permitted",
// "permission denied".
bool IsAccessDeniedError(const Error& err);

// "" (no error, or nothing known), "timeout", "tun-already-exists" or "configure-tun".
std::string TunFailKind(const Error& err, bool alreadyExists);
// "close-retry" for an already-exists or active-session error that is not the request time-out,
// "fail" otherwise.
std::string OpenFailAction(const Error& err, bool alreadyExists);

// One line, at most 240 bytes (cut on a character boundary) plus "…", with no level word in
// brackets or after white space.
std::string SanitizeErr(std::string_view text);

// ---- Diagnostic lines ----
std::string FormatTunFail(std::string_view kind, std::string_view adapter, std::string_view source,
                          int attempt, std::int64_t openMs, std::string_view extra,
                          const Error& err);
std::string FormatProbe(std::string_view phase, const ProbeResult& result);
std::string FormatProbeErr(std::string_view phase, std::string_view adapter, const Error& err);
std::string FormatLateResponse(std::string_view id, std::string_view method,
                               std::int64_t sinceSendMs, bool success,
                               std::string_view errorMessage);
std::string FormatRebuild(bool success, std::string_view reason, std::int64_t elapsedMs,
                          std::int64_t timeoutS);
std::string FormatActiveClose(int attempt, const Error& closeErr);
std::string FormatReap(std::uint64_t openSeq, const Error& closeErr);

}  // namespace qm::tundiag
