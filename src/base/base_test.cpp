/*
 * Checks the base helpers one group at a time: UTF-8 cutting and repair, quoting, Base64, white
 * space, time stamps, errors, contexts and timers. Text cases spell out their bytes, so expected
 * offsets count bytes, not characters. The context and timer tests use real threads and short
 * delays; their five-second waits are upper bounds that end as soon as the context does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timer.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

TEST(Text, Utf8CutsNeverSplitACharacter) {
  // Character starts lie at bytes 0, 1, 2, 5 and 9, and the length is 10. A cut at 3 falls inside
  // the three-byte character, so it moves back to 2 or forward to 5; a cut at 20 is past the end
  // and becomes 10.
  const std::string s = "ab\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a b 中 😀 z
  struct Case {
    std::size_t n, back, forward;
  } cases[] = {{0, 0, 0}, {2, 2, 2}, {3, 2, 5}, {4, 2, 5},   {5, 5, 5},
               {6, 5, 9}, {8, 5, 9}, {9, 9, 9}, {20, 10, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(utf8CutBack(s, c.n), c.back) << c.n;
    EXPECT_EQ(utf8CutForward(s, c.n), c.forward) << c.n;
  }
}

TEST(Text, SanitizeReplacesInvalidBytes) {
  // Each bad byte gets its own U+FFFD: one for 0xFF and two for the truncated pair E4 B8.
  EXPECT_EQ(utf8Sanitize("ok\xFFz\xE4\xB8"), "ok\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");
  // An overlong NUL and an encoded surrogate are both invalid UTF-8, though their bytes look well
  // formed.
  EXPECT_TRUE(utf8Valid(utf8Sanitize("\xC0\x80\xED\xA0\x80")));
  EXPECT_EQ(utf8Length("a\xE4\xB8\xAD"), 2u);
  // The limit counts characters, so 2 keeps six bytes.
  EXPECT_EQ(utf8Prefix("\xE4\xB8\xAD\xE6\x96\x87x", 2), "\xE4\xB8\xAD\xE6\x96\x87");
}

TEST(Text, QuoteEscapesLikeTheLogFormats) {
  EXPECT_EQ(quote("a\"b\\c\n\x01\xFF"), "\"a\\\"b\\\\c\\n\\x01\\xff\"");
  EXPECT_EQ(quote("\xE4\xB8\xAD"), "\"\xE4\xB8\xAD\"");
}

// Line breaks inside the input are skipped, but padding must be complete and at the end. "YR=="
// fails because R leaves non-zero bits (0001) after the single decoded byte.
TEST(Text, Base64DecodesLikeAStrictStandardDecoder) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},       {"eyJ9", true, "{\"}"},  {"YQ==", true, "a"},
      {"YWI=", true, "ab"}, {"YW\nJj", true, "abc"}, {"YQ=", false, ""},
      {"YR==", false, ""},  {"Y=Q=", false, ""},     {"YWJj!", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(decodeBase64(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// One definition of white space: Unicode's, for trimming and splitting alike.
TEST(Text, WhiteSpaceIsUnicodes) {
  const std::string ideographic = "\xE3\x80\x80", nbsp = "\xC2\xA0", nel = "\xC2\x85",
                    thin = "\xE2\x80\x89", lineSep = "\xE2\x80\xA8";
  EXPECT_EQ(trimSpace(ideographic + ideographic), "");
  EXPECT_EQ(trimSpace(" \t" + nbsp + "a b" + thin + nel + "\r\n" + ideographic), "a b");
  EXPECT_EQ(trimSpace("\xE3\x81\x82"), "\xE3\x81\x82");  // U+3042 is no space
  EXPECT_EQ(trimSpace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // nor is U+200B
  const std::string line = "a" + ideographic + "b" + lineSep + lineSep + " c" + nbsp;
  // The fields are views, so the string needs a name that outlives them; a temporary would leave
  // them dangling.
  const auto fields = splitFields(line);  // views into line
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], "a");
  EXPECT_EQ(fields[1], "b");
  EXPECT_EQ(fields[2], "c");
  EXPECT_TRUE(splitFields(ideographic + " ").empty());
}

TEST(Clock, Rfc3339LocalHasWholeSecondsAndOffset) {
  const std::string s = rfc3339Local();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << s;
}

TEST(Error, WrapKeepsKindAndMessage) {
  // Kinds are matched by address, so the same object must serve for creating the error and for
  // asking.
  static const ErrorKind kTimeout{"timeout"};
  Error base("timeout", &kTimeout);
  Error wrapped = Error::wrap("open vpn failed ", base);
  EXPECT_EQ(wrapped.message(), "open vpn failed timeout");
  EXPECT_TRUE(wrapped.is(kTimeout));
  EXPECT_EQ(Error::wrapFormat("request failed %w (x)", base).message(),
            "request failed timeout (x)");
  EXPECT_FALSE(Error::wrap("x", Error{}));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  Context root;
  Context child = Context::withCancel(root);
  Context grandchild = Context::withCancel(child);
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(kCanceled));
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  Context ctx = Context::withTimeout(Context::background(), 30ms);
  Context child = Context::withCancel(ctx);
  EXPECT_TRUE(child.waitFor(5s));
  EXPECT_TRUE(ctx.err().is(kDeadlineExceeded));
  // The child reports the parent's reason, not a plain cancellation.
  EXPECT_TRUE(child.err().is(kDeadlineExceeded));
}

TEST(Context, CallbacksRunOnceEvenWhenRegisteredLate) {
  Context ctx = Context::withCancel(Context::background());
  std::atomic<int> calls{0};
  ctx.onDone([&] { ++calls; });
  ctx.cancel();
  ctx.cancel();
  ctx.onDone([&] { ++calls; });
  // One call comes from the first registration and one from the late one; the second cancel adds
  // none.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Timer, StopPreventsCallback) {
  std::atomic<int> fired{0};
  Timer t = afterFunc(10s, [&] { ++fired; });
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(t.stop());
  Context done = Context::withCancel(Context::background());
  // The returned handle is dropped at once, and the callback must still run. The count rises
  // before the cancel, so the waiter sees it.
  afterFunc(1ms, [&] {
    ++fired;
    done.cancel();
  });
  EXPECT_TRUE(done.waitFor(5s));
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace qm
