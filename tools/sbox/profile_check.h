// The helper's check of a profile before it takes it: refuses what the core could not run and
// what would widen what a root process does (a second inbound, files outside the user's rule-set
// cache, a log file of its choosing, a controller API, remote downloads).
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace sbox {

// The reason the profile is refused, or "" when it is accepted. `ruleSetDir` is the only folder
// rule sets may be read from.
std::string checkProfile(const nlohmann::json& profile, const std::string& ruleSetDir);

// The rule-set cache folder of the user the helper serves, derived as the client derives it:
// "qmvpn-vpn/srs" under $LOCALAPPDATA, else $XDG_CACHE_HOME, else ~/.cache (the variables only
// when absolute). The environment counts only while the helper
// runs as that user; elevated, the user's home from the password database is used. Development
// builds take SBOX_SRS_DIR first.
std::string ruleSetCacheDir();

}  // namespace sbox
