// What the window's view may show and whom the native bridge answers: documents only from the
// app's origin (or, in development builds, the development server's), never an /api/ or /local/
// address as a document, no frames inside our pages; and the headers every qira://app/ response
// carries so that no answer (an upstream text/html one included) runs as our page.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "shell/http.h"

namespace qm::shell {

inline constexpr std::string_view kAppOrigin = "qira://app";

class WebPolicy {
 public:
  // `devOrigin`: the development server's origin ("" for none).
  explicit WebPolicy(std::string devOrigin = "");

  // The app's origin first, then the development server's when set.
  const std::vector<std::string>& origins() const { return origins_; }

  // A navigation of the view's main frame to `uri` may go ahead.
  bool navigationAllowed(std::string_view uri) const;
  // A document may be loaded in a frame: only the main frame, and only a navigation that is
  // allowed (checked again on the response, after redirects).
  bool documentAllowed(std::string_view uri, bool mainFrame) const;
  // The bridge answers a message from the page at `pageUri` (the view's address), posted from
  // the top frame.
  bool bridgeAllowed(std::string_view pageUri, bool topFrame) const;

 private:
  bool ourPage(std::string_view uri) const;
  std::vector<std::string> origins_;
};

// The policy of every answer at an /api/ or /local/ address (relayed upstream answers among
// them): never a document of ours, nothing loaded or run on its behalf.
inline constexpr std::string_view kEndpointContentSecurityPolicy =
    "sandbox; default-src 'none'; frame-ancestors 'none'";

// The Content-Security-Policy and nosniff headers, set on every response of qira://app/: the
// page's policy, or for an answer at an endpoint path (`path`: the request's path) the endpoint
// policy, whatever the answer carried before.
void applyAppResponseHeaders(HeaderList& headers, std::string_view path);

// The header set handed to the web view for `r`, answering a request for `path`: an in-memory
// body's Content-Length, then the policy headers above.
void finishResponseHeaders(HttpResponse& r, std::string_view path);

}  // namespace qm::shell
