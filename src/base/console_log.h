// Structured diagnostics on standard error: time, level, message, key=value attributes.
// Only INFO and above are printed. Never pass secrets (profiles, keys, tokens) as attributes.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qm::console {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using Attr = std::pair<std::string_view, std::string>;

void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  log(Level::Info, msg, attrs);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  log(Level::Warn, msg, attrs);
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  log(Level::Error, msg, attrs);
}

}  // namespace qm::console
