#include "shell/linux/render_env.h"

#include <cstdlib>

namespace qm::shell {

namespace {
// Every name a call set (a later call finds them set and adds none).
std::vector<std::string>& setByUs() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

const std::vector<std::string>& softwareRenderingSettings() { return setByUs(); }

std::vector<std::string> preferSoftwareRendering() {
  struct Setting {
    const char* name;
    const char* value;
  };
  static constexpr Setting kSettings[] = {
      // GDK: no GL context is ever made for this window, so skip the GLX visual probe.
      {"GDK_GL", "disable"},
      // WebKit: frames reach the window through shared memory, not DMA-BUF.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // WebKit's UI side asks EGL for the main render node unless this names one. A node that
      // does not exist means "no GPU": with the DMA-BUF renderer off the web process never
      // opens it and paints on the CPU as before.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent/qira-morvik-vpn-no-gpu"},
  };
  std::vector<std::string> set;
  for (const auto& s : kSettings) {
    if (std::getenv(s.name) != nullptr) continue;  // the user's choice stands
    if (::setenv(s.name, s.value, 0) != 0) continue;
    set.emplace_back(s.name);
    setByUs().emplace_back(s.name);
  }
  return set;
}

}  // namespace qm::shell
