/*
 * Helpers for text held as bytes, built on two small scanners. seqLen decides what counts as a
 * valid UTF-8 character; the repair, counting, prefix and quoting loops walk a string with it and
 * step one byte when it returns 0, so they always reach the end. spaceAt plays the same part for
 * trimming and splitting. Results of type string_view point into the argument's bytes, so those
 * bytes must outlive them. No state is kept between calls.
 */
#include "base/text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace qm {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t seqLen(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xE2 would be negative and pass the
  // ASCII test below. The caller must ensure i < s.size().
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop's reads in
  // bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 AF, for example,
  // decode to 0x2F, which fits in one byte, so they are rejected.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8CutBack(std::string_view s, std::size_t n) {
  // Also covers empty text and keeps s[k] below in range.
  if (n >= s.size()) return s.size();
  std::size_t k = n;
  // Step back over at most three continuation bytes to the lead byte.
  while (k > 0 && n - k < 3 && isContinuation(s[k])) --k;
  if (isContinuation(s[k])) return n;  // not UTF-8 here: cut where asked
  // s[k] is a lead byte (or ASCII); if its sequence would cross n, cut before it.
  const std::size_t len = seqLen(s, k);
  // With the bytes 61 E2 82 AC and n = 3, k steps back to 1; the sequence there is 3 long and ends
  // at 4, past n, so the cut moves to 1.
  if (len != 0 && k + len > n) return k;
  return n;
}

std::size_t utf8CutForward(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  // Skips at most three continuation bytes without checking that they belong to a valid character,
  // so a longer stray run is cut at n + 3.
  std::size_t k = n;
  while (k < s.size() && k - n < 3 && isContinuation(s[k])) ++k;
  return k;
}

std::string utf8Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = seqLen(s, i);
    if (len == 0) {
      // One replacement per bad byte: a lone E2 82 becomes two U+FFFD. The result can thus be
      // three times as long as the input, and the reserve above is only a starting size.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool utf8Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = seqLen(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = seqLen(s, i);
    // Counts a bad byte as one, in step with utf8Sanitize, so the length is the same before and
    // after repair.
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string_view utf8Prefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    const std::size_t len = seqLen(s, i);
    i += len == 0 ? 1 : len;
  }
  // seqLen never reports a sequence running past the end, so i is at most s.size() and a large
  // count yields the whole text.
  return s.substr(0, i);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = seqLen(s, i);
    if (len == 0) {
      char buf[8];
      // A bad byte stays readable as its hex value: 0xFF becomes \xff.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    // Valid multi-byte characters pass through unescaped, so the switch sees only ASCII.
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::size_t spaceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::size_t k) {
    // Reading past the end gives 0, which matches none of the trailing bytes tested below, so a
    // truncated character is not white space.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && at(2) >= 0x80 &&
      (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// The length of the white-space character ending `s`, 0 when it ends otherwise.
std::size_t spaceAtEnd(std::string_view s) {
  // Tries suffixes of one to three bytes and accepts one only if the white-space character fills
  // it exactly. For C3 A0 neither A0 nor C3 A0 matches, so that letter is not damaged by trimming.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (spaceAt(s, s.size() - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s, 0)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (std::size_t n = spaceAt(s, i)) i += n;
    const std::size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    // Trailing white space leaves i equal to start, so no empty field is added; blank input gives
    // an empty list.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Changes ASCII letters only, independent of locale; bytes of multi-byte characters stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any haystack.
  return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

std::string vsprintf(const char* fmt, va_list ap) {
  va_list ap2;
  // The measuring pass consumes ap, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out;
  // A formatting error (negative n) gives an empty string, as does empty output.
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vsprintf(fmt, ap);
  va_end(ap);
  return out;
}

// Standard base64 with padding; line breaks are skipped. False on any other deviation.
bool decodeBase64(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Empty input passes and decodes to nothing.
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + static_cast<std::size_t>(k)];
      // Padding is accepted only as the third or fourth character of the last group; elsewhere '='
      // falls through to value() and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    // "TWE=" gives 19, 22, 4, 0 and n = 0x4D6100; with one pad the bytes 4D 61 are kept. "TWF="
    // would leave 0x40 in the low byte and is refused, after out has already been written, so use
    // out only on success.
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Bits below the padding must be zero, as the strict standard decoder demands.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return false;
  }
  return true;
}

}  // namespace qm
