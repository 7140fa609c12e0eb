/*
 * Keeps a folder filled with the rule sets carried in the executable. A request works out the
 * folder, takes a lock, creates the folder, reads the manifest and walks kSrsFiles in order,
 * rewriting files that are missing or whose digest differs. New content goes to a temporary name
 * and is renamed into place, so the target name holds either the old file or a whole new one. The
 * first failed write ends the walk, and a later call begins again from the first file.
 */
#include "state/srs_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/exe_path.h"
#include "platform/user_dirs.h"

namespace qm::state {
namespace {

// Built on first use, which the language makes safe between threads. Callers share the same ".tmp"
// names, so without the lock two of them could unlink or rename each other's half-written file.
std::mutex& ensureMu() {
  static std::mutex mu;
  return mu;
}

// Takes the error number as an argument so that callers can save errno before close or unlink
// overwrites it.
std::string sysText(int e) { return ::strerror(e); }

}  // namespace

std::pair<std::string, Error> resolveSrsCacheDir() {
  auto [base, err] = platform::userCacheDir();
  if (err) return {"", Error::wrap("UserCacheDir: ", err)};
  return {platform::pathJoin(platform::pathJoin(base, "qmvpn-vpn"), "srs"), {}};
}

// Only a missing manifest or text that is not a JSON object is an error. Without a "files" array
// the map is empty, incomplete entries are skipped, and for a repeated name the last digest wins.
std::pair<std::map<std::string, std::string>, Error> readSrsManifest(const EmbeddedFs& fs) {
  const EmbeddedFile* f = fs.find("embed-srs/manifest.json");
  if (f == nullptr) return {{}, Error("open embed-srs/manifest.json: file does not exist")};
  // The false argument turns exceptions off; bad JSON comes back as a discarded value, tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(f->data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return {{}, Error("decode embed-srs/manifest.json: invalid JSON")};
  std::map<std::string, std::string> out;
  auto files = doc.find("files");
  if (files != doc.end() && files->is_array()) {
    for (const auto& e : *files) {
      if (!e.is_object()) continue;
      auto n = e.find("name");
      auto h = e.find("sha256");
      if (n == e.end() || !n->is_string() || h == e.end() || !h->is_string()) continue;
      out[n->get<std::string>()] = h->get<std::string>();
    }
  }
  return {out, {}};
}

Error extractSrsFile(const EmbeddedFs& fs, const std::string& name, const std::string& target) {
  const EmbeddedFile* f = fs.find("embed-srs/" + name);
  if (f == nullptr) return Error("read embedded " + name + ": file does not exist");
  std::string tmp = target + ".tmp";
  // A leftover temporary file (or anything else in its place) goes first, so the new one is
  // created afresh and a link there is never followed.
  ::unlink(tmp.c_str());
  // The result of unlink is not checked because O_EXCL covers it: if something is still there,
  // such as a folder, open fails and the error is returned.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("write " + tmp + ": " + sysText(errno));
  std::size_t off = 0;
  const std::string_view data = f->data;
  // One write may take fewer bytes than asked. With 100000 bytes and a first result of 65536, the
  // next round writes the remaining 34464 from that offset.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("write " + tmp + ": " + sysText(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this is checked before the rename
  // puts the file in place.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("write " + tmp + ": " + sysText(e));
  }
  // Both names are in the same folder, so the rename replaces the target in one step. It fails if
  // the target is a folder, and the temporary file is then removed.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " -> " + target + ": " + sysText(e));
  }
  return {};
}

std::pair<std::string, Error> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error("open " + path + ": " + sysText(errno))};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  Error err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaves the loop and does not return, so that the descriptor and the digest context are
      // released in one place; the unfinished digest is then dropped.
      err = Error("read " + path + ": " + sysText(errno));
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (err) return {"", err};
  std::string hex;
  // Two digits for each byte, with a leading zero where needed (10 becomes "0a"), so 32 bytes give
  // 64 characters.
  for (unsigned i = 0; i < len; ++i) hex += sprintf("%02x", md[i]);
  return {hex, {}};
}

std::pair<std::string, Error> ensureSrsCacheDirAt(const std::string& folder, const EmbeddedFs& fs) {
  std::lock_guard lock(ensureMu());
  if (Error e = platform::makeDirs(folder)) {
    // makeDirs names the part it failed on; the answer names the folder.
    return {"", Error::wrapFormat("mkdir " + folder + ": %w", e.cause() ? e.cause() : e)};
  }
  auto [manifest, merr] = readSrsManifest(fs);
  (void)merr;  // without a manifest nothing is compared: present files stay, missing ones are written
  for (const char* name : kSrsFiles) {
    std::string target = platform::pathJoin(folder, name);
    struct stat st {};
    bool extract = false;
    // Any stat failure counts as missing; if the cause is something else, the write that follows
    // reports it.
    if (::stat(target.c_str(), &st) != 0) {
      extract = true;
    } else if (auto it = manifest.find(name); it != manifest.end()) {
      auto [sum, herr] = sha256File(target);
      // A file that cannot be read is treated as altered. The comparison is by exact text, so the
      // manifest's digests must be lower-case, or the file would be rewritten on each call.
      extract = herr || sum != it->second;
    }
    if (extract) {
      // Files handled before the failure stay in place, and the later ones are not looked at.
      if (Error e = extractSrsFile(fs, name, target)) return {"", e};
    }
  }
  return {folder, {}};
}

std::pair<std::string, Error> EnsureSrsCacheDir() {
  auto [folder, err] = resolveSrsCacheDir();
  if (err) return {"", err};
  return ensureSrsCacheDirAt(folder, embedded::srs());
}

std::pair<std::string, Error> GetSrsCacheDir() { return EnsureSrsCacheDir(); }

// A failure here does not stop the launch: it is logged, and the next request for the folder tries
// again.
void initSrsCacheOnLaunch() {
  auto [folder, err] = EnsureSrsCacheDir();
  (void)folder;
  if (err) {
    std::fprintf(stderr, "[srs] launch-time extraction failed: %s\n", err.message().c_str());
    std::fflush(stderr);
  }
}

}  // namespace qm::state
