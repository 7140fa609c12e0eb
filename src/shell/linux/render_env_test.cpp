#include "shell/linux/render_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace qm::shell {
namespace {

// A setting the user made (even an empty one) stands and is not reported as ours; the others
// are set and reported, so they can be taken out again for programs started for the user.
TEST(RenderEnv, SetsOnlyWhatTheUserLeftUnset) {
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
  ::setenv("GDK_GL", "", 1);

  const auto set = preferSoftwareRendering();
  const auto has = [&](const std::string& n) {
    return std::find(set.begin(), set.end(), n) != set.end();
  };
  EXPECT_FALSE(has("GDK_GL"));
  EXPECT_STREQ(std::getenv("GDK_GL"), "");
  EXPECT_TRUE(has("WEBKIT_DISABLE_DMABUF_RENDERER"));
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_TRUE(has("WEBKIT_WEB_RENDER_DEVICE_FILE"));

  // A second call (nothing left unset) changes nothing, and what the first one set is kept for
  // the programs started for the user.
  EXPECT_TRUE(preferSoftwareRendering().empty());
  EXPECT_EQ(softwareRenderingSettings(), set);
  ::unsetenv("GDK_GL");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
}

}  // namespace
}  // namespace qm::shell
