/*
 * Runs SettingsManager against a temporary folder: most tests build a fixture, get a manager from
 * it, flip switches and compare the values in memory with the JSON file and the autostart entry on
 * disk. These three have to agree after success and after failure, so the failure tests block one
 * step and check that the others return to what they were. A second manager made from the same
 * fixture plays the part of a restart, since it has only the file to go by.
 */
#include "state/settings.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.h"
#include "platform/autostart.h"

namespace qm::state {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the comparisons see the exact bytes. A file that cannot be opened gives
// an empty string and no error, so tests that compare a before and an after need the file to exist
// first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default executable path holds a space, so quoting is exercised even in tests that are not
// about it. The callback given to the manager reads exe through this, so a test can change exe
// before switching autostart on, and the fixture has to outlive its managers.
struct Fixture {
  qm::testing::TempDir dir{"qm-settings"};
  std::string exe = "/opt/Qira Morvik/bin/qira-morvik-vpn";
  fs::path file() const { return dir.path() / "config" / "Qira Morvik" / "settings.json"; }
  fs::path entry() const { return dir.path() / "autostart" / platform::kAutoStartFileName; }
  // May be called several times; each manager starts from what is on disk at that moment.
  std::unique_ptr<SettingsManager> make() {
    auto [m, err] = SettingsManager::NewSettingsManagerAt(
        {dir.str() + "/config", dir.str() + "/autostart",
         [this] { return std::pair<std::string, Error>{exe, {}}; }});
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_FALSE(err) << err.message();
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move has to be spelled out.
    return std::move(m);
  }
};

TEST(Settings, FirstStartDefaultsAndTheFilesExactBytes) {
  Fixture f;
  auto m = f.make();
  // The values stand in the order autoStart, minimizeToTray, autoConnect; the third is left to its
  // default, which is off.
  EXPECT_EQ(m->GetSettings(), (Settings{false, true}));
  EXPECT_FALSE(fs::exists(f.file())) << "nothing is written until a setter runs";
  // Creating the manager already made the folder, although no file exists yet. The mask drops the
  // set-id and sticky bits, which leaves exactly 0700 to compare.
  EXPECT_EQ(fs::status(f.file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_FALSE(m->SetMinimizeToTray(false));
  // Key order, the two-space indent and the missing final newline are all part of the expected
  // format.
  EXPECT_EQ(
      slurp(f.file()),
      "{\n  \"autoStart\": false,\n  \"minimizeToTray\": false,\n  \"autoConnect\": false\n}");
  EXPECT_EQ(fs::status(f.file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the file remains in the folder (no temporary file left behind).
  EXPECT_EQ(std::distance(fs::directory_iterator(f.file().parent_path()), {}), 1);
  // A new manager reads it back.
  EXPECT_EQ(f.make()->GetSettings(), (Settings{false, false}));
  // Connect at login sits in the same file and is read back on start.
  ASSERT_FALSE(m->SetAutoConnect(true));
  EXPECT_EQ(slurp(f.file()),
            "{\n  \"autoStart\": false,\n  \"minimizeToTray\": false,\n  \"autoConnect\": true\n}");
  EXPECT_TRUE(f.make()->IsAutoConnectEnabled());
  // The ordered type keeps keys in the order they were inserted. A plain json object sorts them
  // and would put autoConnect first.
  nlohmann::ordered_json j = m->GetSettings();
  EXPECT_EQ(j.dump(), R"({"autoStart":false,"minimizeToTray":false,"autoConnect":true})");
}

TEST(Settings, LoadingWhatTheFileHolds) {
  // A field of the wrong type keeps its default and raises an error, while the other fields are
  // still read: "yes" for autoStart leaves it false, yet minimizeToTray in the same text becomes
  // false as asked. A null field or an unknown key is passed over without an error. Text that does
  // not parse leaves the defaults, {false, true}.
  struct Case {
    const char* text;
    Settings want;
    bool error;
  } cases[] = {
      {R"({"autoStart": true})", {true, true}, false},
      {R"({"autoStart": "yes", "minimizeToTray": false})", {false, false}, true},
      {R"({"autoStart": true, "minimizeToTray": 1})", {true, true}, true},
      {R"({"autoStart": null, "other": 5, "minimizeToTray": false})", {false, false}, false},
      {R"({"autoStart": true)", {false, true}, true},
      {"", {false, true}, true},
      {"[true]", {false, true}, true},
      {"null", {false, true}, false},
      // A file from before connect at login: the switch stays off.
      {R"({"autoStart": true, "minimizeToTray": true})", {true, true, false}, false},
      {R"({"autoConnect": true})", {false, true, true}, false},
      {R"({"autoConnect": "on", "autoStart": true})", {true, true, false}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    fs::create_directories(f.file().parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // manager reads it.
    std::ofstream(f.file()) << c.text;
    // make() expects no error for any of these texts: a damaged file does not prevent a manager
    // from being created, and its error shows only in the Load call below.
    auto m = f.make();
    EXPECT_EQ(m->GetSettings(), c.want) << c.text;
    EXPECT_EQ(bool(m->Load()), c.error) << c.text;
    // Loading the same text a second time must not shift the values, whether or not it reported an
    // error.
    EXPECT_EQ(m->GetSettings(), c.want) << c.text;
  }
}

TEST(Settings, AnInterruptedSaveLeavesTheOldFileWhole) {
  Fixture f;
  auto m = f.make();
  ASSERT_FALSE(m->SetAutoStart(true));
  const std::string before = slurp(f.file());
  // The process "dies" after writing the new content and before moving it into place.
  m->setBeforeRenameForTest([] { return Error("simulated crash"); });
  Error err = m->SetMinimizeToTray(false);
  EXPECT_EQ(err.message(), "simulated crash");
  EXPECT_EQ(slurp(f.file()), before);
  EXPECT_TRUE(m->IsMinimizeToTrayEnabled()) << "the value goes back with the failed save";
  // The hook is still set, so this save fails at the same point as the one before it.
  EXPECT_TRUE(m->SetAutoConnect(true));
  EXPECT_FALSE(m->IsAutoConnectEnabled()) << "the value goes back with the failed save";
  EXPECT_EQ(slurp(f.file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.file().parent_path()), {}), 1);
}

TEST(Settings, AutoStartEntryFollowsTheSwitch) {
  Fixture f;
  auto m = f.make();
  ASSERT_FALSE(m->SetAutoStart(true));
  EXPECT_TRUE(m->IsAutoStartEnabled());
  const std::string text = slurp(f.entry());
  // The newlines on both sides make this match the whole line. The path is quoted because of its
  // space; without quotes it would be read as two arguments.
  EXPECT_NE(text.find("\nExec=\"/opt/Qira Morvik/bin/qira-morvik-vpn\" --minimized\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(slurp(f.file()),
            "{\n  \"autoStart\": true,\n  \"minimizeToTray\": true,\n  \"autoConnect\": false\n}");
  ASSERT_FALSE(m->SetAutoStart(false));
  EXPECT_FALSE(fs::exists(f.entry()));
  ASSERT_FALSE(m->SetAutoStart(false)) << "removing an absent entry succeeds";
  EXPECT_FALSE(m->IsAutoStartEnabled());
}

TEST(Settings, AutoStartEntryThatCannotBeWrittenChangesNothing) {
  Fixture f;
  auto m = f.make();
  // Saves once so that there are real bytes to compare; with no file, both reads would be empty
  // and the last check would prove nothing.
  ASSERT_FALSE(m->SetMinimizeToTray(true));
  const std::string before = slurp(f.file());
  // A regular file here keeps the autostart folder from being created, so the entry has nowhere to
  // go.
  std::ofstream(f.dir.path() / "autostart") << "a file where the folder should be";
  Error err = m->SetAutoStart(true);
  EXPECT_TRUE(err);
  EXPECT_FALSE(m->IsAutoStartEnabled());
  EXPECT_EQ(slurp(f.file()), before);
}

TEST(Settings, AFailedSavePutsTheAutoStartEntryBack) {
  Fixture f;
  auto m = f.make();
  // A folder in the file's place: the rename over it fails whatever the process's rights.
  fs::create_directories(f.file() / "blocker");
  // The save fails, and the switch and the entry must both end up off, in step with what a restart
  // would find.
  EXPECT_TRUE(m->SetAutoStart(true));
  EXPECT_FALSE(fs::exists(f.entry())) << "no entry while the file says off";
  EXPECT_FALSE(m->IsAutoStartEnabled());

  // With an entry in place, a failed switch-off writes it back exactly.
  fs::remove_all(f.file());
  // With the blocking folder gone this save works, which gives the second half a real entry to
  // lose and get back.
  ASSERT_FALSE(m->SetAutoStart(true));
  const std::string entry = slurp(f.entry());
  fs::remove(f.file());
  fs::create_directories(f.file() / "blocker");
  EXPECT_TRUE(m->SetAutoStart(false));
  EXPECT_EQ(slurp(f.entry()), entry);
  EXPECT_TRUE(m->IsAutoStartEnabled());
}

// The entry as the desktop reads it: GLib's own desktop-entry loader (what session managers use)
// must accept it and its Exec line must run this very executable, whatever its folder is called.
// A "%" cannot be named (the loader checks the program before field codes are expanded): that
// path is refused with its own error and the switch stays off.
TEST(Settings, AutoStartEntryLoadsThroughTheDesktopLoader) {
  // The names carry characters that mean something to a layer the path passes through: tab,
  // newline and backslash to the key file's escapes, and the double quote, backtick and dollar
  // sign to the quoting of Exec. A missed escape shows up as a changed argv[0] or an entry that
  // will not load.
  struct Case {
    const char* folder;
    bool supported;
  } cases[] = {{"Qira Morvik", true},  {"a\"b", true},     {"back\\slash", true},
               {"tick`x", true},       {"dollar$HOME", true}, {"semi;colon&amp", true},
               {"tab\tand'quote", true}, {"line\nbreak", true}, {"中文 路径", true},
               {"100% sure", false},   {"%u", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Fixture f;
    const fs::path dir = f.dir.path() / "bin" / c.folder;
    fs::create_directories(dir);
    f.exe = (dir / "qira-morvik-vpn").string();
    std::ofstream(f.exe) << "#!/bin/sh\n";
    // The loader looks for the program named in Exec and rejects an entry whose program is missing
    // or not executable, so a real file with the execute bit is needed.
    fs::permissions(f.exe, fs::perms::owner_all);
    auto m = f.make();
    Error err = m->SetAutoStart(true);
    if (!c.supported) {
      EXPECT_TRUE(err.is(platform::kAutoStartPathUnsupported)) << err.message();
      // The message must name the offending character, so the user can tell which part of the path
      // to change.
      EXPECT_NE(err.message().find("「%」"), std::string::npos) << err.message();
      EXPECT_FALSE(m->IsAutoStartEnabled());
      EXPECT_FALSE(fs::exists(f.entry()));
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(f.entry().c_str());
    ASSERT_NE(info, nullptr) << "the desktop would skip the entry:\n" << slurp(f.entry());
    const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
    int argc = 0;
    char** argv = nullptr;
    // Splits the line as a shell would, undoing the quoting, so that argv[0] can be compared with
    // the path byte for byte.
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    // The path and the flag: a folder such as "Qira Morvik" must not add a third argument.
    ASSERT_EQ(argc, 2) << exec;
    EXPECT_EQ(argv[0], f.exe) << exec;
    EXPECT_STREQ(argv[1], "--minimized");
    // Both objects belong to the caller. The exec text is owned by info, so info is released only
    // after the last use of exec.
    g_strfreev(argv);
    g_object_unref(info);
  }
}

TEST(Settings, NoConfigurationFolderMeansNoManager) {
  qm::testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The configuration path is a regular file, so the folder below it cannot be made. The callback
  // can stay empty because no autostart entry is written here.
  auto [m, err] = SettingsManager::NewSettingsManagerAt({dir.str() + "/file", dir.str(), {}});
  EXPECT_EQ(m, nullptr);
  // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(err.message().rfind("mkdir ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace qm::state
