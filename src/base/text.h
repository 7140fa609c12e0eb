// Text helpers shared by every module: UTF-8 safe cuts and repair, Go-style quoting, trimming.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Largest n' <= n such that s[0, n') ends on a UTF-8 character boundary.
std::size_t utf8CutBack(std::string_view s, std::size_t n);
// Smallest n' >= n such that s[n', end) starts on a character boundary.
std::size_t utf8CutForward(std::string_view s, std::size_t n);
// The text with every invalid byte sequence replaced by U+FFFD.
std::string utf8Sanitize(std::string_view s);
bool utf8Valid(std::string_view s);
// Number of code points (invalid bytes count one each).
std::size_t utf8Length(std::string_view s);
// The first `count` code points.
std::string_view utf8Prefix(std::string_view s, std::size_t count);

// Double-quoted with backslash escapes, as the %q verb of the log formats.
std::string quote(std::string_view s);

// Standard base64 with padding, as a strict decoder reads it (line breaks skipped, non-zero bits
// below the padding refused). False on any other deviation.
bool decodeBase64(std::string_view in, std::string& out);

// White space is Unicode's (UTF-8): ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// The length in bytes of the white-space character at s[i], 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t i);
std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> splitFields(std::string_view s);  // at runs of white space
std::string toLower(std::string_view s);
bool containsFold(std::string_view haystack, std::string_view needle);  // ASCII case folding

// printf-style formatting into a std::string.
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

}  // namespace qm
