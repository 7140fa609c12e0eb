// The last stage of the asset server: the embedded UI build. GET and HEAD only; unknown paths
// without an extension fall back to index.html (the UI routes by hash, but deep links still
// land on the app); a missing file with an extension is a 404, and so is any path under /api/ or
// /local/ that reached this stage (those belong to the stages before it).
#pragma once
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "shell/http.h"

namespace qm::shell {

// The page's Content-Security-Policy.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// The media type for a file name, by its extension (text types carry charset=utf-8).
std::string contentTypeFor(std::string_view path);

Handler embeddedFilesHandler(const EmbeddedFs& files);

}  // namespace qm::shell
