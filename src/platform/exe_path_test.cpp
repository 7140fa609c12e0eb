/*
 * Checks launcherPath against real folder trees and symbolic links built in a temporary folder,
 * since its answer depends on what the file system says about two paths. One test walks a table of
 * things that may stand in the bin folder of an installed layout; the other covers paths whose
 * folders do not have that layout.
 */
#include "platform/exe_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

// An installation tree under a temporary folder: <root>/usr/lib/qira-morvik-vpn/qira-morvik-vpn,
// and, per case, what stands at <root>/usr/bin/qira-morvik-vpn.
TEST(LauncherPath, NamesTheBinLinkOnlyWhenItLeadsToTheRunningFile) {
  enum class Bin { kRelativeLink, kAbsoluteLink, kNone, kLinkElsewhere, kOtherFile };
  struct Case {
    const char* name;
    Bin bin;
    bool launcher;
  };
  const Case cases[] = {
      {"relative link into lib (the package's)", Bin::kRelativeLink, true},
      {"absolute link into lib", Bin::kAbsoluteLink, true},
      {"no link", Bin::kNone, false},
      {"a link to another file", Bin::kLinkElsewhere, false},
      {"another file of the same name", Bin::kOtherFile, false},
  };
  for (const Case& c : cases) {
    // A new folder for each case, since create_symlink throws when the link name is already taken.
    qm::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path lib = dir.path() / "usr/lib/qira-morvik-vpn";
    const fs::path bin = dir.path() / "usr/bin";
    fs::create_directories(lib);
    fs::create_directories(bin);
    std::ofstream(lib / "qira-morvik-vpn") << "client";
    std::ofstream(lib / "other") << "other";
    const fs::path link = bin / "qira-morvik-vpn";
    switch (c.bin) {
      // The target resolves from the link's own folder, usr/bin, so ../lib is usr/lib.
      case Bin::kRelativeLink: fs::create_symlink("../lib/qira-morvik-vpn/qira-morvik-vpn", link); break;
      case Bin::kAbsoluteLink: fs::create_symlink(lib / "qira-morvik-vpn", link); break;
      case Bin::kNone: break;
      case Bin::kLinkElsewhere: fs::create_symlink(lib / "other", link); break;
      // Same bytes as the client but a separate inode: the match must come from file identity, not
      // content.
      case Bin::kOtherFile: std::ofstream(link) << "client"; break;
    }
    const std::string exe = (lib / "qira-morvik-vpn").string();
    EXPECT_EQ(qm::platform::launcherPath(exe), c.launcher ? link.string() : exe) << c.name;
  }
}

TEST(LauncherPath, KeepsTheExecutableOutsideAnInstalledLayout) {
  qm::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A build tree: build/dev/bin/qira-morvik-vpn, with a link of the same name two levels up in
  // bin/ leading to it; the folder above the executable's is not "lib".
  const fs::path exe = dir.path() / "build/dev/bin/qira-morvik-vpn";
  fs::create_directories(exe.parent_path());
  fs::create_directories(dir.path() / "build/bin");
  std::ofstream(exe) << "client";
  // This link really leads to the executable, so only the folder name "dev", where "lib" would be
  // needed, keeps it from being chosen.
  fs::create_symlink(exe, dir.path() / "build/bin/qira-morvik-vpn");
  EXPECT_EQ(qm::platform::launcherPath(exe.string()), exe.string());
  EXPECT_EQ(qm::platform::launcherPath("qira-morvik-vpn"), "qira-morvik-vpn");
  EXPECT_EQ(qm::platform::launcherPath(""), "");
}

}  // namespace
