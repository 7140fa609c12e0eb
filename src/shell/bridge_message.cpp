/*
 * Turns JSON text from the page into a typed message or an error text. The text is first parsed as
 * it came; only if that fails are lone surrogate escapes replaced and the result parsed once more.
 * The "t" field then selects the kind, and each kind checks its own fields before they are read. A
 * result counts as valid only when ok is set, which is the last step.
 */
#include "shell/bridge_message.h"

#include <cctype>
#include <utility>

namespace qm::shell {

namespace {

// The value of the 4 hex digits at `p`, or -1.
int hex4(std::string_view s, std::size_t p) {
  // Too few characters give -1, which is neither a high nor a low surrogate, so callers need no
  // separate check.
  if (p + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = p; i < p + 4; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// An optional string field: absent reads as "", any other type is a malformed message.
bool stringField(const nlohmann::json& msg, const char* key, std::string& out) {
  auto it = msg.find(key);
  if (it == msg.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string repairLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] != 'u') {  // any other escape: copied as it stands
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    const int u = hex4(s, i + 2);
    if (isHigh(u) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        isLow(hex4(s, i + 8))) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (isHigh(u) || isLow(u)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(s.substr(i, 2));
      i += 2;
    }
  }
  return out;
}

DecodedBridgeMessage decodeBridgeMessage(std::string_view raw) {
  DecodedBridgeMessage d;
  // With exceptions turned off, a syntax error yields a discarded value, which also fails the
  // is_object check below.
  auto msg = nlohmann::json::parse(raw, nullptr, false);
  if (msg.is_discarded()) msg = nlohmann::json::parse(repairLoneSurrogates(raw), nullptr, false);
  // Moves the result out, so each use must return at once. The message may be partly filled by
  // then, but ok is still false.
  auto malformed = [&d](const char* why) {
    d.error = why;
    return std::move(d);
  };
  if (!msg.is_object()) return malformed("malformed bridge message");
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return malformed("malformed bridge message");
  const std::string type = t->get<std::string>();
  BridgeMessage& m = d.message;
  if (type == "call") {
    auto o = msg.find("o");
    auto fn = msg.find("m");
    if (o == msg.end() || !o->is_string() || fn == msg.end() || !fn->is_string())
      return malformed("malformed bridge call");
    m.kind = BridgeMessage::Kind::Call;
    m.object = o->get<std::string>();
    m.method = fn->get<std::string>();
    auto a = msg.find("a");
    m.args = a != msg.end() ? std::move(*a) : nlohmann::json::array();
  } else if (type == "open") {
    m.kind = BridgeMessage::Kind::Open;
    if (!stringField(msg, "url", m.url)) return malformed("malformed bridge message");
  } else if (type == "clip") {
    m.kind = BridgeMessage::Kind::Clip;
    if (!stringField(msg, "text", m.text)) return malformed("malformed bridge message");
  } else if (type == "first-answer") {
    m.kind = BridgeMessage::Kind::FirstAnswer;
  } else {
    return malformed("unknown bridge message");
  }
  d.ok = true;
  return d;
}

}  // namespace qm::shell
