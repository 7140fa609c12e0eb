/*
 * Answers GET and HEAD requests from the files embedded in the program. A request path is
 * percent-decoded, split into segments and rebuilt as a relative name, and that name is looked up
 * in the embedded table. A hit becomes a 200 whose headers depend on the file's extension; a miss
 * becomes either the root page or a 404. The handler keeps only a reference to the table, so the
 * table must outlive it.
 */
#include "shell/assets.h"

#include "base/text.h"

namespace qm::shell {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape or a NUL byte.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must follow the '%': in "/a%4" the '%' is at index 2 of 4 characters, so 2 + 2
      // >= 4 rejects the path.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

// The embedded file's relative name for a request path; false when the path tries to leave the
// root (".." segments) or cannot be decoded.
bool relativeName(std::string_view path, std::string& out) {
  // Decoding comes before the split, so "%2e%2e" is judged as ".." and "%2F" acts as a separator.
  // It happens once: "%252e" stays the literal text "%2e".
  std::string decoded;
  if (!percentDecode(path, decoded)) return false;
  std::string result;
  std::size_t start = 0;
  // The bound is <= because start may equal the size after a final '/', which yields one last
  // empty segment. Empty and "." segments are dropped, so "//a/./b" becomes "a/b".
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg(decoded.data() + start, end - start);
    // Even a ".." that would stay inside the root, as in "/a/../b", is refused rather than
    // resolved.
    if (seg == "..") return false;
    if (!seg.empty() && seg != ".") {
      if (!result.empty()) result += '/';
      result.append(seg);
    }
    start = end + 1;
  }
  // A directory path names its index page: "/" gives "index.html" and "/dir/" gives
  // "dir/index.html".
  if (result.empty() || decoded.ends_with('/')) {
    result += result.empty() ? "index.html" : "/index.html";
  }
  out = std::move(result);
  return true;
}

bool lastSegmentHasExtension(std::string_view name) {
  auto slash = name.rfind('/');
  auto seg = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return seg.find('.') != std::string_view::npos;
}

HttpResponse fileResponse(const EmbeddedFile& f, bool head) {
  HttpResponse r;
  r.status = 200;
  const std::string type = contentTypeFor(f.path);
  r.headers = {{"Content-Type", type},
               {"Content-Length", std::to_string(f.data.size())},
               {"Cache-Control", "no-cache"},
               {"X-Content-Type-Options", "nosniff"}};
  if (type.starts_with("text/html")) {
    r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  }
  // A HEAD answer still carries the Content-Length of the whole file, only without the bytes.
  if (!head) r.body.assign(f.data);
  return r;
}

}  // namespace

std::string contentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  std::string ext;
  // A dot counts only after the last slash. For "v1.2/readme" the extension stays empty, matches
  // no table entry and ends as application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    ext = toLower(path.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

Handler embeddedFilesHandler(const EmbeddedFs& files) {
  return [&files](const HttpRequest& req) -> HttpResponse {
    const bool head = req.method == "HEAD";
    if (req.method != "GET" && !head) {
      auto r = HttpResponse::text(405, "method not allowed\n");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    std::string name;
    if (!relativeName(req.path(), name)) return HttpResponse::text(400, "bad request\n");
    if (const EmbeddedFile* f = files.find(name)) return fileResponse(*f, head);
    // Paths of the chain's own stages never fall back to the page: an API call that no stage
    // answered must not receive HTML.
    const bool reserved =
        name.starts_with("api/") || name == "api" || name.starts_with("local/") || name == "local";
    // The reserved test above works on the decoded, cleaned name, so "//api/x" and "/%61pi/x"
    // count as reserved too.
    if (!reserved && !lastSegmentHasExtension(name)) {
      if (const EmbeddedFile* index = files.find("index.html")) return fileResponse(*index, head);
    }
    return HttpResponse::text(404, "not found\n");
  };
}

}  // namespace qm::shell
