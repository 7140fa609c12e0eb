/*
 * Keeps the user's switches in memory, in a JSON file and, for auto-start, in a desktop entry, and
 * holds these in step. The factories work out the locations, create the folder and load the file
 * once. Each setter then changes the value, writes the whole file and takes the value back if the
 * write fails. mu_ guards the values and the file, while autoStartMu_ serializes the longer
 * auto-start change and is taken first. The methods ending in Locked expect the caller to hold
 * mu_, as std::mutex cannot be locked twice by one thread.
 */
#include "state/settings.h"

#include <sys/stat.h>

#include "platform/autostart.h"
#include "platform/exe_path.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace qm::state {

void to_json(nlohmann::ordered_json& j, const Settings& s) {
  j = nlohmann::ordered_json{{"autoStart", s.AutoStart},
                             {"minimizeToTray", s.MinimizeToTray},
                             {"autoConnect", s.AutoConnect}};
}

// Built by hand rather than through to_json, so that the layout does not depend on the JSON
// library's formatting. A new switch has to be added here, in to_json and in loadLocked.
std::string encodeSettings(const Settings& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\n  \"autoStart\": ") + b(s.AutoStart) +
         ",\n  \"minimizeToTray\": " + b(s.MinimizeToTray) +
         ",\n  \"autoConnect\": " + b(s.AutoConnect) + "\n}";
}

std::pair<std::unique_ptr<SettingsManager>, Error> SettingsManager::NewSettingsManager() {
  auto [config, err] = platform::userConfigDir();
  if (err) return {nullptr, err};
  auto [autostart, aerr] = platform::autoStartDir();
  if (aerr) return {nullptr, aerr};
  // The auto-start entry names the installed launcher link when there is one.
  return NewSettingsManagerAt({config, autostart, []() -> std::pair<std::string, Error> {
                                 auto [exe, err] = platform::executablePath();
                                 if (err) return {"", err};
                                 return {platform::launcherPath(exe), {}};
                               }});
}

std::pair<std::unique_ptr<SettingsManager>, Error> SettingsManager::NewSettingsManagerAt(
    SettingsLocation location) {
  std::string folder = platform::pathJoin(location.configDir, "Qira Morvik");
  if (Error e = platform::makeDirs(folder)) return {nullptr, e};
  // Only the user reads the preferences.
  (void)::chmod(folder.c_str(), 0700);
  std::string file = platform::pathJoin(folder, "settings.json");
  // The constructor is private, so std::make_unique could not call it. location is moved from
  // here; folder and file were derived from it beforehand.
  std::unique_ptr<SettingsManager> m(new SettingsManager(std::move(location), std::move(file)));
  (void)m->Load();  // the defaults, or what decoded, stand
  return {std::move(m), Error()};
}

Error SettingsManager::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Error SettingsManager::loadLocked() {
  auto [text, err] = platform::readFileIfExists(filePath_);
  if (err) return err;
  if (!text) return {};
  // With the last argument false, malformed text yields a discarded value instead of an exception.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Error("decode " + filePath_ + ": invalid JSON");
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error("decode " + filePath_ + ": not a JSON object");
  Error first;
  // Each key is applied on its own and just the first type error is kept. {"autoStart": "yes",
  // "autoConnect": true} sets AutoConnect, leaves AutoStart as it was and returns the error for
  // "autoStart".
  auto apply = [&](const char* key, bool& field) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return;
    if (!it->is_boolean()) {
      if (!first) first = Error("decode " + filePath_ + ": " + key + " is not a boolean");
      return;
    }
    field = it->get<bool>();
  };
  apply("autoStart", settings_.AutoStart);
  apply("minimizeToTray", settings_.MinimizeToTray);
  apply("autoConnect", settings_.AutoConnect);
  return first;
}

Error SettingsManager::Save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

Error SettingsManager::saveLocked() {
  // The whole set is written each time, so saving one switch also writes the current values of the
  // others.
  return platform::writeFileAtomic(filePath_, encodeSettings(settings_), 0600, beforeRename_);
}

// Returns a copy taken under the lock, so the three values belong together and later changes do
// not reach the caller.
Settings SettingsManager::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

bool SettingsManager::IsAutoStartEnabled() const {
  std::lock_guard lock(mu_);
  return settings_.AutoStart;
}

bool SettingsManager::IsMinimizeToTrayEnabled() const {
  std::lock_guard lock(mu_);
  return settings_.MinimizeToTray;
}

bool SettingsManager::IsAutoConnectEnabled() const {
  std::lock_guard lock(mu_);
  return settings_.AutoConnect;
}

Error SettingsManager::setAutoStartEntry(bool enabled) {
  if (!enabled) return platform::removeAutoStartEntry(location_.autoStartDir);
  // An empty std::function would throw when called, so it is turned into an ordinary error first.
  auto [exe, err] = location_.executablePath ? location_.executablePath()
                                             : std::pair<std::string, Error>{"", Error("no executable path")};
  if (err) return err;
  return platform::writeAutoStartEntry(location_.autoStartDir, exe);
}

Error SettingsManager::SetAutoStart(bool enabled) {
  std::lock_guard serial(autoStartMu_);
  // The old entry has to be read before the next step overwrites or removes it. A read error does
  // not stop the change; it just rules out restoring later.
  auto [previous, readErr] = platform::readAutoStartEntry(location_.autoStartDir);
  if (Error e = setAutoStartEntry(enabled)) return e;
  Error saveErr;
  {
    // mu_ is held for the value and the save, not for the work on the entry, so the getters do not
    // wait for that. autoStartMu_ stays held through the restore, which keeps a second call from
    // slipping in between.
    std::lock_guard lock(mu_);
    bool old = settings_.AutoStart;
    settings_.AutoStart = enabled;
    saveErr = saveLocked();
    if (saveErr) settings_.AutoStart = old;
  }
  // The file still holds the old choice: the entry goes back to match it. An entry that could
  // not be read before is left as now written (there is nothing known to put back).
  if (saveErr && !readErr) (void)platform::restoreAutoStartEntry(location_.autoStartDir, previous);
  return saveErr;
}

// The member pointer selects the switch. Change, save and rollback share one lock, so no getter
// sees a value that was then taken back.
Error SettingsManager::setSwitch(bool Settings::*field, bool enabled) {
  std::lock_guard lock(mu_);
  bool old = settings_.*field;
  settings_.*field = enabled;
  Error err = saveLocked();
  if (err) settings_.*field = old;
  return err;
}

Error SettingsManager::SetMinimizeToTray(bool enabled) {
  return setSwitch(&Settings::MinimizeToTray, enabled);
}

Error SettingsManager::SetAutoConnect(bool enabled) {
  return setSwitch(&Settings::AutoConnect, enabled);
}

void SettingsManager::setBeforeRenameForTest(std::function<Error()> hook) {
  // saveLocked reads the hook under the same lock, so it cannot be swapped during a save.
  std::lock_guard lock(mu_);
  beforeRename_ = std::move(hook);
}

}  // namespace qm::state
