/*
 * Feeds raw JSON text to the bridge decoder and checks either the error text or the decoded
 * fields. The three tests cover refused shapes, the accepted kinds with their defaults, and text
 * cut inside a surrogate pair. Raw string literals keep the backslashes as the decoder would
 * receive them.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

TEST(BridgeMessage, BadShapesAnswerWithTheErrorText) {
  struct Case {
    const char* raw;
    const char* error;
  };
  // The cases follow the order of the decoder's checks: text that does not parse, a value that is
  // no object, a missing or non-string "t", then wrong field types within a known kind. An
  // explicit null is not the same as an absent field and is refused.
  const Case cases[] = {
      {"", "malformed bridge message"},
      {"not json", "malformed bridge message"},
      {"[1,2]", "malformed bridge message"},
      {"\"call\"", "malformed bridge message"},
      {"{}", "malformed bridge message"},
      {R"({"t":1})", "malformed bridge message"},
      {R"({"t":null})", "malformed bridge message"},
      {R"({"t":"open","url":5})", "malformed bridge message"},
      {R"({"t":"open","url":null})", "malformed bridge message"},
      {R"({"t":"open","url":["https://x"]})", "malformed bridge message"},
      {R"({"t":"clip","text":{"a":1}})", "malformed bridge message"},
      {R"({"t":"clip","text":true})", "malformed bridge message"},
      {R"({"t":"call"})", "malformed bridge call"},
      {R"({"t":"call","o":"App"})", "malformed bridge call"},
      {R"({"t":"call","o":1,"m":"GetStatus"})", "malformed bridge call"},
      {R"({"t":"call","o":"App","m":[]})", "malformed bridge call"},
      {R"({"t":"nope"})", "unknown bridge message"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, so a failing row can be found in the table.
    SCOPED_TRACE(c.raw);
    auto d = decodeBridgeMessage(c.raw);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, c.error);
  }
}

TEST(BridgeMessage, DecodesEachKind) {
  auto call = decodeBridgeMessage(R"({"t":"call","o":"App","m":"Login","a":["u",{"k":1}]})");
  // ASSERT stops the test here, because the fields checked below mean something only when ok is
  // set.
  ASSERT_TRUE(call.ok) << call.error;
  EXPECT_EQ(call.message.kind, BridgeMessage::Kind::Call);
  EXPECT_EQ(call.message.object, "App");
  EXPECT_EQ(call.message.method, "Login");
  EXPECT_EQ(call.message.args, nlohmann::json::parse(R"(["u",{"k":1}])"));
  auto noArgs = decodeBridgeMessage(R"({"t":"call","o":"App","m":"GetStatus"})");
  ASSERT_TRUE(noArgs.ok);
  // A call without "a" gets an empty array, not a null value.
  EXPECT_EQ(noArgs.message.args, nlohmann::json::array());

  auto open = decodeBridgeMessage(R"({"t":"open","url":"https://example.test/"})");
  ASSERT_TRUE(open.ok);
  EXPECT_EQ(open.message.kind, BridgeMessage::Kind::Open);
  EXPECT_EQ(open.message.url, "https://example.test/");
  auto clip = decodeBridgeMessage(R"({"t":"clip"})");
  ASSERT_TRUE(clip.ok);
  EXPECT_EQ(clip.message.kind, BridgeMessage::Kind::Clip);
  // An absent "text" is valid and reads as empty, unlike the wrong types refused in the first
  // test.
  EXPECT_EQ(clip.message.text, "");
  auto first = decodeBridgeMessage(R"({"t":"first-answer"})");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.message.kind, BridgeMessage::Kind::FirstAnswer);
}

// A string cut in the middle of a surrogate pair on the page still makes a call; the lost half
// reads as U+FFFD.
TEST(BridgeMessage, LoneSurrogatesAreRepaired) {
  struct Case {
    const char* raw;
    const char* text;  // UTF-8
  };
  // The expected bytes EF BF BD are U+FFFD in UTF-8, and F0 9F 98 80 is the character that the
  // pair d83d, de00 encodes. The rows place the lone half at the end, at the start and before a
  // whole pair, and also check that a whole pair is left intact.
  const Case cases[] = {
      {R"({"t":"clip","text":"ab\ud83d"})", "ab\xEF\xBF\xBD"},
      {R"({"t":"clip","text":"\ude00cd"})", "\xEF\xBF\xBD" "cd"},
      {R"({"t":"clip","text":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"t":"clip","text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"t":"clip","text":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, no escape
      {R"({"t":"clip","text":"x\ud83d\n"})", "x\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto d = decodeBridgeMessage(c.raw);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.message.text, c.text);
  }
  auto call = decodeBridgeMessage(R"({"t":"call","o":"App","m":"Save","a":["\udbff"]})");
  ASSERT_TRUE(call.ok) << call.error;
  // The repair works on the whole JSON text before parsing, so strings nested in call arguments
  // are covered as well.
  EXPECT_EQ(call.message.args[0], "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qm::shell
