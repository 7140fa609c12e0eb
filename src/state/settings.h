// The user preferences (auto-start, minimize to tray, connect at login) in settings.json under the
// user's configuration folder, and the auto-start entry that makes the desktop start the client at
// sign-in.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/error.h"

namespace qm::state {

struct Settings {
  bool AutoStart = false;      // "autoStart"
  bool MinimizeToTray = true;  // "minimizeToTray"
  bool AutoConnect = false;    // "autoConnect": connect when started at login

  static constexpr const char* tsName = "Settings";
  static constexpr const char* tsFields =
      "autoStart: boolean; minimizeToTray: boolean; autoConnect: boolean";
  bool operator==(const Settings&) const = default;
};
// {"autoStart": .., "minimizeToTray": .., "autoConnect": ..} in this order.
void to_json(nlohmann::ordered_json& j, const Settings& s);

// The file's exact bytes: the keys in order, two-space indent, no newline after "}".
std::string encodeSettings(const Settings& s);

// Where the manager keeps its file and the auto-start entry, and which executable the entry
// starts. The defaults come from the user's folders.
struct SettingsLocation {
  std::string configDir;     // the folder that receives "Qira Morvik"
  std::string autoStartDir;  // the XDG autostart folder
  std::function<std::pair<std::string, Error>()> executablePath;
};

class SettingsManager {
 public:
  // The manager for this user: "$XDG_CONFIG_HOME/Qira Morvik/settings.json" (or ~/.config/...),
  // the folder created 0700. No configuration folder, or a folder that cannot be created: an
  // error and no manager. The file is loaded; a load error leaves the defaults (or what decoded).
  static std::pair<std::unique_ptr<SettingsManager>, Error> NewSettingsManager();
  static std::pair<std::unique_ptr<SettingsManager>, Error> NewSettingsManagerAt(
      SettingsLocation location);

  // Reads the file into the current values: a missing file changes nothing; invalid JSON
  // changes nothing and is returned; a key that is not a boolean is skipped (the other still
  // applies) and reported; absent, null and unknown keys leave the values as they are.
  Error Load();
  // Writes the current values (atomically: temporary file, sync, rename; mode 0600).
  Error Save();

  Settings GetSettings() const;
  bool IsAutoStartEnabled() const;
  bool IsMinimizeToTrayEnabled() const;
  bool IsAutoConnectEnabled() const;

  // Writes or removes the auto-start entry first (its error is returned and nothing else
  // changes), then stores and saves the value. When the save fails, the entry and the value are
  // put back as they were, so the switch and the desktop agree; the save error is returned.
  Error SetAutoStart(bool enabled);
  // Stores and saves; when the save fails the value is put back and the error returned.
  Error SetMinimizeToTray(bool enabled);
  // The same for connecting at login.
  Error SetAutoConnect(bool enabled);

  const std::string& filePath() const { return filePath_; }

  // Tests: runs between writing the temporary file and renaming it into place.
  void setBeforeRenameForTest(std::function<Error()> hook);

 private:
  explicit SettingsManager(SettingsLocation location, std::string filePath)
      : location_(std::move(location)), filePath_(std::move(filePath)) {}
  Error loadLocked();
  Error saveLocked();
  Error setAutoStartEntry(bool enabled);
  // Sets one switch and saves; a failed save puts the old value back.
  Error setSwitch(bool Settings::*field, bool enabled);

  SettingsLocation location_;
  const std::string filePath_;
  std::mutex autoStartMu_;  // one auto-start change at a time; taken before mu_
  mutable std::mutex mu_;   // the values and the file
  Settings settings_;
  std::function<Error()> beforeRename_;
};

}  // namespace qm::state
