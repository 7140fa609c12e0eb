/*
 * Checks the helper's wire format in memory, with no process or socket involved. Requests are
 * compared with their exact text, literal response lines are decoded and some are passed on to the
 * log summaries, and the line scanner is fed from prepared chunks through a read callback. Tables
 * set each input beside its expected result, so a new rule is usually one more row. The tests
 * share no state and can run in any order.
 */
#include "core/rpc_types.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sbox_process.h"

namespace qm::core {
namespace {

// The whole text is compared because key order is part of the check: nlohmann::json sorts object
// keys by default, so dumping a plain Json object would put id first instead of jsonrpc.
TEST(RpcTypes, RequestEncodingIsCompactInKeyOrderWithNullParams) {
  auto [line, err] = encodeRequest(Request{"2.0", "sbox.ping", Json(), "1"});
  ASSERT_FALSE(err);
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","method":"sbox.ping","params":null,"id":"1"})");
  // An empty string is a value of its own and must arrive as "", whereas Json() in the first
  // request is written as null.
  auto [open, err2] = encodeRequest(Request{"2.0", "sbox.open", Json(""), "42"});
  ASSERT_FALSE(err2);
  EXPECT_EQ(open, R"({"jsonrpc":"2.0","method":"sbox.open","params":"","id":"42"})");
  auto [bad, err3] =
      encodeRequest(Request{"2.0", "sbox.setProfile", Json(std::string("\xff\xfe")), "3"});
  EXPECT_TRUE(err3) << "invalid UTF-8 must not be sent";
  // Text that needs escapes (or is not ASCII) in the method or the id is escaped as JSON.
  auto [esc, err4] = encodeRequest(Request{"2.0", "a\"b\\c\nd\x01é", Json(), "i\td"});
  ASSERT_FALSE(err4);
  EXPECT_EQ(esc, R"({"jsonrpc":"2.0","method":"a\"b\\c\nd\u0001é","params":null,"id":"i\td"})");
  EXPECT_TRUE(encodeRequest(Request{"2.0", "m", Json(), std::string("\xff")}).second);
}

TEST(RpcTypes, DecodeResponseAcceptsTheContractAndRefusesWrongTypes) {
  struct Case {
    const char* line;
    bool ok;
    const char* idKind;
    bool hasResult;
    bool hasError;
  };
  // For rows with ok false the last three columns are placeholders, as the loop leaves before
  // reading them. An explicit null for result or error counts as absent, and a bare null line
  // gives an empty response.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"7","result":{"a":1}})", true, "string", true, false},
      {R"({"jsonrpc":"2.0","id":"7","result":null,"error":null})", true, "string", false, false},
      {R"({"id":"7","error":{"code":-32000,"message":"boom","data":[1]}})", true, "string", false,
       true},
      {R"({"id":5,"result":true})", true, "number", true, false},
      {R"({"result":"x"})", true, "null", true, false},
      {"null", true, "null", false, false},
      {R"({"id":"1","error":"text"})", false, "", false, false},
      {R"({"id":"1","error":{"code":1.5,"message":"m"}})", false, "", false, false},
      {R"({"id":"1","error":{"code":1,"message":7}})", false, "", false, false},
      {R"({"jsonrpc":2,"id":"1"})", false, "", false, false},
      {R"([1,2])", false, "", false, false},
      {"not json", false, "", false, false},
      {R"({"id":"1"} trailing)", false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [resp, err] = decodeResponse(c.line);
    EXPECT_EQ(!err, c.ok) << err.message();
    if (!c.ok) continue;
    EXPECT_STREQ(jsonKindName(resp.ID), c.idKind);
    EXPECT_EQ(resp.Result.has_value(), c.hasResult);
    EXPECT_EQ(resp.Err.has_value(), c.hasError);
  }
  auto [bad, err] = decodeResponse("{\"id\":\"1\",\"error\":{\"code\":3,\"message\":\"a\xff\"}}");
  ASSERT_FALSE(err) << "invalid UTF-8 inside a string is replaced";
  EXPECT_EQ(bad.Err->Code, 3);
  // EF BF BD is U+FFFD, the replacement character, standing here for the single invalid byte.
  EXPECT_EQ(bad.Err->Message, "a\xEF\xBF\xBD");
}

// A line of deeply nested arrays (what fits in one 64 KiB line) is refused up front; ordinary
// nesting, and brackets inside strings, are not counted against it.
TEST(RpcTypes, DeepNestingIsRefused) {
  // nested(2) yields a result of [[]]. At 32000 levels the line is 64000 brackets plus 36 bytes of
  // envelope, which still fits below the 65535-byte line limit, so the scanner alone would not
  // stop it.
  auto nested = [](int levels) {
    return R"({"jsonrpc":"2.0","id":"1","result":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  auto [deep, err] = decodeResponse(nested(32000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exceeded max depth");
  auto [ok, err2] = decodeResponse(nested(200));
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_TRUE(ok.Result.has_value());
  const std::string brackets(40000, '[');
  // The string opens with an escaped quote. A depth check that took it for the end of the string
  // would count the 40000 brackets after it as nesting.
  auto [str, err3] =
      decodeResponse(R"({"jsonrpc":"2.0","id":"1","result":"\")" + brackets + R"("})");
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_EQ(str.Result->get<std::string>(), "\"" + brackets);
}

TEST(RpcTypes, SummariesShowLengthsAndKindsOnly) {
  struct Case {
    std::optional<Json> value;
    const char* want;
  };
  // Strings are measured without their quotes, so secret is 6 bytes; other scalars by their JSON
  // text, so 12345 is 5 and true is 4.
  const Case results[] = {
      {std::nullopt, "result=nil"},
      {Json(), "result=nil"},
      {Json::binary({1, 2, 3}), "result=bytes=3"},
      {Json{{"a", 1}, {"b", 2}}, "result=object keys=2"},
      {Json::array({1, 2, 3, 4}), "result=array len=4"},
      {Json("secret"), "result=string bytes=6"},
      {Json(12345), "result=number bytes=5"},
      {Json(true), "result=boolean bytes=4"},
  };
  for (const auto& c : results) EXPECT_EQ(summarizeRpcResult(c.value), c.want);

  const std::string key(64, 'a');
  const std::string profile(1000, 'Q');
  struct PCase {
    const char* method;
    Json params;
    std::string want;
  };
  // The method decides the wording: the same kind of string is redacted for sbox.auth and the two
  // profile methods, but gets the general summary for sbox.open.
  const PCase params[] = {
      {"sbox.ping", Json(), "params=nil"},
      {"sbox.auth", Json(key), "auth=redacted hex_bytes=64"},
      {"sbox.setProfile", Json(profile), "profile=redacted base64_bytes=1000"},
      {"sbox.rebuildProfile", Json(profile), "profile=redacted base64_bytes=1000"},
      {"sbox.open", Json(""), "params=string bytes=0"},
      {"sbox.x", Json{{"k", "v"}}, "params=object keys=1"},
      {"sbox.x", Json(3), "params=number bytes=1"},
  };
  for (const auto& c : params) EXPECT_EQ(summarizeRpcParams(c.method, c.params), c.want);

  auto [ok, e1] = decodeResponse(R"({"id":"9","result":[1,2]})");
  // The first argument is only measured, so bytes=10 comes from this text and not from the line
  // that was decoded.
  EXPECT_EQ(summarizeRpcEnvelope("0123456789", ok), "bytes=10 id=9 result=array len=2");
  auto [numeric, e2] = decodeResponse(R"({"id":9})");
  EXPECT_EQ(summarizeRpcEnvelope("x", numeric), "bytes=1 id=9 result=nil");
  const std::string longMsg(300, 'm');
  auto [bad, e3] = decodeResponse(R"({"id":"2","error":{"code":-1,"message":")" + longMsg + "\"}}");
  EXPECT_EQ(summarizeRpcEnvelope("y", bad),
            "bytes=1 id=2 error_code=-1 error_message=" + std::string(128, 'm') +
                "...(truncated) result=nil");
}

TEST(RpcTypes, TruncationKeepsWholeCharacters) {
  std::string msg(127, 'a');
  msg += "\xE4\xB8\xAD";  // a three-byte character across the 128-byte mark
  msg += std::string(20, 'b');
  // The cut at 128 would fall after the first byte of the three-byte character, so it moves back
  // to 127. Exactly 128 bytes are left whole.
  EXPECT_EQ(truncateRpcMessage(msg), std::string(127, 'a') + "...(truncated)");
  EXPECT_EQ(truncateRpcMessage(std::string(128, 'c')), std::string(128, 'c'));
  EXPECT_EQ(errRpcTimeout().message(), "timeout");
  EXPECT_TRUE(isRpcTimeout(Error::wrap("open vpn failed ", errRpcTimeout())));
}

// Feeds the scanner from fixed chunks.
std::vector<std::string> scanAll(const std::vector<std::string>& chunks, Error* errOut) {
  std::size_t i = 0, off = 0;
  LineScanner sc([&](char* buf, std::size_t n) -> std::pair<std::size_t, Error> {
    // Skips used-up and empty chunks, because a read of 0 bytes tells the scanner that the input
    // has ended.
    while (i < chunks.size() && off == chunks[i].size()) {
      ++i;
      off = 0;
    }
    if (i == chunks.size()) return {0, {}};
    const std::size_t k = std::min(n, chunks[i].size() - off);
    std::memcpy(buf, chunks[i].data() + off, k);
    off += k;
    return {k, {}};
  });
  std::vector<std::string> lines;
  std::string line;
  while (sc.scan(line)) lines.push_back(line);
  *errOut = sc.err();
  return lines;
}

TEST(LineScanner, SplitsLinesAsTheHelperWritesThem) {
  using V = std::vector<std::string>;
  struct Case {
    V chunks;
    V want;
  };
  // One carriage return before the line feed is dropped, so a\r\r\n keeps one. A last line without
  // a line feed is still delivered, and a line may be split across reads anywhere, even between \r
  // and \n.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\r\r\n"}, {"a\r"}},
      {{"x\ny"}, {"x", "y"}},
      {{"x\ny\r"}, {"x", "y"}},
      {{"\n\n"}, {"", ""}},
      {{"a", "b", "\r", "\n", "c"}, {"ab", "c"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Error err;
    EXPECT_EQ(scanAll(c.chunks, &err), c.want);
    EXPECT_FALSE(err);
  }
}

TEST(LineScanner, LineLimitIs65535BytesBeforeTheLineFeed) {
  // Literal sizes: the limit is what the helper's pipe speaks, not whatever the constant says.
  Error err;
  const std::string max(65535, 'x');
  auto lines = scanAll({max + "\n", "next\n"}, &err);
  EXPECT_FALSE(err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 65535u);

  // Here 65536 bytes precede the line feed. The scan stops with the error, keeps the line already
  // delivered and does not go on to the one after.
  lines = scanAll({"first\n", max + "x\n", "never\n"}, &err);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(kPipeLineTooLong));
  EXPECT_EQ(lines, std::vector<std::string>{"first"});

  // The carriage return counts towards the limit.
  lines = scanAll({max + "\r\n"}, &err);
  EXPECT_TRUE(err.is(kPipeLineTooLong));
}

}  // namespace
}  // namespace qm::core
