#include "profile_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/test_temp_dir.h"

namespace sbox {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

class ProfileCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    fs::create_directories(cache());
    fs::create_directories(tmp_.path() / "elsewhere");
    for (const char* name : {"geoip-cn.srs", "geosite-cn.srs", "geosite-geolocation-!cn.srs"}) {
      writeFile(cache() / name, std::string("SRS\x01") + "rules");
    }
    writeFile(cache() / "plain.txt", "not a rule set");
    fs::create_directories(cache() / "folder.srs");
    writeFile(tmp_.path() / "elsewhere" / "geoip-cn.srs", "SRS\x01outside");
    fs::create_symlink(tmp_.path() / "elsewhere" / "geoip-cn.srs", cache() / "link.srs");
  }

  fs::path cache() const { return tmp_.path() / "qmvpn-vpn" / "srs"; }

  json ruleSet(const std::string& tag, const fs::path& path) const {
    return {{"tag", tag}, {"type", "local"}, {"format", "binary"}, {"path", path.string()}};
  }

  // The shape the client builds, cut down to one of everything the check reads.
  json valid() const {
    json p = json::parse(R"({
      "log": {"level": "warning", "timestamp": true},
      "experimental": {"cache_file": {"enabled": true, "path": "cache.db"}},
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "qmvpn0"}],
      "outbounds": [
        {"type": "urltest", "tag": "proxy", "outbounds": ["sk6-direct", "sk6-anytls"]},
        {"type": "sk6", "tag": "sk6-direct", "server": "198.51.100.7", "server_port": 443},
        {"type": "sk6", "tag": "sk6-anytls", "detour": "anytls-carrier"},
        {"type": "anytls", "tag": "anytls-carrier", "server": "cdn.example.net"},
        {"type": "direct", "tag": "direct"}
      ],
      "dns": {
        "servers": [{"tag": "dns_proxy", "type": "https", "server": "223.5.5.5"},
                    {"tag": "dns_non_cn_a1", "type": "https", "server": "8.8.8.8", "detour": "proxy"}],
        "rules": [{"rule_set": "geosite-cn", "server": "dns_proxy"},
                  {"domain_suffix": ["example.org"], "server": "dns_non_cn_a1"}],
        "final": "dns_non_cn_a1"
      },
      "route": {
        "final": "proxy",
        "default_domain_resolver": {"server": "dns_proxy", "rewrite_ttl": 3600},
        "rules": [{"inbound": ["tun-in"], "action": "sniff"},
                  {"rule_set": "geoip-cn", "action": "route", "outbound": "direct"},
                  {"type": "logical", "mode": "or", "rules": [{"port": 853}], "outbound": "proxy"}]
      }
    })");
    p["route"]["rule_set"] = {ruleSet("geoip-cn", cache() / "geoip-cn.srs"),
                              ruleSet("geosite-cn", cache() / "geosite-cn.srs")};
    return p;
  }

  qm::testing::TempDir tmp_{"sbox-profile"};
};

TEST_F(ProfileCheckTest, AcceptsTheClientsShape) {
  json p = valid();
  EXPECT_EQ(checkProfile(p, cache().string()), "");
  // The folder may be named with a trailing separator or through a symlink of its own.
  EXPECT_EQ(checkProfile(p, cache().string() + "/"), "");
}

TEST_F(ProfileCheckTest, RefusesWhatTheCoreCannotRunOrWhatWidensItsReach) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* reason;
  };
  const fs::path c = cache();
  const std::vector<Case> cases = {
      {"array", [](json& p) { p = json::array(); }, "not a JSON object"},
      {"no inbounds", [](json& p) { p.erase("inbounds"); }, "no tun inbound"},
      {"mixed inbound only", [](json& p) { p["inbounds"] = {{{"type", "mixed"}, {"listen_port", 1080}}}; },
       "no tun inbound"},
      {"second inbound",
       [](json& p) { p["inbounds"].push_back({{"type", "socks"}, {"listen", "0.0.0.0"}}); },
       "only the tun inbound is allowed, found 2 inbounds"},
      {"route rule to a missing outbound",
       [](json& p) { p["route"]["rules"][1]["outbound"] = "nowhere"; },
       R"(route rule 2 names unknown outbound "nowhere")"},
      {"nested rule to a missing outbound",
       [](json& p) { p["route"]["rules"][2]["rules"][0]["outbound"] = "nowhere"; },
       R"(route rule 3 1 names unknown outbound "nowhere")"},
      {"route final", [](json& p) { p["route"]["final"] = "gone"; },
       R"(route names unknown outbound "gone")"},
      {"group member", [](json& p) { p["outbounds"][0]["outbounds"].push_back("ghost"); },
       R"(selection group "proxy" names unknown outbound "ghost")"},
      {"detour", [](json& p) { p["outbounds"][2]["detour"] = "ghost"; },
       R"(outbound "sk6-anytls" names unknown outbound "ghost")"},
      {"DNS rule server", [](json& p) { p["dns"]["rules"][1]["server"] = "dns_gone"; },
       R"(DNS rule 2 names unknown DNS server "dns_gone")"},
      {"DNS final", [](json& p) { p["dns"]["final"] = "dns_gone"; },
       R"(dns names unknown DNS server "dns_gone")"},
      {"DNS detour", [](json& p) { p["dns"]["servers"][1]["detour"] = "ghost"; },
       R"(DNS server "dns_non_cn_a1" names unknown outbound "ghost")"},
      {"default resolver", [](json& p) { p["route"]["default_domain_resolver"]["server"] = "x"; },
       R"(route default_domain_resolver names unknown DNS server "x")"},
      {"rule naming a missing rule set", [](json& p) { p["route"]["rule_set"].erase(1); },
       R"(DNS rule 1 names unknown rule set "geosite-cn")"},
      {"remote rule set",
       [](json& p) {
         p["route"]["rule_set"][0] = {{"tag", "geoip-cn"}, {"type", "remote"}, {"format", "binary"},
                                      {"url", "https://example.org/geoip-cn.srs"}};
       },
       R"(rule set "geoip-cn" is not a local binary file)"},
      {"source rule set", [](json& p) { p["route"]["rule_set"][0]["format"] = "source"; },
       R"(rule set "geoip-cn" is not a local binary file)"},
      {"relative path", [](json& p) { p["route"]["rule_set"][0]["path"] = "geoip-cn.srs"; },
       R"(rule set "geoip-cn" path is not absolute)"},
      {"missing file", [c](json& p) { p["route"]["rule_set"][0]["path"] = (c / "nope.srs").string(); },
       R"(rule set "geoip-cn" file is missing)"},
      {"outside the folder",
       [c](json& p) { p["route"]["rule_set"][0]["path"] = (c / ".." / ".." / "elsewhere" / "geoip-cn.srs").string(); },
       R"(rule set "geoip-cn" is outside the rule-set cache folder)"},
      {"symlink out of the folder",
       [c](json& p) { p["route"]["rule_set"][0]["path"] = (c / "link.srs").string(); },
       R"(rule set "geoip-cn" is outside the rule-set cache folder)"},
      {"system file", [](json& p) { p["route"]["rule_set"][0]["path"] = "/etc/passwd"; },
       R"(rule set "geoip-cn" is outside the rule-set cache folder)"},
      {"the folder itself", [c](json& p) { p["route"]["rule_set"][0]["path"] = c.string(); },
       R"(rule set "geoip-cn" is outside the rule-set cache folder)"},
      {"a folder", [c](json& p) { p["route"]["rule_set"][0]["path"] = (c / "folder.srs").string(); },
       R"(rule set "geoip-cn" is not a regular file)"},
      {"not a rule set file", [c](json& p) { p["route"]["rule_set"][0]["path"] = (c / "plain.txt").string(); },
       R"(rule set "geoip-cn" is not a binary rule set)"},
      {"values of the wrong type",
       [](json& p) {
         p["inbounds"][0]["type"] = 7;
         p["outbounds"][1]["tag"] = 1;
       },
       "no tun inbound"},
      {"rule set tag of the wrong type", [](json& p) { p["route"]["rule_set"][0]["tag"] = 1; },
       "rule set without a tag"},
      {"outbound tag of the wrong type", [](json& p) { p["outbounds"][1]["tag"] = 1; },
       R"(selection group "proxy" names unknown outbound "sk6-direct")"},
      {"log file", [](json& p) { p["log"]["output"] = "/etc/cron.d/x"; }, "log.output is not allowed"},
      {"controller API",
       [](json& p) { p["experimental"]["clash_api"] = {{"external_controller", "127.0.0.1:9090"}}; },
       "experimental.clash_api is not allowed"},
      {"legacy geoip download",
       [](json& p) { p["route"]["geoip"] = {{"download_url", "https://example.org/geoip.db"}}; },
       R"(remote download field "download_url" is not allowed)"},
      {"download detour in a rule set", [](json& p) { p["route"]["rule_set"][1]["download_detour"] = "proxy"; },
       R"(remote download field "download_detour" is not allowed)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json p = valid();
    tc.change(p);
    EXPECT_EQ(checkProfile(p, cache().string()), tc.reason);
  }
}

TEST_F(ProfileCheckTest, RuleSetsNeedAKnownCacheFolder) {
  EXPECT_EQ(checkProfile(valid(), ""), R"(rule set "geoip-cn" is outside the rule-set cache folder)");
  EXPECT_EQ(checkProfile(valid(), (tmp_.path() / "missing").string()),
            R"(rule set "geoip-cn" is outside the rule-set cache folder)");
  // Without rule sets no folder is needed.
  json p = valid();
  p["route"].erase("rule_set");
  p["route"]["rules"].erase(1);
  p["dns"]["rules"].erase(0);
  EXPECT_EQ(checkProfile(p, ""), "");
}

TEST_F(ProfileCheckTest, UnreadableRuleSetIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(cache() / "geoip-cn.srs", fs::perms::none);
  EXPECT_EQ(checkProfile(valid(), cache().string()), R"(rule set "geoip-cn" is not readable)");
}

TEST(RuleSetCacheDir, FollowsTheClientsFolders) {
  struct Case {
    const char* localAppData;
    const char* xdgCache;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/tmp/lad", "/tmp/xdg", "/home/u", "/tmp/lad/qmvpn-vpn/srs"},
      {nullptr, "/tmp/xdg", "/home/u", "/tmp/xdg/qmvpn-vpn/srs"},
      {"relative", "/tmp/xdg", "/home/u", "/tmp/xdg/qmvpn-vpn/srs"},
      {nullptr, nullptr, "/home/u", "/home/u/.cache/qmvpn-vpn/srs"},
      {nullptr, "relative", "/home/u", "/home/u/.cache/qmvpn-vpn/srs"},
  };
  const char* keep = std::getenv("SBOX_SRS_DIR");
  ::unsetenv("SBOX_SRS_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
    set("LOCALAPPDATA", c.localAppData);
    set("XDG_CACHE_HOME", c.xdgCache);
    set("HOME", c.home);
    EXPECT_EQ(ruleSetCacheDir(), c.want);
  }
  ::setenv("SBOX_SRS_DIR", "/tmp/override", 1);
  EXPECT_EQ(ruleSetCacheDir(), "/tmp/override");
  keep ? ::setenv("SBOX_SRS_DIR", keep, 1) : ::unsetenv("SBOX_SRS_DIR");
}

}  // namespace
}  // namespace sbox
