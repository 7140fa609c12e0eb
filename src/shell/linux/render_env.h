#pragma once

#include <string>
#include <vector>

namespace qm::shell {

// The window paints in software (hardware acceleration is off), yet GTK and WebKit still bring
// up the GL stack at start: GDK probes GLX when it opens the display, and WebKit's UI side opens
// an EGL display to look for a render node and for DMA-BUF support. Under a software GL that
// loads Mesa's rasteriser and its LLVM (~20 MB per process). These settings turn the three
// probes off; each is set only when the user has not set it, before GTK and WebKit start.
// Call it first thing in main(), before any thread starts: setenv is not safe beside a getenv
// on another thread. Returns the names this call set.
std::vector<std::string> preferSoftwareRendering();

// The names preferSoftwareRendering set, so programs started for the user (the system browser) can get
// the environment back as it was.
const std::vector<std::string>& softwareRenderingSettings();

}  // namespace qm::shell
