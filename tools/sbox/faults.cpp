/*
 * Turns a JSON fault configuration into rule lists and picks the rule that applies to a numbered
 * call or subscription. fromEnvironment fetches the text and hands the parsed JSON to parse, which
 * fills a fresh Faults and reports trouble through an empty optional plus err. The lookups then
 * scan those lists in file order without changing them. CallCounter hands out the call numbers
 * that method rules are matched against.
 */
#include "faults.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sbox {

using nlohmann::json;

// The three conditions must all hold, and a bound of 0 is open. With from 3 and to 5 the calls 3,
// 4 and 5 match; adding the list {2, 4} leaves only 4.
bool CallSelector::matches(int n) const {
  if (!calls.empty() && std::find(calls.begin(), calls.end(), n) == calls.end()) return false;
  if (from > 0 && n < from) return false;
  if (to > 0 && n > to) return false;
  return true;
}

namespace {

// The empty entry admits rules without an action, such as a plain delay or a replaced result.
const char* const kActions[] = {"",          "fail",      "hang",    "never", "late", "wrongId",
                                "numericId", "oversized", "garbage", "drop",  "exit"};

bool readSelector(const json& j, CallSelector& s, std::string& err) {
  if (j.contains("call")) s.calls.push_back(j.at("call").get<int>());
  if (j.contains("calls")) {
    for (const auto& v : j.at("calls")) s.calls.push_back(v.get<int>());
  }
  s.from = j.value("from", 0);
  s.to = j.value("to", 0);
  // Only listed numbers are checked, because a from or to below 1 just means no bound in
  // matches().
  for (int c : s.calls) {
    if (c < 1) {
      err = "call numbers start at 1";
      return false;
    }
  }
  return true;
}

// A rule list may be given as one object or as an array of objects.
std::vector<json> ruleList(const json& j) {
  if (j.is_array()) return {j.begin(), j.end()};
  return {j};
}

bool readStreamFaults(const json& j, std::vector<StreamFault>& out, std::string& err) {
  for (const auto& r : ruleList(j)) {
    StreamFault f;
    if (!readSelector(r, f.when, err)) return false;
    f.dropAfterMs = r.value("dropAfterMs", -1);
    f.stallAfterMs = r.value("stallAfterMs", -1);
    f.untilRebuild = r.value("untilRebuild", false);
    out.push_back(f);
  }
  return true;
}

}  // namespace

// Missing keys mostly take defaults, while a value of the wrong type throws inside the library and
// ends in the catch below as a refusal.
std::optional<Faults> Faults::parse(const json& j, std::string& err) {
  Faults f;
  try {
    if (!j.is_object()) {
      err = "the fault configuration must be a JSON object";
      return std::nullopt;
    }
    if (j.contains("methods")) {
      for (const auto& [method, rules] : j.at("methods").items()) {
        for (const auto& r : ruleList(rules)) {
          MethodFault m;
          if (!readSelector(r, m.when, err)) return std::nullopt;
          m.delayMs = r.value("delayMs", 0);
          m.action = r.value("action", std::string());
          if (r.contains("fail")) {  // shorthand: {"fail": "message"}
            m.action = "fail";
            m.message = r.at("fail").get<std::string>();
          }
          if (std::find(std::begin(kActions), std::end(kActions), m.action) == std::end(kActions)) {
            err = "unknown action \"" + m.action + "\" for " + method;
            return std::nullopt;
          }
          // The shorthand text is the default here, so an explicit "message" wins over it.
          m.message = r.value("message", m.message);
          m.code = r.value("code", m.code);
          m.lateMs = r.value("lateMs", 0);
          m.wrongId = r.value("id", std::string("999999"));
          // The floor keeps a negative size from turning huge when handleLine casts it to size_t:
          // -1 becomes 16.
          m.size = std::max(r.value("size", m.size), 16);
          m.alsoAnswer = r.value("alsoAnswer", false);
          if (r.contains("result")) m.result = r.at("result");
          f.methods[method].push_back(m);
        }
      }
    }
    if (j.contains("version")) {
      const auto& v = j.at("version");
      f.versionHang = v.value("hang", false);
      if (v.contains("output")) f.versionOutput = v.at("output").get<std::string>();
      f.versionExitCode = v.value("exitCode", 0);
    }
    if (j.contains("status") && !readStreamFaults(j.at("status"), f.status, err))
      return std::nullopt;
    if (j.contains("statusIntervalMs")) f.statusIntervalMs = j.at("statusIntervalMs").get<int>();
    if (j.contains("log")) {
      const auto& l = j.at("log");
      if (l.contains("drop") && !readStreamFaults(l.at("drop"), f.log, err)) return std::nullopt;
      f.logDefault = l.value("default", true);
      f.logBatchMs = std::max(l.value("batchMs", 1000), 10);
      if (l.contains("script")) {
        for (const auto& s : l.at("script")) {
          LogStep step;
          if (!readSelector(s, step.when, err)) return std::nullopt;
          step.afterMs = s.value("afterMs", 0);
          for (const auto& line : s.at("lines")) step.lines.push_back(line.get<std::string>());
          f.logScript.push_back(std::move(step));
        }
        // Stable sorting keeps file order among equal times: steps at 500, 0 and 500 come out as
        // 0, first 500, second 500.
        std::stable_sort(f.logScript.begin(), f.logScript.end(),
                         [](const LogStep& a, const LogStep& b) { return a.afterMs < b.afterMs; });
      }
    }
    if (j.contains("command")) f.commandStartDelayMs = j.at("command").value("startDelayMs", 0);
  } catch (const json::exception& e) {
    err = std::string("bad fault configuration: ") + e.what();
    return std::nullopt;
  }
  return f;
}

std::optional<Faults> Faults::fromEnvironment(std::string& err) {
  std::string text;
  if (const char* inline_ = std::getenv("SBOX_FAULTS"); inline_ != nullptr && *inline_) {
    text = inline_;
  } else if (const char* path = std::getenv("SBOX_FAULTS_FILE"); path != nullptr && *path) {
    std::ifstream in(path);
    if (!in) {
      err = std::string("cannot read SBOX_FAULTS_FILE ") + path;
      return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } else {
    return Faults{};
  }
  // With exceptions off, bad text yields a discarded value. An empty file is bad text too, so it
  // is an error and not the default configuration.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    err = "the fault configuration is not valid JSON";
    return std::nullopt;
  }
  return parse(j, err);
}

// The first match wins, so a narrow rule must stand before a catch-all for the same method. The
// pointer leads into methods and holds only while this Faults lives unchanged.
const MethodFault* Faults::methodFault(const std::string& method, int n) const {
  auto it = methods.find(method);
  if (it == methods.end()) return nullptr;
  for (const auto& r : it->second) {
    if (r.when.matches(n)) return &r;
  }
  return nullptr;
}

const StreamFault* Faults::streamFault(const std::vector<StreamFault>& rules, int n) const {
  for (const auto& r : rules) {
    if (r.when.matches(n)) return &r;
  }
  return nullptr;
}

// A new name starts at 0 in the map, so its first call gets 1. The lock gives concurrent clients
// distinct numbers.
int CallCounter::next(const std::string& name) {
  std::lock_guard lock(mu_);
  return ++counts_[name];
}

}  // namespace sbox
