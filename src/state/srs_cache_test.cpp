/*
 * Tests the rule-set cache with the embedded files and temporary folders. The usual pattern is to
 * fill a folder, damage it, call ensureSrsCacheDirAt again and compare each file with its embedded
 * bytes. Other tests check the manifest against those bytes, the wording of errors, and how
 * environment variables choose the folder. The last one changes the process's environment and puts
 * it back at its end.
 */
#include "state/srs_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/test_temp_dir.h"

namespace qm::state {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name must be one that is embedded, as the result of find is used without a check.
std::string embeddedOf(const char* name) {
  return std::string(embedded::srs().find(std::string("embed-srs/") + name)->data);
}

// Existence is tested apart from content, because slurp returns an empty string for a missing
// file.
bool holdsAllThree(const fs::path& dir) {
  for (const char* n : kSrsFiles) {
    if (!fs::exists(dir / n) || slurp(dir / n) != embeddedOf(n)) return false;
  }
  return true;
}

// Guards the pairing of rule sets and manifest. If a rule set changed and its digest did not, the
// cache would find its own fresh copy altered and rewrite it on every call.
TEST(SrsCache, ManifestMatchesTheEmbeddedFiles) {
  auto [manifest, err] = readSrsManifest(embedded::srs());
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(manifest.size(), 3u);
  qm::testing::TempDir dir;
  for (const char* n : kSrsFiles) {
    // The unnamed stream closes at the end of the statement, so the file is complete when it is
    // hashed.
    std::ofstream(dir.path() / n, std::ios::binary) << embeddedOf(n);
    EXPECT_EQ(sha256File((dir.path() / n).string()).first, manifest[n]) << n;
  }
  EXPECT_TRUE(sha256File(dir.str() + "/missing").second);
}

TEST(SrsCache, KeepsTheFolderTrueToTheEmbeddedCopy) {
  // Each case damages a prepared folder (or prepares nothing) and expects the next call to
  // leave the three files exactly as embedded.
  struct Case {
    // Also compared as text in the loop below to pick out the case that must fail, so renaming
    // that case means changing both places.
    const char* name;
    std::function<void(const fs::path&)> damage;
    // When false, the folder does not exist before the tested call, which then has to create it
    // with its parents.
    bool prepared;
  } cases[] = {
      {"first start", [](const fs::path&) {}, false},
      {"one byte changed",
       [](const fs::path& d) {
         // Opening for both reading and writing keeps the existing content; writing alone would
         // truncate it.
         std::fstream f(d / "geoip-cn.srs", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         // Flipping the lowest bit of the embedded byte guarantees a different value, for example
         // 0x41 becomes 0x40. The size stays the same, so only the digest can reveal the change.
         char c = static_cast<char>(embeddedOf("geoip-cn.srs")[100] ^ 0x01);
         f.write(&c, 1);
       },
       true},
      {"file deleted", [](const fs::path& d) { fs::remove(d / "geosite-geolocation-!cn.srs"); },
       true},
      {"leftover temporary file",
       [](const fs::path& d) {
         // The real file has to go as well: if it were intact, nothing would be extracted and the
         // leftover would never be touched.
         fs::remove(d / "geosite-cn.srs");
         std::ofstream(d / "geosite-cn.srs.tmp") << "half a file from an interrupted run";
       },
       true},
      {"unreadable file replaced by a folder",
       [](const fs::path& d) {
         // stat succeeds on the folder but reading it as a file fails, so it counts as altered,
         // and the rename over it then fails.
         fs::remove(d / "geoip-cn.srs");
         fs::create_directory(d / "geoip-cn.srs");
       },
       true},
  };
  for (const auto& c : cases) {
    qm::testing::TempDir base;
    fs::path dir = base.path() / "qmvpn-vpn" / "srs";
    if (c.prepared) {
      ASSERT_FALSE(ensureSrsCacheDirAt(dir.string(), embedded::srs()).second);
    }
    c.damage(dir);
    auto [got, err] = ensureSrsCacheDirAt(dir.string(), embedded::srs());
    if (std::string(c.name) == "unreadable file replaced by a folder") {
      // A folder cannot be renamed over: reported, the other files are still right.
      EXPECT_TRUE(err) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(got, dir.string());
    EXPECT_TRUE(holdsAllThree(dir)) << c.name;
    // The leftover was replaced by a fresh temporary file, and the rename used that up.
    EXPECT_FALSE(fs::exists(dir / "geosite-cn.srs.tmp")) << c.name;
    // A second call writes nothing: the files keep their identity.
    struct stat before {};
    ::stat((dir / "geoip-cn.srs").c_str(), &before);
    ASSERT_FALSE(ensureSrsCacheDirAt(dir.string(), embedded::srs()).second);
    struct stat after {};
    ::stat((dir / "geoip-cn.srs").c_str(), &after);
    // A rewrite would arrive as a new file renamed into place and so have another inode number. An
    // equal number shows that the digest matched and nothing was written.
    EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
  }
}

TEST(SrsCache, FailuresAreReportedAndALaterCallRepairs) {
  qm::testing::TempDir base;
  // The folder cannot be created: a file stands where a parent should be.
  std::ofstream(base.path() / "blocked") << "x";
  std::string unreachable = base.str() + "/blocked/qmvpn-vpn/srs";
  auto [none, merr] = ensureSrsCacheDirAt(unreachable, embedded::srs());
  EXPECT_EQ(none, "");
  // The message names the whole requested folder, not just the parent on which creation failed.
  EXPECT_EQ(merr.message().rfind("mkdir " + unreachable + ": ", 0), 0u) << merr.message();

  // The first extraction fails (its temporary name is taken by a folder that cannot be
  // removed): the call stops there and the second and third files are not looked at.
  fs::path dir = base.path() / "srs";
  // unlink does not remove a folder, so the exclusive open that follows finds the name taken and
  // fails with the "write" error checked below.
  fs::create_directories(dir / "geosite-cn.srs.tmp" / "inside");
  auto [got, err] = ensureSrsCacheDirAt(dir.string(), embedded::srs());
  EXPECT_EQ(got, "");
  EXPECT_EQ(err.message().rfind("write " + (dir / "geosite-cn.srs.tmp").string() + ": ", 0), 0u)
      << err.message();
  EXPECT_FALSE(fs::exists(dir / "geoip-cn.srs"));
  EXPECT_FALSE(fs::exists(dir / "geosite-geolocation-!cn.srs"));
  fs::remove_all(dir / "geosite-cn.srs.tmp");
  // Nothing is remembered from the failed call: once the obstacle is gone, the same call writes
  // all three files.
  auto [fixed, ferr] = ensureSrsCacheDirAt(dir.string(), embedded::srs());
  ASSERT_FALSE(ferr) << ferr.message();
  EXPECT_TRUE(holdsAllThree(dir));

  // A missing embedded file.
  EmbeddedFs empty{nullptr, 0};
  qm::testing::TempDir other;
  auto [x, eerr] = ensureSrsCacheDirAt(other.str(), empty);
  // The manifest is missing too, but that error is ignored, so the message comes from the first
  // file to be extracted.
  EXPECT_EQ(eerr.message(), "read embedded geosite-cn.srs: file does not exist");
}

TEST(SrsCache, FolderFromTheEnvironmentAndTheLaunchLine) {
  const char* saved[] = {getenv("LOCALAPPDATA"), getenv("XDG_CACHE_HOME"), getenv("HOME")};
  std::string keep[3];
  // The text is copied because setenv may invalidate the pointers getenv returned. After this,
  // saved only tells whether a variable was set at all.
  for (int i = 0; i < 3; ++i) keep[i] = saved[i] ? saved[i] : "";
  // An empty value counts as unset, so the choice moves on to the next variable. A relative
  // XDG_CACHE_HOME is different: "rel" is an error even though HOME could have served.
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    const char* want;  // "" = an error beginning "UserCacheDir: "
  } cases[] = {
      {"/l", "/x", "/h", "/l/qmvpn-vpn/srs"},
      {"", "/x", "/h", "/x/qmvpn-vpn/srs"},
      {"", "", "/h", "/h/.cache/qmvpn-vpn/srs"},
      {"", "rel", "/h", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    setenv("LOCALAPPDATA", c.local, 1);
    setenv("XDG_CACHE_HOME", c.xdg, 1);
    setenv("HOME", c.home, 1);
    auto [dir, err] = resolveSrsCacheDir();
    if (*c.want == '\0') {
      EXPECT_EQ(err.message().rfind("UserCacheDir: ", 0), 0u) << err.message();
    } else {
      EXPECT_EQ(dir, c.want);
    }
  }
  // At launch an error reaches standard error only.
  qm::testing::TempDir base;
  std::ofstream(base.path() / "file") << "x";
  // The folder name still resolves, since only the text of the variable is used there. The failure
  // comes later, when a folder has to be made below a regular file.
  setenv("LOCALAPPDATA", (base.str() + "/file").c_str(), 1);
  ::testing::internal::CaptureStderr();
  initSrsCacheOnLaunch();
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[srs] launch-time extraction failed: mkdir " + base.str() + "/file/", 0), 0u)
      << line;
  EXPECT_EQ(line.back(), '\n');
  const char* names[] = {"LOCALAPPDATA", "XDG_CACHE_HOME", "HOME"};
  for (int i = 0; i < 3; ++i) {
    // A variable that was unset at the start is removed, not set to an empty string, so later
    // tests find the environment as it was.
    if (saved[i]) setenv(names[i], keep[i].c_str(), 1); else unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace qm::state
