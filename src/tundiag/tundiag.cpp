/*
 * Takes snapshots of a tunnel adapter and its device nodes, sorts errors into kinds, and writes
 * both as single log lines. Probe fills a ProbeResult from a platform source and FormatProbe
 * prints it; the predicates on error text feed TunFailKind and OpenFailAction, which choose the
 * label and whether to close and retry. The lines begin with a fixed tag in brackets followed by
 * key=value fields. Adapter names go through token and error texts through SanitizeErr, so that
 * neither can break a line in two.
 */
#include "tundiag/tundiag.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <cinttypes>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "platform/tun_probe.h"

namespace qm::tundiag {

// Errors are given the address of this object, so it has to outlive them; at namespace scope it
// does.
const ErrorKind kRequestTimeout{"timeout"};

Error requestTimeoutError() { return Error("timeout", &kRequestTimeout); }

// Also accepts an error without the kind if its whole message is "timeout". A longer text such as
// "dial timeout" does not match.
bool IsRequestTimeout(const Error& err) {
  return err && (err.is(kRequestTimeout) || err.message() == "timeout");
}

namespace {

// Pieces of `text` between runs of white space, joined with "_".
std::string token(std::string_view text) {
  // Keeps a value within one space-separated field: "Qira  Morvik" becomes "Qira_Morvik", and text
  // of white space alone becomes empty.
  std::string out;
  for (auto piece : splitFields(text)) {
    if (!out.empty()) out.push_back('_');
    out.append(piece);
  }
  return out;
}

// Changes level words so that they no longer look like a log level, keeping their case: "open:
// [ERROR] fatal" becomes "open: (ERROR)_fatal". There is no check for the end of a word, so "
// information" turns into "_information". Both replacements keep the length of ASCII text
// unchanged.
std::string neutralizeLevelWords(std::string text) {
  // The patterns are compiled once and never destroyed, so they stay usable while the process is
  // shutting down.
  static const RE2& bracketed = *new RE2(R"((?i)\[(PANIC|FATAL|ERROR|WARN|INFO|DEBUG|TRACE)\])");
  static const RE2& spaced = *new RE2(R"((?i)\s(PANIC|FATAL|ERROR|WARN|INFO|DEBUG|TRACE))");
  RE2::GlobalReplace(&text, bracketed, R"((\1))");
  RE2::GlobalReplace(&text, spaced, R"(_\1)");
  return text;
}

// Only the message is folded, so the needles must be given in lower case. No error matches
// nothing.
bool containsAnyFold(const Error& err, std::initializer_list<std::string_view> needles) {
  if (!err) return false;
  const std::string lower = toLower(err.message());
  for (auto n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

std::string selfId(const ProbeResult& r) { return platform::tunSelfInstanceId(r.adapter, r.guid); }

std::string residue(std::string_view phase, const ProbeResult& r) {
  // In these phases, or with an overlapping open, a visible adapter does not show that something
  // was left behind, so no verdict is given. "mid-open" is matched as a prefix, "after-open" as
  // the whole text.
  if (phase.starts_with("mid-open") || phase == "after-open" || r.overlap) return "n/a";
  if (r.selfCount() > 0 || r.iface == "present") return "yes";
  return "no";
}

}  // namespace

// Counts nodes whether or not they are marked present, and goes through the list anew on each
// call.
int ProbeResult::selfCount() const {
  const std::string self = selfId(*this);
  int n = 0;
  for (const auto& d : devnodes) {
    if (platform::tunInstanceIdEqual(d.InstanceID, self)) ++n;
  }
  return n;
}

// Expects base64 text holding a JSON object. The first "tun" inbound with a non-empty
// interface_name wins; one without a name is skipped and the search goes on. Any failure on the
// way gives the default name. The second value tells the source: inbounds of type "mixed" and then
// "tun" named "tun7" give {"tun7", "profile"}.
std::pair<std::string, std::string> AdapterNameFromProfile(std::string_view profile) {
  const std::pair<std::string, std::string> fallback{std::string(kDefaultAdapterName), "default"};
  if (profile.empty()) return fallback;
  std::string raw;
  if (!decodeBase64(profile, raw)) return fallback;
  const auto doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fallback;
  const auto it = doc.find("inbounds");
  if (it == doc.end() || !it->is_array()) return fallback;
  for (const auto& in : *it) {
    if (!in.is_object()) continue;
    const auto type = in.find("type");
    const auto name = in.find("interface_name");
    // The type test must come before get_ref, which throws when the value is not a string.
    if (type == in.end() || !type->is_string() || type->get_ref<const std::string&>() != "tun")
      continue;
    if (name == in.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      continue;
    return {name->get<std::string>(), "profile"};
  }
  return fallback;
}

// Derives the GUID from the MD5 of "wintun" followed by the name, so the same name gives the same
// GUID in every run and nothing has to be stored.
std::string WintunGUID(std::string_view name) {
  std::string input = "wintun";
  input.append(name);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), d, &len, EVP_md5(), nullptr);
  // The first three fields are read with the lowest byte first: bytes 01 02 03 04 print as
  // 04030201, while the last eight print in their own order. The casts come before the shifts
  // because a byte of 0x80 or more shifted by 24 would not fit a signed int.
  const std::uint32_t data1 =
      static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
      (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  const unsigned data2 = static_cast<unsigned>(d[4]) | (static_cast<unsigned>(d[5]) << 8);
  const unsigned data3 = static_cast<unsigned>(d[6]) | (static_cast<unsigned>(d[7]) << 8);
  return qm::sprintf("{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2,
                     data3, d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

std::pair<ProbeResult, Error> Probe(std::string_view adapter) {
  return Probe(adapter, platform::systemTunProbe());
}

// An enumeration error does not discard the result: the name, GUID, interface state and timing are
// still filled in, so callers should look at both values. openSeq and overlap are not set here; a
// caller that wants them in the log line sets them before FormatProbe.
std::pair<ProbeResult, Error> Probe(std::string_view adapter, platform::TunProbe& source) {
  const std::int64_t start = monotonicNs();
  ProbeResult r;
  r.adapter = std::string(adapter);
  r.guid = WintunGUID(adapter);
  r.iface = source.interfaceExists(adapter) ? "present" : "absent";
  std::vector<platform::TunNode> nodes;
  const Error err = source.enumerate(nodes);
  r.devnodes.reserve(nodes.size());
  for (auto& n : nodes) {
    // The values are matched by position, so their order must follow the members of Devnode.
    r.devnodes.push_back(Devnode{std::move(n.instanceId), n.present, n.cr, n.status, n.problem,
                                 n.problemStatus, std::move(n.name), std::move(n.friendlyName)});
  }
  // Whole milliseconds, rounded down: 1999999 ns counts as 1.
  r.probeMs = (monotonicNs() - start) / 1'000'000;
  return {std::move(r), err};
}

bool IsConfigureTunError(const Error& err) {
  return containsAnyFold(err, {"configure tun interface"});
}

bool IsSboxActiveError(const Error& err) {
  return containsAnyFold(err, {"sbox connection is active"});
}

// System messages arrive in the language of the system, hence the simplified and traditional
// Chinese forms. The last two entries are the Linux texts for EEXIST and EBUSY.
bool IsTunAlreadyExistsError(const Error& err) {
  return containsAnyFold(err, {"already exists", "文件已存在", "檔案已存在", "file exists",
                               "device or resource busy"});
}

bool IsAccessDeniedError(const Error& err) {
  return containsAnyFold(err, {"access is denied", "拒絕存取", "拒绝访问",
                               "operation not permitted", "permission denied"});
}

// The timeout test comes first, so a timeout is reported as such whatever alreadyExists says. That
// flag only chooses between the two labels of a configure error; other errors give an empty kind.
std::string TunFailKind(const Error& err, bool alreadyExists) {
  if (!err) return "";
  if (IsRequestTimeout(err)) return "timeout";
  if (IsConfigureTunError(err)) return alreadyExists ? "tun-already-exists" : "configure-tun";
  return "";
}

// A timeout is never retried, even with alreadyExists set, and neither is a call without an error.
std::string OpenFailAction(const Error& err, bool alreadyExists) {
  if (err && !IsRequestTimeout(err) && (alreadyExists || IsSboxActiveError(err)))
    return "close-retry";
  return "fail";
}

std::string SanitizeErr(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  constexpr std::size_t kMax = 240;
  if (s.size() > kMax) {
    // A Chinese character takes three bytes in UTF-8, so byte 240 may fall inside one; utf8CutBack
    // chooses the position. The ellipsis is added after the cut and is not counted in the limit.
    s.resize(utf8CutBack(s, kMax));
    s.append("…");
  }
  return neutralizeLevelWords(std::move(s));
}

std::string FormatTunFail(std::string_view kind, std::string_view adapter, std::string_view source,
                          int attempt, std::int64_t openMs, std::string_view extra,
                          const Error& err) {
  // The extra text brings its own leading space, so an empty one leaves no gap. The error stays
  // last because it may contain spaces, and a reader can take the rest of the line as its value.
  const std::string extraPart = extra.empty() ? "" : " " + std::string(extra);
  return qm::sprintf("%s kind=%s adapter=%s src=%s guid=%s attempt=%d openMs=%" PRId64 "%s err=%s",
                     "[vpn447-tun-fail]", std::string(kind).c_str(), token(adapter).c_str(),
                     std::string(source).c_str(), WintunGUID(adapter).c_str(), attempt, openMs,
                     extraPart.c_str(), SanitizeErr(err.message()).c_str());
}

std::string FormatProbe(std::string_view phase, const ProbeResult& r) {
  const std::string self = selfId(r);
  std::string line =
      qm::sprintf("%s phase=%s openSeq=%" PRIu64
                  " adapter=%s guid=%s iface=%s devs=%zu self=%d residue=%s probeMs=%" PRId64,
                  "[vpn447-tun-probe]", std::string(phase).c_str(), r.openSeq,
                  token(r.adapter).c_str(), r.guid.c_str(), r.iface.c_str(), r.devnodes.size(),
                  r.selfCount(), residue(phase, r).c_str(), r.probeMs);
  if (r.overlap) line += " overlap=yes";
  // Keeps the line bounded: with six nodes, dev0 to dev3 are printed, followed by " more=2". The
  // devs field always holds the full count.
  constexpr std::size_t kMaxListed = 4;
  for (std::size_t i = 0; i < r.devnodes.size() && i < kMaxListed; ++i) {
    const Devnode& d = r.devnodes[i];
    line += qm::sprintf(
        " dev%zu={id=%s self=%s present=%s cr=0x%X status=0x%X problem=%u ntstatus=0x%08X name=%s "
        "friendly=%s}",
        i, token(d.InstanceID).c_str(),
        platform::tunInstanceIdEqual(d.InstanceID, self) ? "yes" : "no",
        d.Present ? "true" : "false", d.CR, d.Status, d.Problem, d.ProblemStatus,
        quote(token(d.Name)).c_str(), quote(token(d.FriendlyName)).c_str());
  }
  if (r.devnodes.size() > kMaxListed)
    line += qm::sprintf(" more=%zu", r.devnodes.size() - kMaxListed);
  return line;
}

std::string FormatProbeErr(std::string_view phase, std::string_view adapter, const Error& err) {
  return qm::sprintf("%s phase=%s adapter=%s err=%s", "[vpn447-tun-probe-err]",
                     std::string(phase).c_str(), token(adapter).c_str(),
                     SanitizeErr(err.message()).c_str());
}

// The error text is used only for a failed response; on success it is ignored.
std::string FormatLateResponse(std::string_view id, std::string_view method,
                               std::int64_t sinceSendMs, bool success,
                               std::string_view errorMessage) {
  if (success) {
    return qm::sprintf("%s id=%s method=%s sinceSendMs=%" PRId64, "[vpn447-late-rsp-ok]",
                       std::string(id).c_str(), std::string(method).c_str(), sinceSendMs);
  }
  return qm::sprintf("%s id=%s method=%s sinceSendMs=%" PRId64 " err=%s", "[vpn447-late-rsp-err]",
                     std::string(id).c_str(), std::string(method).c_str(), sinceSendMs,
                     SanitizeErr(errorMessage).c_str());
}

std::string FormatRebuild(bool success, std::string_view reason, std::int64_t elapsedMs,
                          std::int64_t timeoutS) {
  if (success) {
    return qm::sprintf("%s elapsedMs=%" PRId64 " timeoutS=%" PRId64, "[vpn554-rebuild-ok]",
                       elapsedMs, timeoutS);
  }
  // Other fields follow the reason, so its white space is replaced by token; SanitizeErr would
  // leave spaces in it.
  return qm::sprintf("%s reason=%s elapsedMs=%" PRId64 " timeoutS=%" PRId64,
                     "[vpn554-rebuild-fail]", token(reason).c_str(), elapsedMs, timeoutS);
}

std::string FormatActiveClose(int attempt, const Error& closeErr) {
  if (!closeErr) return qm::sprintf("%s attempt=%d", "[vpn546-active-close-ok]", attempt);
  return qm::sprintf("%s attempt=%d err=%s", "[vpn546-active-close-err]", attempt,
                     SanitizeErr(closeErr.message()).c_str());
}

// Tells four outcomes of the close apart: done, close request timed out (queued), no service to
// close (nothing), and any other error. Only the last prints the message.
std::string FormatReap(std::uint64_t openSeq, const Error& closeErr) {
  if (!closeErr)
    return qm::sprintf("%s openSeq=%" PRIu64, "[vpn546-open-timeout-reap-ok]", openSeq);
  if (IsRequestTimeout(closeErr))
    return qm::sprintf("%s openSeq=%" PRIu64, "[vpn546-open-timeout-reap-queued]", openSeq);
  // Matched as part of the message, so "not initialized" is covered too. Unlike the predicates
  // above, this test depends on case.
  if (closeErr.message().find("box service not initialize") != std::string::npos) {
    return qm::sprintf("%s openSeq=%" PRIu64, "[vpn546-open-timeout-reap-nothing]", openSeq);
  }
  return qm::sprintf("%s openSeq=%" PRIu64 " err=%s", "[vpn546-open-timeout-reap-err]", openSeq,
                     SanitizeErr(closeErr.message()).c_str());
}

}  // namespace qm::tundiag
