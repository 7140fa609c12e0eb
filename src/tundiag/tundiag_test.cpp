/*
 * Checks the adapter GUIDs, the profile name lookup, the error classifiers, the one-line formats
 * and the Linux device-node probe against fixed expected values. The text functions are tested
 * with tables of input and wanted output. The probe runs first against a fake /sys tree that the
 * FakeSysfs fixture builds in a temporary directory, then against a real TUN interface. For the
 * real one, RealTun.Interface creates a network namespace and starts this same test binary inside
 * it, filtered to RealTun.InsideNamespace. The two processes are tied together by an environment
 * variable on the way in and a marked output line on the way back.
 */
#include "tundiag/tundiag.h"
#include "base/test_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/exe_path.h"
#include "platform/tun_probe.h"

namespace qm::tundiag {
namespace {

namespace fs = std::filesystem;

// Standard base64 with padding, used to build profiles for the name lookup. Whole groups of three
// bytes go through the loop, and one or two bytes left over are padded with "==" or "=". For
// example "[]" is 0x5B 0x5D, which gives the six-bit values 22, 53 and 52 and so "W10=".
std::string b64(std::string_view raw) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The test adds to i instead of subtracting from size(), which is unsigned and would wrap around
  // for inputs shorter than two bytes.
  for (; i + 2 < raw.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(raw[i]) << 16) |
                       (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    out += {tbl[(n >> 18) & 63], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], tbl[n & 63]};
  }
  if (raw.size() - i == 1) {
    const unsigned n = static_cast<unsigned char>(raw[i]) << 16;
    out += {tbl[(n >> 18) & 63], tbl[(n >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    const unsigned n =
        (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += {tbl[(n >> 18) & 63], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], '='};
  }
  return out;
}

// The GUID identifies the adapter across runs, so these values pin the hash input and the byte
// order of the GUID fields. A change in either makes every row fail.
TEST(WintunGUID, KnownAnswers) {
  const struct {
    std::string name, guid;
  } cases[] = {
      {"wintun", "{FA51C908-FEDD-25CA-643D-393B42F34A5C}"},
      {"Wintun", "{B238CAB4-928F-BCAD-CEAC-5C39E8D8BDF4}"},  // case matters
      {"qmvpn0", "{211A2CC8-AC17-1E99-D7F3-8397FE95082D}"},
      {"", "{9112A7B2-EB83-6F32-806D-847640580EF2}"},
      {"隧道 1", "{47118298-9711-CB65-5BBE-C04412FF9D2F}"},  // UTF-8 bytes of the name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WintunGUID(c.name), c.guid) << c.name;
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(WintunGUID(c.name).size(), 38u);
  }
}

TEST(AdapterNameFromProfile, Table) {
  const std::string def(kDefaultAdapterName);
  // Only the third inbound qualifies: the first has a name but is not "tun", and the second is
  // "tun" with an empty name. The fourth would also qualify, so "qm-second" proves that the first
  // match wins.
  const std::string twoTun =
      R"({"inbounds":[{"type":"mixed","interface_name":"x"},{"type":"tun","interface_name":""},)"
      R"({"type":"tun","interface_name":"qm-second"},{"type":"tun","interface_name":"third"}]})";
  std::string wrapped = b64(twoTun);
  wrapped.insert(8, "\r\n");  // base64 with a line break still decodes
  // Rows that expect the default name cover each stage at which the lookup can give up: empty
  // input, characters outside the alphabet, a length that is no longer a multiple of four
  // (substr(1) drops one character), bad JSON, and JSON of the wrong shape. A name that is a
  // number is skipped and the search goes on to the next inbound.
  const struct {
    std::string profile, name, source;
  } cases[] = {
      {"", def, "default"},
      {b64(twoTun), "qm-second", "profile"},
      {wrapped, "qm-second", "profile"},
      {"not base64!", def, "default"},
      {b64(twoTun).substr(1), def, "default"},
      {b64("{not json"), def, "default"},
      {b64(R"({"inbounds":[{"type":"TUN","interface_name":"x"}]})"), def,
       "default"},  // type must be exactly "tun"
      {b64(R"({"inbounds":[{"type":"tun","interface_name":7},{"type":"tun","interface_name":"ok"}]})"),
       "ok", "profile"},
      {b64(R"({"inbounds":{}})"), def, "default"},
      {b64("[]"), def, "default"},
  };
  for (const auto& c : cases) {
    const auto [name, source] = AdapterNameFromProfile(c.profile);
    EXPECT_EQ(name, c.name) << c.profile;
    EXPECT_EQ(source, c.source) << c.profile;
  }
  // Pins the default for the non-Windows branch of the header, the one this POSIX-only test is
  // built with.
  EXPECT_EQ(def, "qmvpn0");
}

// Each row gives the answer of all four classifiers, because one text can satisfy several: a
// failed TUN setup is often also an already-exists or an access-denied error. Mixed case and the
// localized Windows texts must match as well.
TEST(Classifiers, MessageVariants) {
  const struct {
    std::string text;
    bool configure, active, exists, denied;
  } cases[] = {
      {"start service: configure tun interface: Cannot create a file when that file already "
       "exists.",
       true, false, true, false},
      {"Configure TUN Interface: 当文件已存在时，无法创建该文件。", true, false, true, false},
      {"configure tun interface: 當檔案已存在時，無法建立該檔案。", true, false, true, false},
      {"configure tun interface: open /dev/net/tun: device or resource busy", true, false, true,
       false},
      {"configure tun interface: TUNSETIFF: File exists", true, false, true, false},
      {"configure tun interface: Access is denied.", true, false, false, true},
      {"Access is denied.", false, false, false, true},
      {"拒絕存取。", false, false, false, true},
      {"拒绝访问。", false, false, false, true},
      {"configure tun interface: operation not permitted", true, false, false, true},
      {"open /dev/net/tun: Permission denied", false, false, false, true},
      {"SBOX CONNECTION IS ACTIVE", false, true, false, false},
      {"box service not initialize", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    // The empty row stands for success, a default-constructed Error, and no classifier may claim
    // it.
    const Error err = c.text.empty() ? Error() : Error(c.text);
    EXPECT_EQ(IsConfigureTunError(err), c.configure) << c.text;
    EXPECT_EQ(IsSboxActiveError(err), c.active) << c.text;
    EXPECT_EQ(IsTunAlreadyExistsError(err), c.exists) << c.text;
    EXPECT_EQ(IsAccessDeniedError(err), c.denied) << c.text;
  }
}

// The alreadyExists flag is passed in by the caller, so the table can pair it with errors whose
// text says something else. The rows fix the precedence: no error gives an empty kind whatever the
// flag says, a time-out beats the flag, and the flag beats "configure tun interface". An active
// session has no kind of its own but still asks for close-retry.
TEST(Classifiers, FailKindAndAction) {
  const Error none;
  const Error timeout = requestTimeoutError();
  const Error wrappedTimeout = Error::wrap("sbox.open: ", timeout);
  const Error plainTimeout("timeout");
  const Error configure("configure tun interface: boom");
  const Error exists("configure tun interface: already exists");
  const Error active("sbox connection is active");
  const Error denied("access is denied");
  const struct {
    // Pointers to the locals above, which outlive the table, so the rows share the same Error
    // objects.
    const Error* err;
    bool alreadyExists;
    std::string kind, action;
  } cases[] = {
      {&none, false, "", "fail"},
      {&none, true, "", "fail"},
      {&timeout, false, "timeout", "fail"},
      {&timeout, true, "timeout", "fail"},  // a time-out never retries
      {&wrappedTimeout, true, "timeout", "fail"},
      {&plainTimeout, true, "timeout", "fail"},
      {&configure, false, "configure-tun", "fail"},
      {&exists, true, "tun-already-exists", "close-retry"},
      {&active, false, "", "close-retry"},
      {&denied, false, "", "fail"},  // access denied alone is not a configure-tun error
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TunFailKind(*c.err, c.alreadyExists), c.kind) << c.err->message();
    EXPECT_EQ(OpenFailAction(*c.err, c.alreadyExists), c.action) << c.err->message();
  }
  // A wrapped time-out is still recognised although its text has gained a prefix, because the kind
  // survives wrapping. Text alone counts only when it is exactly "timeout", so a longer message
  // that starts with that word does not.
  EXPECT_TRUE(IsRequestTimeout(wrappedTimeout));
  EXPECT_FALSE(IsRequestTimeout(Error("timeout waiting")));
}

TEST(SanitizeErr, OneLineCutAndNeutralized) {
  // The prefix is 27 bytes and the padding brings the input to 300. Carriage return and line feed
  // each become one space, so the length stays 27 and 240 - 27 = 213 x characters fit before the
  // cut. The ellipsis comes on top of the 240 bytes.
  std::string text = "[ERROR] first\r\nsecond line ";
  text.append(300 - text.size(), 'x');
  const std::string out = SanitizeErr(text);
  std::string expect = "(ERROR) first  second line ";
  expect.append(240 - 27, 'x');
  expect += "…";
  EXPECT_EQ(out, expect);

  // A level word in square brackets gets round ones, and white space before a level word becomes
  // an underscore, so that no line looks like it carries a level of its own. The match is on the
  // start of a word: "information" begins with "info" and is joined to "plain". In the last row
  // the 3-byte character would end at byte 242, so it is dropped whole.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"read: [warn] x [Debug] error", "read: (warn) x (Debug)_error"},
      {"plain information here", "plain_information here"},
      {"a\tTRACE b\nPanic", "a_TRACE b_Panic"},
      {"[PANIC][fatal]", "(PANIC)(fatal)"},
      // A cut never splits a character: 239 ASCII bytes and then a 3-byte character.
      {std::string(239, 'a') + "界界", std::string(239, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeErr(c.in), c.out) << c.in;
}

TEST(Formatters, ExactLines) {
  // The GUID comes from the raw name with its space, while the adapter field shows "qm_vpn".
  // Hashing the displayed form would give a GUID that belongs to another adapter.
  const std::string g = WintunGUID("qm vpn");
  // Whole lines are compared because readers of the log depend on the exact tags and field order.
  // Optional parts vanish together with their separator: an empty extra leaves no double space,
  // and a successful rebuild omits its reason. A reap has four outcomes, chosen from the close
  // error: none is ok, a request time-out is queued, an uninitialized box service is nothing, and
  // the rest is err.
  const struct {
    std::string got, want;
  } cases[] = {
      {FormatTunFail("timeout", "qm vpn", "profile", 1, 45002, "pipeAlive=true",
                     requestTimeoutError()),
       "[vpn447-tun-fail] kind=timeout adapter=qm_vpn src=profile guid=" + g +
           " attempt=1 openMs=45002 pipeAlive=true err=timeout"},
      {FormatTunFail("configure-tun", "qm vpn", "default", 3, 12, "",
                     Error("configure tun interface:\n[ERROR] x")),
       "[vpn447-tun-fail] kind=configure-tun adapter=qm_vpn src=default guid=" + g +
           " attempt=3 openMs=12 err=configure tun interface: (ERROR) x"},
      {FormatTunFail("", "a", "default", 1, 0, "", Error()),
       "[vpn447-tun-fail] kind= adapter=a src=default guid=" + WintunGUID("a") +
           " attempt=1 openMs=0 err="},
      {FormatProbeErr("pre-open", " qm  vpn ", Error("open /sys/class/net: no such file")),
       "[vpn447-tun-probe-err] phase=pre-open adapter=qm_vpn err=open /sys/class/net: no such "
       "file"},
      {FormatLateResponse("17", "sbox.open", 46010, true, ""),
       "[vpn447-late-rsp-ok] id=17 method=sbox.open sinceSendMs=46010"},
      {FormatLateResponse("18", "sbox.close", 3100, false, "bad\nthing"),
       "[vpn447-late-rsp-err] id=18 method=sbox.close sinceSendMs=3100 err=bad thing"},
      {FormatRebuild(true, "ok", 812, 45), "[vpn554-rebuild-ok] elapsedMs=812 timeoutS=45"},
      {FormatRebuild(false, "start wait timeout", 45000, 45),
       "[vpn554-rebuild-fail] reason=start_wait_timeout elapsedMs=45000 timeoutS=45"},
      {FormatActiveClose(1, Error()), "[vpn546-active-close-ok] attempt=1"},
      {FormatActiveClose(2, Error("pipe [INFO] gone")),
       "[vpn546-active-close-err] attempt=2 err=pipe (INFO) gone"},
      {FormatReap(7, Error()), "[vpn546-open-timeout-reap-ok] openSeq=7"},
      {FormatReap(7, requestTimeoutError()), "[vpn546-open-timeout-reap-queued] openSeq=7"},
      {FormatReap(7, Error("rpc error: box service not initialized")),
       "[vpn546-open-timeout-reap-nothing] openSeq=7"},
      {FormatReap(7, Error("Box Service Not Initialize")),  // the test is case-sensitive
       "[vpn546-open-timeout-reap-err] openSeq=7 err=Box Service Not Initialize"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Builds a node for the formatter tests without any probe. An absent node gets CR 2, which the
// listing test expects to see as cr=0x2. ProblemStatus stays 0 unless the test sets it afterwards.
Devnode node(std::string id, bool present, std::uint32_t status, std::uint32_t problem,
             std::string name, std::string friendly = "") {
  Devnode d;
  d.InstanceID = std::move(id);
  d.Present = present;
  d.CR = present ? 0 : 2;
  d.Status = status;
  d.Problem = problem;
  d.Name = std::move(name);
  d.FriendlyName = std::move(friendly);
  return d;
}

// Residue is a yes or no answer only in the phases "pre-open" and "after-fail", where the adapter
// should not exist. During or after an open its presence is normal, and with an overlapping open
// it cannot be attributed, so both give "n/a".
TEST(FormatProbe, EmptyProbeAndResidue) {
  ProbeResult r;
  r.adapter = "qmvpn0";
  r.guid = WintunGUID("qmvpn0");
  r.iface = "absent";
  r.probeMs = 3;
  r.openSeq = 4;
  const std::string head =
      "[vpn447-tun-probe] phase=pre-open openSeq=4 adapter=qmvpn0 guid=" + r.guid + " iface=absent";
  EXPECT_EQ(FormatProbe("pre-open", r), head + " devs=0 self=0 residue=no probeMs=3");

  // With no device nodes at all, a present interface alone is enough for residue=yes.
  r.iface = "present";
  const struct {
    std::string phase;
    bool overlap;
    std::string residue;
  } phases[] = {
      {"pre-open", false, "yes"},   {"after-fail", false, "yes"}, {"mid-open@12s", false, "n/a"},
      {"after-open", false, "n/a"}, {"pre-open", true, "n/a"},
  };
  for (const auto& p : phases) {
    r.overlap = p.overlap;
    const std::string line = FormatProbe(p.phase, r);
    EXPECT_NE(line.find(" residue=" + p.residue + " probeMs=3"), std::string::npos) << line;
    EXPECT_EQ(line.ends_with(" overlap=yes"), p.overlap) << line;
  }
}

// Six nodes go in, four are printed and the rest are counted as more=2, while devs and self still
// cover all six.
TEST(FormatProbe, ListsFourNodesThenMore) {
  ProbeResult r;
  r.adapter = "qmvpn0";
  r.guid = WintunGUID("qmvpn0");
  r.iface = "absent";
  r.openSeq = 2;
  r.probeMs = 11;
  // The first and third nodes share the adapter's own instance ID, so self is 2. The tap node has
  // the same interface name but another prefix and does not count.
  r.devnodes = {
      node("tun/qmvpn0", true, 0x1801, 2, "qmvpn0", "Qira Morvik tunnel"),
      node("tap/qmvpn0", true, 0x1002, 0, "qm\"x"),
      node("tun/qmvpn0", false, 0, 0, ""),
      node("tun/other", true, 0x1001, 0, "other"),
      node("tun/a", true, 0x1001, 0, "a"),
      node("tun/b", true, 0x1001, 0, "b"),
  };
  // Given to the second node only, to show that ntstatus is padded to eight upper-case hex digits
  // while the neighbouring nodes print zeros.
  r.devnodes[1].ProblemStatus = 0xC000000D;
  const std::string line = FormatProbe("after-fail", r);
  // residue=yes here although iface is absent, because own nodes remain. Quotes inside a name are
  // escaped and spaces in the friendly name become underscores, which keeps each dev group
  // readable as separate fields.
  EXPECT_EQ(line, "[vpn447-tun-probe] phase=after-fail openSeq=2 adapter=qmvpn0 guid=" + r.guid +
                      " iface=absent devs=6 self=2 residue=yes probeMs=11"
                      " dev0={id=tun/qmvpn0 self=yes present=true cr=0x0 status=0x1801 problem=2 "
                      "ntstatus=0x00000000"
                      " name=\"qmvpn0\" friendly=\"Qira_Morvik_tunnel\"}"
                      " dev1={id=tap/qmvpn0 self=no present=true cr=0x0 status=0x1002 problem=0 "
                      "ntstatus=0xC000000D"
                      " name=\"qm\\\"x\" friendly=\"\"}"
                      " dev2={id=tun/qmvpn0 self=yes present=false cr=0x2 status=0x0 problem=0 "
                      "ntstatus=0x00000000"
                      " name=\"\" friendly=\"\"}"
                      " dev3={id=tun/other self=no present=true cr=0x0 status=0x1001 problem=0 "
                      "ntstatus=0x00000000"
                      " name=\"other\" friendly=\"\"} more=2");
}

// ---- The Linux probe against a fake /sys tree ----

class FakeSysfs : public ::testing::Test {
 protected:
  // Creates the directories but no dev/net/tun file, so a test that points the probe at that path
  // sees an absent control device unless it writes the file itself. A failed assertion here makes
  // gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.path();
    fs::create_directories(root_ / "sys/class/net");
    fs::create_directories(root_ / "dev/net");
  }

  // Each attribute becomes a file that ends in a newline, as in the real /sys. The probe has to
  // strip that newline, and an attribute left out of the list is a file that cannot be read.
  void addIface(const std::string& name,
                std::initializer_list<std::pair<std::string, std::string>> attrs) {
    const fs::path dir = root_ / "sys/class/net" / name;
    fs::create_directories(dir);
    for (const auto& [k, v] : attrs) std::ofstream(dir / k) << v << "\n";
  }
  std::unique_ptr<platform::TunProbe> source(const std::string& tunDevice) {
    return platform::makeSysfsTunProbe((root_ / "sys").string(), tunDevice);
  }

  qm::testing::TempDir dir_{"qm-tundiag"};
  fs::path root_;
};

// An interface becomes a node only if it has tun_flags, and the flags choose the prefix: 0x1801
// has the TUN bit 0x0001 and gives "tun/", 0x1002 has the TAP bit 0x0002 and gives "tap/". Nodes
// are expected in name order: half, qmvpn0, tap9.
TEST_F(FakeSysfs, MapsInterfacesOntoNodes) {
  addIface("eth0", {{"operstate", "up"}, {"ifindex", "2"}});  // not a TUN device
  addIface("qmvpn0",
           {{"tun_flags", "0x1801"}, {"operstate", "down"}, {"ifindex", "7"}, {"ifalias", ""}});
  addIface("tap9", {{"tun_flags", "0x1002"},
                    {"operstate", "unknown"},
                    {"ifindex", "8"},
                    {"ifalias", "lab tap"}});
  addIface("half", {{"tun_flags", "0x1001"}, {"ifindex", "9"}});  // operstate unreadable
  // /dev/net/tun stands in as the real device when this machine has one; otherwise absent.
  const std::string tunDev =
      ::access("/dev/net/tun", F_OK) == 0 ? "/dev/net/tun" : (root_ / "dev/net/tun").string();
  auto src = source(tunDev);
  auto [r, err] = Probe("qmvpn0", *src);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.adapter, "qmvpn0");
  EXPECT_EQ(r.guid, WintunGUID("qmvpn0"));
  EXPECT_EQ(r.iface, "present");
  std::size_t first = 0;
  // An absent control device is reported as a node of its own ahead of the interfaces, which
  // shifts the others by one. `first` carries that shift, so the same checks work on machines with
  // and without a TUN device.
  if (tunDev != "/dev/net/tun") {
    ASSERT_FALSE(r.devnodes.empty());
    EXPECT_EQ(r.devnodes[0].InstanceID, "dev/net/tun");
    EXPECT_EQ(r.devnodes[0].CR, static_cast<std::uint32_t>(ENOENT));
    first = 1;
  }
  ASSERT_EQ(r.devnodes.size(), first + 3);
  // An interface whose operstate cannot be read is kept as a node that is not present, with the
  // errno in CR, instead of failing the whole probe.
  const Devnode& half = r.devnodes[first];
  EXPECT_EQ(half.InstanceID, "tun/half");
  EXPECT_FALSE(half.Present);
  EXPECT_EQ(half.CR, static_cast<std::uint32_t>(ENOENT));
  const Devnode& self = r.devnodes[first + 1];
  EXPECT_EQ(self.InstanceID, "tun/qmvpn0");
  EXPECT_TRUE(self.Present);
  EXPECT_EQ(self.CR, 0u);
  EXPECT_EQ(self.Status, 0x1801u);
  EXPECT_EQ(self.Problem, 2u);  // down: no process holds the persistent device
  EXPECT_EQ(self.Name, "qmvpn0");
  EXPECT_EQ(self.FriendlyName, "");
  const Devnode& tap = r.devnodes[first + 2];
  EXPECT_EQ(tap.InstanceID, "tap/tap9");
  EXPECT_EQ(tap.Problem, 0u);
  EXPECT_EQ(tap.FriendlyName, "lab tap");
  EXPECT_EQ(r.selfCount(), 1);
  EXPECT_NE(FormatProbe("pre-open", r)
                .find("iface=present devs=" + std::to_string(first + 3) + " self=1 residue=yes"),
            std::string::npos);

  // The adapter name must match in full: "tap9x" does not match the existing "tap9".
  auto [other, err2] = Probe("tap9x", *src);
  ASSERT_FALSE(err2);
  EXPECT_EQ(other.iface, "absent");
  EXPECT_EQ(other.selfCount(), 0);
}

// An unusable control device is a finding, not a failure: the probe succeeds and reports ENODEV in
// a node. Only an unreadable interface list makes the probe itself fail.
TEST_F(FakeSysfs, UnusableControlDeviceAndMissingTree) {
  std::ofstream(root_ / "dev/net/tun") << "";  // a regular file: not the TUN character device
  // The temporary source lives until the end of this full expression, so it outlasts the Probe
  // call, and the result is returned by value.
  auto [r, err] = Probe("qmvpn0", *source((root_ / "dev/net/tun").string()));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.iface, "absent");
  ASSERT_EQ(r.devnodes.size(), 1u);
  EXPECT_EQ(r.devnodes[0].InstanceID, "dev/net/tun");
  EXPECT_FALSE(r.devnodes[0].Present);
  EXPECT_EQ(r.devnodes[0].CR, static_cast<std::uint32_t>(ENODEV));

  fs::remove_all(root_ / "sys/class");
  auto [r2, err2] = Probe("qmvpn0", *source((root_ / "dev/net/tun").string()));
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.message().find("class/net: no such file or directory"), std::string::npos)
      << err2.message();
  // The GUID is filled in even when the probe fails, since it depends on the name alone.
  EXPECT_EQ(r2.guid, WintunGUID("qmvpn0"));
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(FormatProbeErr("pre-open", "qmvpn0", err2)
                .rfind("[vpn447-tun-probe-err] phase=pre-open adapter=qmvpn0 err=open ", 0),
            0u);
}

// Four threads share one source and run the formatters at the same time, so any hidden shared
// state in the probe or the formatters has a chance to show up, above all under a thread
// sanitizer.
TEST_F(FakeSysfs, ConcurrentProbes) {
  addIface("qmvpn0", {{"tun_flags", "0x1001"}, {"operstate", "unknown"}, {"ifindex", "7"}});
  auto src = source((root_ / "dev/net/tun").string());
  std::vector<std::string> lines(4);
  {
    // The inner block ends the jthreads, whose destructors join, before the lines are read. Each
    // thread writes only its own element of `lines`, so no lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 20; ++k) {
          auto [r, err] = Probe("qmvpn0", *src);
          lines[i] = err ? err.message()
                         : FormatProbeErr("x", "qmvpn0", Error("[INFO] a")) +
                               FormatProbe("mid-open@12s", r);
        }
      });
    }
  }
  for (const auto& l : lines) EXPECT_NE(l.find("self=1 residue=n/a"), std::string::npos) << l;
}

// ---- The Linux probe against a real TUN interface in a namespace of its own ----

int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (out != nullptr) out->append(buf, n);
  }
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs inside the namespace only (started by RealInterface below).
TEST(RealTun, InsideNamespace) {
  if (std::getenv("QM_TUNDIAG_IN_NETNS") == nullptr)
    GTEST_SKIP() << "runs only inside RealTun.Interface";
  // Uses the overload without a source, so this is the probe of the machine itself. `ip netns
  // exec` mounts a /sys that belongs to the namespace, which is why only its interfaces are seen.
  auto [r, err] = Probe("qmvpn0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.iface, "present");
  EXPECT_EQ(r.selfCount(), 1);
  bool found = false;
  for (const auto& d : r.devnodes) {
    if (d.InstanceID != "tun/qmvpn0") continue;
    found = true;
    EXPECT_TRUE(d.Present);
    // The mask 0x0803 also covers the TAP bit 0x0002, so the check demands that it is clear:
    // 0x1801 & 0x0803 is 0x0801, whatever the other flags are.
    EXPECT_EQ(d.Status & 0x0803u, 0x0801u);  // IFF_TUN | IFF_PERSIST
    EXPECT_EQ(d.Problem, 2u);                // persistent, nobody attached: no carrier
  }
  EXPECT_TRUE(found);
  auto [gone, err2] = Probe("qmvpn1");
  ASSERT_FALSE(err2);
  EXPECT_EQ(gone.iface, "absent");
  EXPECT_EQ(gone.selfCount(), 0);
  r.openSeq = 1;
  // RealTun.Interface looks for this marker in the captured output and reads the rest of the line,
  // so the two must change together.
  std::printf("PROBE-LINE %s\n", FormatProbe("pre-open", r).c_str());
}

// Conditions the machine does not meet (root, the ip command, namespaces, TUN support) skip the
// test; once the interface exists, a problem is a failure.
TEST(RealTun, Interface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (run("command -v ip >/dev/null") != 0) GTEST_SKIP() << "no ip command";
  const auto [self, exeErr] = platform::executablePath();
  ASSERT_FALSE(exeErr);
  // The process ID keeps test runs that happen side by side from using the same namespace name.
  const std::string ns = "qmtundiag" + std::to_string(::getpid());
  if (run("ip netns add " + ns) != 0) GTEST_SKIP() << "cannot create a network namespace";
  std::string out;
  if (run("ip netns exec " + ns + " ip tuntap add dev qmvpn0 mode tun", &out) != 0) {
    run("ip netns del " + ns);
    GTEST_SKIP() << "cannot create a TUN interface: " << out;
  }
  out.clear();
  const int rc = run("QM_TUNDIAG_IN_NETNS=1 ip netns exec " + ns + " " + self +
                         " --gtest_filter=RealTun.InsideNamespace",
                     &out);
  // Deleted before the first assertion on the result, so a failing inner test leaves no namespace
  // behind. The persistent TUN interface goes with it.
  run("ip netns del " + ns);
  ASSERT_EQ(rc, 0) << out;
  const auto pos = out.find("PROBE-LINE ");
  // A skipped inner test also exits with 0, so the exit code alone proves little; the marker shows
  // that the probe really ran to its end.
  ASSERT_NE(pos, std::string::npos) << out;
  // 11 is the length of the marker with its space, and the count leaves out the line break.
  const std::string line = out.substr(pos + 11, out.find('\n', pos) - pos - 11);
  EXPECT_NE(line.find("iface=present"), std::string::npos) << line;
  EXPECT_NE(line.find("self=1 residue=yes"), std::string::npos) << line;
  EXPECT_NE(line.find("{id=tun/qmvpn0 self=yes present=true cr=0x0 status=0x"), std::string::npos)
      << line;
  std::printf("%s\n", line.c_str());
}

}  // namespace
}  // namespace qm::tundiag
