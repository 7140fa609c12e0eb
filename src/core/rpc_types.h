// JSON-RPC 2.0 records spoken with the core helper over its pipe, one compact JSON object per
// line, and the summaries the bridge log shows of them (lengths and kinds only: profiles and the
// auth key never reach a log).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm::core {

using Json = nlohmann::json;

// The time-out of a request. Callers compare with isRpcTimeout (the text is exactly "timeout",
// which the UI matches). The kind is the adapter diagnostics' request time-out, so their
// classifiers recognise it.
extern const ErrorKind& kErrRpcTimeout;
Error errRpcTimeout();
inline bool isRpcTimeout(const Error& e) { return e.is(kErrRpcTimeout); }

// Kind of an error that the helper answered with an error object (its text is the message).
extern const ErrorKind kRpcErrorKind;

struct RpcError {
  std::int64_t Code = 0;
  std::string Message;
  Json Data;  // null: omitted

  Error toError() const { return Error(Message, &kRpcErrorKind); }
};

struct Request {
  std::string Jsonrpc = "2.0";
  std::string Method;
  Json Params;  // written as null when the caller passes none
  std::string ID;
};

// The compact JSON of the request (keys jsonrpc, method, params, id), without the line feed.
// Fails for texts that are not valid UTF-8.
std::pair<std::string, Error> encodeRequest(const Request& req);

struct Response {
  std::string Jsonrpc;          // read, not checked
  std::optional<Json> Result;   // absent or null: none
  std::optional<RpcError> Err;  // absent or null: success
  Json ID;                      // null when absent; must be a string to match a request
};

// Decodes one line. A line that is not a JSON object (or null), or whose members have the wrong
// types, is an error. Invalid UTF-8 inside strings is replaced, not refused.
std::pair<Response, Error> decodeResponse(std::string_view line);

// Name of a JSON value's kind as the logs print it: null, boolean, number, string, object, array,
// bytes.
const char* jsonKindName(const Json& v);

// Summaries for the bridge log; none of them contains the value itself.
std::string summarizeRpcResult(const std::optional<Json>& value);
std::string summarizeRpcParams(std::string_view method, const Json& params);
std::string summarizeRpcEnvelope(std::string_view line, const Response& resp);

// Text from the helper made fit for one log line: line breaks become blanks.
std::string oneLogLine(std::string_view text);
// A helper message for the log: cut to 128 bytes (on a character boundary) plus
// "...(truncated)" when longer, on one line.
std::string truncateRpcMessage(std::string_view message);

}  // namespace qm::core
