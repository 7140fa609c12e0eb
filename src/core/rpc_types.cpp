/*
 * Converts requests to JSON text and response lines to Response values, and produces the short
 * descriptions of both that go into logs. Decoding checks nesting depth first, then repairs
 * invalid UTF-8, parses, and copies the known members with a type check on each but result, data
 * and id. JSON failures come back as Error values instead of exceptions. The summaries give kinds
 * and sizes rather than contents, except for the id and a shortened error message.
 */
#include "core/rpc_types.h"

#include <limits>

#include "base/text.h"
#include "tundiag/tundiag.h"

namespace qm::core {

// A reference, not a copy, so both names refer to one and the same kind object.
const ErrorKind& kErrRpcTimeout = tundiag::kRequestTimeout;
const ErrorKind kRpcErrorKind{"rpc error"};

Error errRpcTimeout() { return tundiag::requestTimeoutError(); }

namespace {

std::string dumpStrict(const Json& v) {
  // Strict handling throws on text that is not UTF-8; encodeRequest turns that into an Error.
  return v.dump(-1, ' ', false, Json::error_handler_t::strict);
}

Error typeError(const char* field, const Json& v) {
  return Error(qm::sprintf("cannot unmarshal %s into response field %s", jsonKindName(v), field));
}

std::string plainId(const Json& id) {
  if (id.is_string()) return oneLogLine(id.get_ref<const std::string&>());
  if (id.is_null()) return "nil";
  // Replaces bad bytes instead of throwing, because a log line must not fail on an odd id.
  return id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Nesting deeper than this is refused before parsing: copying, comparing or printing a value
// recurses once per level, and a 64 KiB line can nest 32,000 levels.
constexpr int kMaxJsonDepth = 1000;

// Counts open brackets outside strings without recursion. It does not check that brackets match;
// malformed text is left to the parser.
bool nestingWithin(std::string_view s, int max) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Tested after counting, so exactly max levels pass: with max 2, [[1]] is accepted and
      // [[[1]]] is refused at the third bracket.
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Appends `s` as a JSON string. Printable ASCII without quote or backslash (the version, the
// method names, the ids) stands as it is between quotes; anything else goes through the
// serializer (escapes, and the error for text that is not UTF-8).
void appendJsonString(std::string& out, const std::string& s) {
  // Read as unsigned so that bytes from 0x80 up land in the c >= 0x7f test; as signed chars they
  // would be negative.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      // Nothing has been appended yet at this point, so the serializer's version of the whole
      // string cannot follow a half-written one.
      out.append(dumpStrict(Json(s)));
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

}  // namespace

std::pair<std::string, Error> encodeRequest(const Request& req) {
  try {
    std::string out;
    // Only a size hint: params are not counted, and long ones make the string grow.
    out.reserve(req.Method.size() + req.ID.size() + 48);
    out.append("{\"jsonrpc\":");
    appendJsonString(out, req.Jsonrpc);
    out.append(",\"method\":");
    appendJsonString(out, req.Method);
    // Null params are written out as null; the member is not dropped.
    out.append(",\"params\":").append(req.Params.is_null() ? "null" : dumpStrict(req.Params));
    out.append(",\"id\":");
    appendJsonString(out, req.ID);
    out.push_back('}');
    return {std::move(out), {}};
  } catch (const Json::exception& e) {
    // The partly built text is discarded, so the caller gets either a complete request or an
    // error.
    return {{}, Error(e.what())};
  }
}

std::pair<Response, Error> decodeResponse(std::string_view line) {
  Json doc;
  // Has to come before the parse, since the limit protects the recursive handling of the parsed
  // value.
  if (!nestingWithin(line, kMaxJsonDepth)) return {{}, Error("exceeded max depth")};
  try {
    if (utf8Valid(line)) {
      doc = Json::parse(line);
    } else {
      // The parser rejects invalid UTF-8, so such a line is parsed from a repaired copy instead of
      // being lost.
      doc = Json::parse(utf8Sanitize(line));
    }
  } catch (const Json::exception& e) {
    return {{}, Error(e.what())};
  }
  Response resp;
  // A bare null decodes to an empty response without an error; other values that are not objects
  // are refused below.
  if (doc.is_null()) return {std::move(resp), {}};
  if (!doc.is_object()) {
    return {{}, Error(qm::sprintf("cannot unmarshal %s into a response", jsonKindName(doc)))};
  }
  // Here, as for result and error, a null member counts as absent and leaves the default in place.
  if (auto it = doc.find("jsonrpc"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return {{}, typeError("jsonrpc", *it)};
    resp.Jsonrpc = it->get<std::string>();
  }
  if (auto it = doc.find("result"); it != doc.end() && !it->is_null()) {
    resp.Result = std::move(*it);
  }
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return {{}, typeError("error", *it)};
    // An empty error object still sets resp.Err, with the default code and message, so the
    // response counts as failed.
    RpcError e;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (c->is_number_integer()) {
        e.Code = c->get<std::int64_t>();
      } else if (c->is_number_unsigned() &&
                 c->get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        e.Code = static_cast<std::int64_t>(c->get<std::uint64_t>());
      } else {
        // 1.0 is parsed as a floating-point number and ends up here, as do strings and booleans.
        return {{}, typeError("error.code", *c)};
      }
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return {{}, typeError("error.message", *m)};
      e.Message = m->get<std::string>();
    }
    // Unlike code and message, data is kept even when null and may have any type.
    if (auto d = it->find("data"); d != it->end()) e.Data = std::move(*d);
    resp.Err = std::move(e);
  }
  // Taken with whatever type the peer sent; plainId copes with that when the id is logged.
  if (auto it = doc.find("id"); it != doc.end()) resp.ID = std::move(*it);
  return {std::move(resp), {}};
}

const char* jsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::binary:
      return "bytes";
  }
  return "unknown";
}

std::string summarizeRpcResult(const std::optional<Json>& value) {
  if (!value || value->is_null()) return "result=nil";
  const Json& v = *value;
  // Joined without printf: this runs for every answer.
  if (v.is_binary()) return "result=bytes=" + std::to_string(v.get_binary().size());
  if (v.is_object()) return "result=object keys=" + std::to_string(v.size());
  if (v.is_array()) return "result=array len=" + std::to_string(v.size());
  if (v.is_string()) {
    // Counts bytes, not characters: "é" gives 2.
    return "result=string bytes=" + std::to_string(v.get_ref<const std::string&>().size());
  }
  try {
    // Only booleans and numbers get this far, and their size is that of their JSON text: true
    // gives "result=boolean bytes=4".
    return qm::sprintf("result=%s bytes=%zu", jsonKindName(v), dumpStrict(v).size());
  } catch (const Json::exception&) {
    return qm::sprintf("result=%s", jsonKindName(v));
  }
}

std::string summarizeRpcParams(std::string_view method, const Json& params) {
  if (params.is_null()) return "params=nil";
  if (!params.is_string()) {
    std::string s = summarizeRpcResult(params);
    // Swaps the 7 characters of "result=" so both summaries share one set of rules: {"a":1} gives
    // "params=object keys=1".
    if (auto pos = s.find("result="); pos != std::string::npos) s.replace(pos, 7, "params=");
    return s;
  }
  const std::size_t n = params.get_ref<const std::string&>().size();
  // Profile and auth strings are logged by length only. The general case below leaves out the text
  // as well, so no string parameter reaches the log through this function.
  if (method == "sbox.setProfile" || method == "sbox.rebuildProfile") {
    return qm::sprintf("profile=redacted base64_bytes=%zu", n);
  }
  if (method == "sbox.auth") return qm::sprintf("auth=redacted hex_bytes=%zu", n);
  return qm::sprintf("params=string bytes=%zu", n);
}

std::string oneLogLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

std::string truncateRpcMessage(std::string_view message) {
  constexpr std::size_t kMax = 128;
  if (message.size() <= kMax) return oneLogLine(message);
  // Messages of up to 128 bytes stay whole. The marker is added after the cut, so it comes on top
  // of the limit.
  return oneLogLine(message.substr(0, utf8CutBack(message, kMax))) + "...(truncated)";
}

std::string summarizeRpcEnvelope(std::string_view line, const Response& resp) {
  const std::string id = plainId(resp.ID);
  // An error does not hide the result: its summary is still added at the end of the line.
  if (resp.Err) {
    return qm::sprintf("bytes=%zu id=%s error_code=%lld error_message=%s %s", line.size(),
                       id.c_str(), static_cast<long long>(resp.Err->Code),
                       truncateRpcMessage(resp.Err->Message).c_str(),
                       summarizeRpcResult(resp.Result).c_str());
  }
  std::string out = "bytes=" + std::to_string(line.size());
  out += " id=";
  out += std::string_view(id).substr(0, id.find('\0'));  // as printf's %s would cut it
  out += ' ';
  out += summarizeRpcResult(resp.Result);
  return out;
}

}  // namespace qm::core
