// Helper error texts and profiles through the sanitizer, the classifiers and the profile reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "tundiag/tundiag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string s = qm::tundiag::SanitizeErr(text);
  // One line, at most 240 bytes plus the ellipsis, and no cut inside a character.
  if (s.find('\n') != std::string::npos || s.find('\r') != std::string::npos) std::abort();
  if (s.size() > 240 + 3) std::abort();  // neutralizing keeps the length
  if (qm::utf8Valid(text) && !qm::utf8Valid(s)) std::abort();
  const qm::Error err(text);
  (void)qm::tundiag::TunFailKind(err, qm::tundiag::IsTunAlreadyExistsError(err));
  (void)qm::tundiag::OpenFailAction(err, qm::tundiag::IsAccessDeniedError(err));
  const auto [name, source] = qm::tundiag::AdapterNameFromProfile(text);
  if (name.empty() || (source != "profile" && source != "default")) std::abort();
  (void)qm::tundiag::FormatTunFail("configure-tun", name, source, 1, 0, "", err);
  return 0;
}
