// What a notification's body becomes for servers that read markup and for those that do not.
#include "shell/linux/notifier.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

TEST(Notifier, BodyIsTextForEveryServer) {
  struct Case {
    const char* text;
    const char* markupServer;
  } cases[] = {
      {"已连接 · 香港 01", "已连接 · 香港 01"},
      {"已连接 · <b>东京</b> & \"01\"", "已连接 · &lt;b&gt;东京&lt;/b&gt; &amp; &quot;01&quot;"},
      {"连接已中断：<a href=\"x\">", "连接已中断：&lt;a href=&quot;x&quot;&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notificationBody(c.text, true), c.markupServer) << c.text;
    // A server without markup shows the text as it is: escaping would show "&lt;".
    EXPECT_EQ(notificationBody(c.text, false), c.text) << c.text;
  }
  // A name with bytes that are not UTF-8 still makes a valid D-Bus string.
  EXPECT_EQ(notificationBody("已连接 · A\xff<", false), "已连接 · A\uFFFD<");
  EXPECT_EQ(notificationBody("已连接 · A\xff<", true), "已连接 · A\uFFFD&lt;");
}

}  // namespace
}  // namespace qm::shell
