// Fault injection for the helper stand-in, read once at start from SBOX_FAULTS (JSON text) or
// SBOX_FAULTS_FILE (path of a JSON file). See README.md for the switches.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sbox {

// Which calls (or streams) a rule applies to, counting from 1. With none of the fields set the
// rule applies to every call.
struct CallSelector {
  std::vector<int> calls;  // "call": N or "calls": [..]
  int from = 0;            // "from": N (N and later)
  int to = 0;              // "to": M (up to M)
  bool matches(int n) const;
};

struct MethodFault {
  CallSelector when;
  int delayMs = 0;          // wait before doing anything (the connection reads nothing meanwhile)
  std::string action;       // "", fail, hang, never, late, wrongId, numericId, oversized,
                            // garbage, drop, exit
  std::string message;      // fail: the error message
  int code = -32000;        // fail: the error code
  int lateMs = 0;           // late: answer this long after the request (others are served)
  std::string wrongId;      // wrongId: the id to answer with (default "999999")
  int size = 70000;         // oversized: bytes before the line feed
  bool alsoAnswer = false;  // wrongId/numericId/oversized/garbage: then send the real answer
  std::optional<nlohmann::json> result;  // replaces the result of a successful call
};

struct StreamFault {
  CallSelector when;      // counts subscriptions of that stream
  int dropAfterMs = -1;   // end the stream with UNAVAILABLE after serving this long
  int stallAfterMs = -1;  // stop sending (keep the stream open) after this long
  bool untilRebuild = false;  // status: the stall ends at the first sbox.rebuildProfile after
                              // it began (samples come fresh again)
};

struct LogStep {
  CallSelector when;               // which log subscriptions get this step (default: all)
  int afterMs = 0;                 // since the subscription started
  std::vector<std::string> lines;  // templates (README: placeholders and @names)
};

struct Faults {
  std::map<std::string, std::vector<MethodFault>> methods;
  bool versionHang = false;
  std::optional<std::string> versionOutput;
  int versionExitCode = 0;
  std::vector<StreamFault> status;
  std::vector<StreamFault> log;
  std::vector<LogStep> logScript;
  bool logDefault = true;  // keep sending the generated traffic lines
  int logBatchMs = 1000;
  int commandStartDelayMs = 0;  // the command server starts this long after a successful open
  int statusIntervalMs = 0;     // overrides the interval the subscriber asks for

  // Parses the configuration; a malformed one is an error (the stand-in then refuses to start).
  static std::optional<Faults> parse(const nlohmann::json& j, std::string& err);
  // Reads SBOX_FAULTS / SBOX_FAULTS_FILE; no configuration gives the default (no faults).
  static std::optional<Faults> fromEnvironment(std::string& err);

  // The first rule of `method` that applies to call number `n`.
  const MethodFault* methodFault(const std::string& method, int n) const;
  const StreamFault* streamFault(const std::vector<StreamFault>& rules, int n) const;
};

// Counts calls per name across every connection of the process.
class CallCounter {
 public:
  int next(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

}  // namespace sbox
