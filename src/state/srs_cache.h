// The rule-set cache: the three rule sets carried in the executable, copied into a per-user cache
// folder where the core reads them, checked against their embedded digests on every request.
#pragma once
#include <map>
#include <string>
#include <utility>

#include "base/embedded.h"
#include "base/error.h"

namespace qm::state {

// The files kept in the folder, in processing order.
inline constexpr const char* kSrsFiles[] = {"geosite-cn.srs", "geoip-cn.srs",
                                            "geosite-geolocation-!cn.srs"};

// The cache folder: the per-user cache folder ($LOCALAPPDATA, else $XDG_CACHE_HOME or ~/.cache)
// joined with "qmvpn-vpn/srs". Errors read "UserCacheDir: <cause>".
std::pair<std::string, Error> resolveSrsCacheDir();

// Name -> expected SHA-256 (64 lower-case hex) from "embed-srs/manifest.json" in `fs`.
std::pair<std::map<std::string, std::string>, Error> readSrsManifest(const EmbeddedFs& fs);

// "embed-srs/<name>" of `fs` written to target + ".tmp", then renamed over target.
Error extractSrsFile(const EmbeddedFs& fs, const std::string& name, const std::string& target);

// SHA-256 of a file as 64 lower-case hex characters.
std::pair<std::string, Error> sha256File(const std::string& path);

// Makes sure the folder holds the three rule sets as embedded (missing or altered files are
// written anew) and returns the folder. One call at a time in the process.
std::pair<std::string, Error> EnsureSrsCacheDir();
// The same for a given folder and embedded files (tests).
std::pair<std::string, Error> ensureSrsCacheDirAt(const std::string& folder, const EmbeddedFs& fs);

// Bound on App: EnsureSrsCacheDir.
std::pair<std::string, Error> GetSrsCacheDir();

// At start-up: EnsureSrsCacheDir; an error only reaches standard error as
// "[srs] launch-time extraction failed: <error>".
void initSrsCacheOnLaunch();

}  // namespace qm::state
