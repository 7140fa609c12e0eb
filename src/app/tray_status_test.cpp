// The tray's state line from the node the page reports through the bound SetTrayStatus.
#include <gtest/gtest.h>

#include <string>

#include "app/bound_operations.h"

namespace qm::app {
namespace {

TEST(TrayStatus, StateLineFromTheReportedNode) {
  bridge::Registry registry;
  App app;
  bindOperations(registry, app, session::VPNHelper::instance());
  const std::string longName(200, 'x');
  // A 3-byte character straddling the cut at 96 bytes is dropped whole.
  const std::string straddle = std::string(95, 'a') + "港" + "b";
  struct Case {
    std::string node;
    bool connected;
    std::string line;
  } cases[] = {
      {"香港 01", true, "已连接 · 香港 01"},
      {"香港 01", false, "未连接"},
      {"", true, "已连接"},
      {"   ", true, "已连接"},
      // Outside text stays text: markup and mnemonics pass as they are; control characters
      // cannot break the line.
      {"<b>A_1</b> & co", true, "已连接 · <b>A_1</b> & co"},
      {"東京\n01\t\x1b[31m", true, "已连接 · 東京 01  [31m"},
      // Invisible format and separator characters go: bidirectional overrides and isolates,
      // zero-width characters, the byte-order mark, line and paragraph separators, tags.
      {"\u202E10 港香\u202C", true, "已连接 · 10 港香"},
      {"\u2067Tokyo\u2069 \u200E01", true, "已连接 · Tokyo 01"},
      {"A\u200BB\u200DC\uFEFF\u00AD", true, "已连接 · ABC"},
      {"首尔\u2028伪造\u2029行", true, "已连接 · 首尔伪造行"},
      {"\U000E0041\U000E007Fx", true, "已连接 · x"},
      // Visible spaces and other characters stay.
      {"香港\u3000\u00A001 \U0001F1ED\U0001F1F0", true, "已连接 · 香港\u3000\u00A001 \U0001F1ED\U0001F1F0"},
      {"\u202E", true, "已连接"},
      {longName, true, "已连接 · " + std::string(96, 'x')},
      {straddle, true, "已连接 · " + std::string(95, 'a')},
  };
  for (const auto& c : cases) {
    auto r = registry.call("App", "SetTrayStatus", bridge::Json::array({c.node}));
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(app.trayStatusLine(c.connected), c.line) << c.node;
  }
}

// The "连接" entry follows what the page reports; while a connect runs the line says so, and
// the tunnel being up wins over whatever the page said last.
TEST(TrayStatus, ConnectEntryFromThePageAndTheBusyLine) {
  bridge::Registry registry;
  App app;
  bindOperations(registry, app, session::VPNHelper::instance());
  EXPECT_EQ(app.trayConnectItem(), App::kTrayConnectHidden) << "nobody is signed in at start";
  struct Case {
    const char* state;
    int item;
    const char* lineDown;
  } cases[] = {
      {"ready", App::kTrayConnectReady, "未连接"},
      {"connecting", App::kTrayConnectBusy, "连接中…"},
      {"none", App::kTrayConnectHidden, "未连接"},
      {"CONNECTING", App::kTrayConnectHidden, "未连接"},
      {"", App::kTrayConnectHidden, "未连接"},
  };
  for (const auto& c : cases) {
    auto r = registry.call("App", "SetTrayConnect", bridge::Json::array({c.state}));
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(app.trayConnectItem(), c.item) << c.state;
    EXPECT_EQ(app.trayStatusLine(false), c.lineDown) << c.state;
    EXPECT_EQ(app.trayStatusLine(true), "已连接") << c.state;
  }
  // The entry chosen: busy until the page reports again.
  app.setTrayConnect("ready");
  app.markTrayConnecting();
  EXPECT_EQ(app.trayStatusLine(false), "连接中…");
}

}  // namespace
}  // namespace qm::app
