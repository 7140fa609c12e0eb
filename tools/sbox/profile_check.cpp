#include "profile_check.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "platform/session_identity.h"

namespace sbox {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }

// obj[key] when it is a text, else "" (a wrong type is refused by whoever needs the value).
std::string textOf(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::set<std::string> tagsOf(const json& cfg, const char* section, const char* list) {
  std::set<std::string> tags;
  const json* arr = &cfg;
  if (section != nullptr) {
    if (!cfg.contains(section) || !cfg[section].is_object()) return tags;
    arr = &cfg[section];
  }
  if (!arr->contains(list) || !(*arr)[list].is_array()) return tags;
  for (const auto& item : (*arr)[list]) {
    if (item.is_object() && item.contains("tag") && item["tag"].is_string()) {
      tags.insert(item["tag"].get<std::string>());
    }
  }
  return tags;
}

// The first key anywhere in the document that asks the core to download something.
std::string downloadField(const json& v) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      if (k.find("download") != std::string::npos) return k;
      if (auto f = downloadField(child); !f.empty()) return f;
    }
  } else if (v.is_array()) {
    for (const auto& child : v) {
      if (auto f = downloadField(child); !f.empty()) return f;
    }
  }
  return "";
}

// Checks that `name` (when given as a text at obj[key]) is one of `known`.
std::string checkRef(const json& obj, const char* key, const std::set<std::string>& known,
                     const std::string& where, const char* kind) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const json& v = obj[key];
  if (!v.is_string()) return where + " " + key + " is not a text";
  const auto name = v.get<std::string>();
  if (!known.contains(name)) return where + " names unknown " + kind + " " + q(name);
  return "";
}

// Rules may nest (logical rules); every level is checked.
std::string checkRules(const json& rules, const char* refKey, const std::set<std::string>& known,
                       const char* kind, const std::set<std::string>& ruleSets,
                       const std::string& where) {
  if (!rules.is_array()) return where + " is not a list";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const json& r = rules[i];
    const std::string at = where + " " + std::to_string(i + 1);
    if (!r.is_object()) return at + " is not an object";
    if (auto e = checkRef(r, refKey, known, at, kind); !e.empty()) return e;
    if (r.contains("rule_set")) {
      std::vector<json> names;
      if (r["rule_set"].is_array()) {
        names.assign(r["rule_set"].begin(), r["rule_set"].end());
      } else {
        names.push_back(r["rule_set"]);
      }
      for (const auto& n : names) {
        if (!n.is_string() || !ruleSets.contains(n.get<std::string>())) {
          return at + " names unknown rule set " + (n.is_string() ? q(n.get<std::string>()) : n.dump());
        }
      }
    }
    if (r.contains("rules")) {
      if (auto e = checkRules(r["rules"], refKey, known, kind, ruleSets, at); !e.empty()) return e;
    }
  }
  return "";
}

// Whether `p` (made canonical) lies strictly below `root`.
bool inside(const fs::path& p, const fs::path& root) {
  const auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

std::string checkRuleSet(const json& rs, const fs::path& root) {
  if (textOf(rs, "tag").empty()) return "rule set without a tag";
  const std::string name = q(textOf(rs, "tag"));
  if (textOf(rs, "type") != "local" || textOf(rs, "format") != "binary") {
    return "rule set " + name + " is not a local binary file";
  }
  if (!rs.contains("path") || !rs["path"].is_string()) return "rule set " + name + " has no path";
  const fs::path path(rs["path"].get<std::string>());
  if (!path.is_absolute()) return "rule set " + name + " path is not absolute";
  // Outside the folder is refused before anything is said about the file itself.
  const std::string outside = "rule set " + name + " is outside the rule-set cache folder";
  std::error_code ec;
  if (root.empty() || !inside(fs::weakly_canonical(path, ec), root)) return outside;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return "rule set " + name + " file is missing";
  if (!inside(real, root)) return outside;
  if (!fs::is_regular_file(real, ec)) return "rule set " + name + " is not a regular file";
  std::ifstream in(real, std::ios::binary);
  char magic[3] = {};
  if (!in.read(magic, sizeof magic)) return "rule set " + name + " is not readable";
  if (std::string_view(magic, 3) != "SRS") return "rule set " + name + " is not a binary rule set";
  return "";
}

}  // namespace

std::string checkProfile(const json& cfg, const std::string& ruleSetDir) {
  if (!cfg.is_object()) return "not a JSON object";

  if (cfg.contains("log") && cfg["log"].is_object() && cfg["log"].contains("output")) {
    return "log.output is not allowed";
  }
  if (cfg.contains("experimental") && cfg["experimental"].is_object() &&
      cfg["experimental"].contains("clash_api")) {
    return "experimental.clash_api is not allowed";
  }
  if (auto f = downloadField(cfg); !f.empty()) return "remote download field " + q(f) + " is not allowed";

  // Exactly one inbound, the TUN device.
  const json inbounds = cfg.value("inbounds", json::array());
  if (!inbounds.is_array()) return "inbounds is not a list";
  std::size_t tuns = 0;
  for (const auto& in : inbounds) {
    if (textOf(in, "type") == "tun") ++tuns;
  }
  if (tuns == 0) return "no tun inbound";
  if (inbounds.size() > 1) return "only the tun inbound is allowed, found " + std::to_string(inbounds.size()) + " inbounds";

  // Outbound and DNS server references.
  const auto outbounds = tagsOf(cfg, nullptr, "outbounds");
  const auto dnsServers = tagsOf(cfg, "dns", "servers");
  if (cfg.contains("outbounds")) {
    if (!cfg["outbounds"].is_array()) return "outbounds is not a list";
    for (const auto& o : cfg["outbounds"]) {
      if (!o.is_object()) return "an outbound is not an object";
      const std::string name = q(textOf(o, "tag"));
      if (auto e = checkRef(o, "detour", outbounds, "outbound " + name, "outbound"); !e.empty()) {
        return e;
      }
      const std::string group = "selection group " + name;
      if (o.contains("outbounds")) {
        if (!o["outbounds"].is_array()) return group + " outbounds is not a list";
        for (const auto& member : o["outbounds"]) {
          if (!member.is_string() || !outbounds.contains(member.get<std::string>())) {
            return group + " names unknown outbound " +
                   (member.is_string() ? q(member.get<std::string>()) : member.dump());
          }
        }
      }
      if (auto e = checkRef(o, "default", outbounds, group, "outbound"); !e.empty()) return e;
    }
  }

  // Rule sets: local binary files inside the user's cache folder only.
  std::set<std::string> ruleSets;
  fs::path root;
  if (!ruleSetDir.empty()) {
    std::error_code ec;
    root = fs::canonical(ruleSetDir, ec);
    if (ec) root.clear();
  }
  const json route = cfg.value("route", json::object());
  if (!route.is_object()) return "route is not an object";
  if (route.contains("rule_set")) {
    if (!route["rule_set"].is_array()) return "route.rule_set is not a list";
    for (const auto& rs : route["rule_set"]) {
      if (auto e = checkRuleSet(rs, root); !e.empty()) return e;
      ruleSets.insert(textOf(rs, "tag"));
    }
  }

  if (auto e = checkRef(route, "final", outbounds, "route", "outbound"); !e.empty()) return e;
  if (route.contains("rules")) {
    if (auto e = checkRules(route["rules"], "outbound", outbounds, "outbound", ruleSets, "route rule");
        !e.empty()) {
      return e;
    }
  }
  if (route.contains("default_domain_resolver")) {
    const json& r = route["default_domain_resolver"];
    const json wrapped = r.is_string() ? json{{"server", r}} : r;
    if (auto e = checkRef(wrapped, "server", dnsServers, "route default_domain_resolver", "DNS server");
        !e.empty()) {
      return e;
    }
  }

  const json dns = cfg.value("dns", json::object());
  if (!dns.is_object()) return "dns is not an object";
  if (auto e = checkRef(dns, "final", dnsServers, "dns", "DNS server"); !e.empty()) return e;
  if (dns.contains("servers") && dns["servers"].is_array()) {
    for (const auto& s : dns["servers"]) {
      const std::string at = "DNS server " + q(textOf(s, "tag"));
      if (auto e = checkRef(s, "detour", outbounds, at, "outbound"); !e.empty()) return e;
    }
  }
  if (dns.contains("rules")) {
    if (auto e = checkRules(dns["rules"], "server", dnsServers, "DNS server", ruleSets, "DNS rule");
        !e.empty()) {
      return e;
    }
  }
  return "";
}

std::string ruleSetCacheDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
#if QM_DEVELOPMENT
  if (auto dir = env("SBOX_SRS_DIR"); !dir.empty()) return dir;
#endif
  const uid_t user = qm::platform::invokingUid();
  std::string base;
  if (::geteuid() == user) {
    if (auto l = env("LOCALAPPDATA"); fs::path(l).is_absolute()) {
      return (fs::path(l) / "qmvpn-vpn" / "srs").string();
    }
    base = env("XDG_CACHE_HOME");
    if (base.empty() || !fs::path(base).is_absolute()) {
      if (auto home = env("HOME"); !home.empty()) base = (fs::path(home) / ".cache").string();
    }
  }
  if (base.empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
    base = (fs::path(found->pw_dir) / ".cache").string();
  }
  return (fs::path(base) / "qmvpn-vpn" / "srs").string();
}

}  // namespace sbox
