/*
 * Checks the state line from its parts up to the finished log. Two tables cover the masking and
 * the formatting with made-up snapshots, the CoreFolder tests run the real file examination in a
 * temporary folder, and the last test reads back what the writers appended to the core log.
 * Expected stamps are literal text, which works because the time zone is fixed before any test
 * runs. Several expected lines contain the temporary path unchanged, so that folder must not lie
 * below a "home" or "Users" folder or below $HOME, where it would be masked.
 */
#include "corefile/corefile.h"
#include "base/test_temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/clock.h"
#include "logs/logs.h"
#include "platform/exe_path.h"

namespace qm::corefile {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Local time is UTC+8 for every test here, so stamps are exact.
class TaipeiTime : public ::testing::Environment {
 public:
  // POSIX zone strings count hours west of Greenwich as positive, so "UTC-8" means eight hours
  // ahead of UTC. tzset makes the C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
  }
};
// Initialising this pointer registers the environment before main runs the tests. GoogleTest owns
// the object and deletes it, so nothing here may free it.
const auto* const kTz = ::testing::AddGlobalTestEnvironment(new TaipeiTime);

system_clock::time_point at(std::int64_t unix) {
  return system_clock::time_point(std::chrono::seconds(unix));
}

// Leaving btime empty stands for a file system that records no birth time; the line then shows
// "none".
FileState present(std::int64_t size, std::int64_t mtime, std::optional<std::int64_t> btime) {
  FileState s;
  s.state = "present";
  s.size = size;
  s.mtime = at(mtime);
  if (btime) s.btime = at(*btime);
  return s;
}
FileState state(std::string st, std::string err = "") {
  FileState s;
  s.state = std::move(st);
  s.err = std::move(err);
  return s;
}

TEST(MaskUserPaths, Table) {
  // An empty home leaves just the "Users" and "home" rule at work. The "/srv/people" rows match
  // neither word, so they exercise the homeDir argument alone, once with a trailing slash that
  // must be ignored.
  const struct {
    std::string text, home, want;
  } cases[] = {
      {R"(C:\Users\Alice Smith\AppData\Local\Qira\app.exe)", "",
       R"(C:\Users\***\AppData\Local\Qira\app.exe)"},
      {"c:/users/bob/x", "", "c:/users/***/x"},
      {"/home/carol/.local/qm/app", "/home/carol", "/home/***/.local/qm/app"},
      {"/home/carol", "", "/home/***"},
      {"/srv/people/dave/qm/app", "/srv/people/dave", "/srv/people/***/qm/app"},
      {"stat /srv/people/dave/qm/sbox: permission denied", "/srv/people/dave/",
       "stat /srv/people/***/qm/sbox: permission denied"},
      {"/srv/people/daveX/qm", "/srv/people/dave",
       "/srv/people/daveX/qm"},  // only the folder itself
      {"/mnt/root/qm and /root/qm", "/root", "/mnt/root/qm and /***/qm"},
      {"/opt/qm/app", "/", "/opt/qm/app"},
      {"/opt/qm/app", "", "/opt/qm/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUserPaths(c.text, c.home), c.want) << c.text;
}

TEST(FormatLine, Table) {
  // 2026-12-15T03:04:05Z is 11:04:05+08:00.
  const std::int64_t t1 = 1797303845, t2 = 1797217445;
  // 5 + 300 + 4 = 309 characters, beyond the limit of 260 for exe, so the last row expects the
  // first 260 and "…". Its phase of 40 letters is cut to 32 in the same way.
  const std::string long300 = "/opt/" + std::string(300, 'q') + "/app";
  const struct {
    std::string phase, exe;
    Snapshot snap;
    std::string want;
  } cases[] = {
      {"startup",
       "/opt/qm/app",
       {present(12345, t1, t2), present(1, t2, std::nullopt)},
       "[vpn553-core-file] phase=startup exe=/opt/qm/app sbox=present size=12345 "
       "mtime=2026-12-15T11:04:05+08:00 "
       "btime=2026-12-14T11:04:05+08:00 uninst=present uninstMtime=2026-12-14T11:04:05+08:00 "
       "uninstBtime=none"},
      {"pipe-eof",
       R"(C:\Users\Eve\Qira Morvik VPN\app.exe)",
       {state("missing"), state("missing")},
       R"([vpn553-core-file-missing] phase=pipe-eof exe=C:\Users\***\Qira_Morvik_VPN\app.exe sbox=missing )"
       "uninst=missing"},
      {"open-ok",
       "/home/frank/qm/app",
       {state("staterr", "stat /home/frank/qm/sbox: not a\ndirectory"), state("staterr")},
       "[vpn553-core-file-staterr] phase=open-ok exe=/home/***/qm/app sbox=staterr "
       "err=stat_/home/***/qm/sbox:_not_a_directory uninst=staterr"},
      {"",
       "",
       {state("staterr", "exe-path: readlink failed"), state("staterr")},
       "[vpn553-core-file-staterr] phase=none exe=none sbox=staterr err=exe-path:_readlink_failed "
       "uninst=staterr"},
      {std::string(40, 'p'),
       long300,
       {state("missing"), present(1, t1, t1)},
       "[vpn553-core-file-missing] phase=" + std::string(32, 'p') +
           "… exe=" + long300.substr(0, 260) +
           "… sbox=missing uninst=present uninstMtime=2026-12-15T11:04:05+08:00 "
           "uninstBtime=2026-12-15T11:04:05+08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.phase, c.exe, c.snap), c.want);
}

// Gives each test an empty folder of its own that plays the program folder.
class CoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // No file of this name is created: the code under test uses the path for its folder and for
    // the exe field, and never opens it.
    exe_ = (dir_ / "qiramorvik-vpn").string();
  }
  void write(const std::string& name, std::string_view bytes, std::int64_t mtime) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement. That has to happen before
    // utimensat, since flushing the bytes later would overwrite the modification time set there.
    std::ofstream(p, std::ios::binary) << bytes;
    // The first entry is the access time and the second the modification time, both on a whole
    // second.
    const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  qm::testing::TempDir tmp_{"qm-corefile"};
  fs::path dir_;
  std::string exe_;
};

TEST_F(CoreFolder, PresentWithSizesAndTimes) {
  // utimensat cannot set a birth time, so it is checked against the wall clock around the writes.
  // The extra second on either side allows for rounding to whole seconds and for file stamps that
  // lag slightly behind the clock.
  const std::int64_t before = wallNs() / 1'000'000'000 - 1;
  write("sbox", "0123456789", 1797303845);
  write("uninstall", "u", 1797217445);
  const std::int64_t after = wallNs() / 1'000'000'000 + 1;

  const FileState s = StatFile((dir_ / "sbox").string());
  EXPECT_EQ(s.state, "present");
  EXPECT_EQ(s.size, 10);
  ASSERT_TRUE(s.mtime);
  EXPECT_EQ(*s.mtime, at(1797303845));
  if (s.btime) {  // file systems without birth times leave it empty
    const auto b =
        std::chrono::duration_cast<std::chrono::seconds>(s.btime->time_since_epoch()).count();
    EXPECT_GE(b, before);
    EXPECT_LE(b, after);
  }

  const std::string line = LineForExe("open-ok", exe_, Error());
  // The birth times cannot be predicted, so either "none" or a stamp is accepted; 19 is the length
  // of "2026-12-15T11:04:05". exe_ goes into the pattern unescaped and therefore must not contain
  // characters such as "+" or "(".
  const std::regex want(
      "\\[vpn553-core-file\\] phase=open-ok exe=" + exe_ +
      " sbox=present size=10 mtime=2026-12-15T11:04:05\\+08:00 btime=(none|[-0-9T:]{19}\\+08:00)"
      " uninst=present uninstMtime=2026-12-14T11:04:05\\+08:00 "
      "uninstBtime=(none|[-0-9T:]{19}\\+08:00)");
  EXPECT_TRUE(std::regex_match(line, want)) << line;

  const CheckResult c = Check(exe_);
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.sboxPath, (dir_ / "sbox").string());
  // rfind with position 0 can match at the very start only, so this is a prefix test.
  EXPECT_EQ(c.line.rfind("[vpn553-core-file] phase=init-library exe=", 0), 0u) << c.line;

  // The running executable, as logCoreFileState looks it up.
  const auto [self, selfErr] = platform::executablePath();
  EXPECT_FALSE(selfErr);
  // Ties the test to the name of its binary; the pattern in WritersReachTheClosedCoreLog relies on
  // the same name.
  EXPECT_TRUE(self.ends_with("/corefile_test")) << self;
}

TEST_F(CoreFolder, MissingHelperAndUninstaller) {
  EXPECT_EQ(StatFile((dir_ / "sbox").string()).state, "missing");
  EXPECT_EQ(
      LineForExe("pipe-eof", exe_, Error()),
      "[vpn553-core-file-missing] phase=pipe-eof exe=" + exe_ + " sbox=missing uninst=missing");
  // The error and the line are both filled in, so a caller can log the state even when the helper
  // is rejected.
  const CheckResult c = Check(exe_);
  EXPECT_EQ(c.sboxPath, "");
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err.message(), "找不到 VPN 核心檔案 (sbox)，請確認檔案與主程式在同一目錄");
  EXPECT_EQ(c.err.message().rfind(kMissingHelperPrefix, 0), 0u);
  EXPECT_EQ(c.line, "[vpn553-core-file-missing] phase=init-library exe=" + exe_ +
                        " sbox=missing uninst=missing");

  // Helper present, uninstaller missing (a copied, not installed, client).
  write("sbox", "x", 1797303845);
  // The tag and the uninstaller's fields are independent: the helper is present here, yet no
  // uninstaller times may appear.
  const std::string line = LineForExe("startup", exe_, Error());
  EXPECT_NE(line.find(" uninst=missing"), std::string::npos) << line;
  EXPECT_EQ(line.find("uninstMtime"), std::string::npos) << line;
}

TEST_F(CoreFolder, StatErrors) {
  // The executable's "folder" is a regular file: examining anything below it fails (ENOTDIR).
  write("plainfile", "", 1797303845);
  // pathDir of this path is "plainfile" itself, so both the helper and the uninstaller are looked
  // up below a regular file.
  const std::string exe = (dir_ / "plainfile" / "app").string();
  const FileState s = StatFile((dir_ / "plainfile" / "sbox").string());
  EXPECT_EQ(s.state, "staterr");
  EXPECT_EQ(s.err, "stat " + (dir_ / "plainfile" / "sbox").string() + ": not a directory");
  EXPECT_EQ(LineForExe("startup", exe, Error()),
            "[vpn553-core-file-staterr] phase=startup exe=" + exe + " sbox=staterr err=stat_" +
                (dir_ / "plainfile" / "sbox").string() + ":_not_a_directory uninst=staterr");
  // A helper that cannot be examined is not an error at the check: the launch will tell.
  const CheckResult c = Check(exe);
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.sboxPath, (dir_ / "plainfile" / "sbox").string());

  // The executable's own path could not be found.
  EXPECT_EQ(LineForExe("pipe-eof", "", Error("readlink /proc/self/exe: no such file")),
            "[vpn553-core-file-staterr] phase=pipe-eof exe=none sbox=staterr "
            "err=exe-path:_readlink_/proc/self/exe:_no_such_file uninst=staterr");

  // An unreadable parent folder (only meaningful without root's override).
  if (::geteuid() != 0) {
    fs::create_directories(dir_ / "locked");
    // Examining an entry needs search permission on its folder. The refusal must show as
    // "staterr", because "missing" would claim knowledge the process does not have.
    fs::permissions(dir_ / "locked", fs::perms::none);
    EXPECT_EQ(StatFile((dir_ / "locked" / "sbox").string()).state, "staterr");
    // Gives the permissions back so that the folder can be entered and removed again.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
  }
}

// A file that cannot be opened reads as "", so a log that was never written fails the pattern
// match instead of going unnoticed.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CoreFolder, WritersReachTheClosedCoreLog) {
  ::setenv("LOCALAPPDATA", (dir_ / "appdata").c_str(), 1);
  // The log path is derived from LOCALAPPDATA at each call, so the lines land in the temporary
  // folder. With the log closed, each writer creates the folders if needed, opens the file for its
  // one line and closes it again.
  ASSERT_FALSE(logs::singboxLogIsOpen());
  const auto [path, err] = checkCoreFileBesideExe(exe_);
  EXPECT_EQ(path, "");
  EXPECT_EQ(err.message(), missingHelperText());
  logCoreFileState("pipe-eof");
  // Must be read before the variable is unset, or singboxLogPath would name a different folder.
  const std::string log = readAll(logs::singboxLogPath());
  ::unsetenv("LOCALAPPDATA");

  // The match covers the whole text, so exactly these two lines may be there, in the order of the
  // calls. The second line describes the test binary's real folder, where a helper may or may not
  // exist, so its tag and state are left open.
  const std::regex want(
      "[-0-9T:]{19}\\+08:00 \\[vpn553-core-file-missing\\] phase=init-library exe=" + exe_ +
      " sbox=missing uninst=missing\n"
      "[-0-9T:]{19}\\+08:00 \\[vpn553-core-file(-missing|-staterr)?\\] phase=pipe-eof "
      "exe=\\S+/corefile_test "
      "sbox=\\S+( .*)?\n");
  EXPECT_TRUE(std::regex_match(log, want)) << log;
}

}  // namespace
}  // namespace qm::corefile
