/*
 * Turns the session's user, logon value and number into a pipe name and an auth key by hashing, so
 * two processes that see the same session and label agree without exchanging anything. A
 * development build can take the fixed test pipe instead, and the last step maps a pipe path to a
 * local socket name.
 */
#include "core/pipe_identity.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace qm::core {

namespace {

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0xaf becomes "af".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // SHA-256 sets len to 32, which gives 64 digits.
  return hex(digest, len);
}

std::string_view authKeyLabel() { return QM_AUTH_KEY_LABEL; }

PipeIdentity derivePipeIdentityFor(const platform::SessionIdentity& session,
                                   std::string_view label) {
  const std::string sessionText = std::to_string(session.session);
  // The separators keep the parts apart: "a" and "bc" would otherwise hash like "ab" and "c".
  // Changing this text changes both name and key, so client and helper must change together.
  const std::string nameInput = session.userSid + "|" + session.logonSid + "|" + sessionText;
  PipeIdentity id;
  id.pipeName = std::string(kPipePathPrefix) + std::string(kPipeBaseName) + "-" +
                sha256Hex(nameInput).substr(0, 16);
  id.logonSid = session.logonSid;
  id.authKey = sha256Hex(std::string(label) + "|" + nameInput);
  id.uid = session.uid;
  return id;
}

PipeIdentity deriveTestPipeIdentity(std::string_view pipeName, std::string_view label) {
  PipeIdentity id;
  id.pipeName = std::string(pipeName);
  id.authKey = sha256Hex(std::string(label) + "|" + std::string(pipeName));
  // The test identity has no session behind it, so the user is looked up separately.
  id.uid = platform::invokingUid();
  return id;
}

std::pair<PipeIdentity, Error> derivePipeIdentity() {
  bool rejected = false;
#if QM_DEVELOPMENT
  if (const char* override = std::getenv("SBOX_PIPE_NAME"); override != nullptr && *override) {
    if (std::string_view(override) == kE2ePipeName) {
      return {deriveTestPipeIdentity(kE2ePipeName, authKeyLabel()), {}};
    }
    // Not an error: the normal derivation goes on and the flag lets the caller report it.
    rejected = true;
  }
#endif
  auto [session, err] = platform::currentSessionIdentity();
  if (err) return {PipeIdentity{}, err};
  PipeIdentity id = derivePipeIdentityFor(session, authKeyLabel());
  id.overrideRejected = rejected;
  return {id, {}};
}

std::string localSocketName(std::string_view pipeName) {
  std::string name(pipeName);
  // A name without the prefix is kept as it is.
  if (name.starts_with(kPipePathPrefix)) name.erase(0, kPipePathPrefix.size());
#if QM_DEVELOPMENT
  if (const char* scope = std::getenv("SBOX_PIPE_SCOPE"); scope != nullptr && *scope) {
    name += ".";
    name += scope;
  }
#endif
  return name;
}

}  // namespace qm::core
