/*
 * Makes up log lines from a table of templates. expandLine looks up a template by its @name or
 * takes the given text, then fills the placeholders; trafficBatch builds a random mix of such
 * lines on top of it. levelOf works the other way and reads the level back from a finished line.
 * The random engine belongs to the caller, so its state decides which values and lines come next.
 */
#include "log_lines.h"

#include <cstdio>
#include <map>

namespace sbox {

namespace {

// Built once, on first use, and then only read. A template may use just {up}, {id}, {ms} and
// {port}; expandLine leaves other braces as they are.
const std::map<std::string, std::string>& catalog() {
  static const std::map<std::string, std::string> lines = {
      {"started", "INFO[{up}] router: started ({ms}ms)"},
      {"inbound",
       "INFO[{up}] [{id} 0ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:{port}"},
      {"inbound-to",
       "INFO[{up}] [{id} 0ms] inbound/tun[tun-in]: inbound connection to 142.250.72.14:443"},
      {"inbound-packet",
       "INFO[{up}] [{id} 0ms] inbound/tun[tun-in]: inbound packet connection from "
       "172.19.0.1:{port}"},
      {"outbound",
       "INFO[{up}] [{id} {ms}ms] outbound/anytls[sk6-anytls-out]: outbound connection to "
       "142.250.72.14:443"},
      {"sk6-handshake",
       "INFO[{up}] [{id} {ms}ms] outbound/anytls[sk6-anytls-out]: sk6 handshake finished"},
      {"urltest-selected",
       "INFO[{up}] outbound/urltest[proxy]: urltest selected node-hk-02 (was node-jp-01, delta "
       "-37ms, tcp)"},
      {"urltest-available",
       "DEBUG[{up}] outbound/urltest[proxy]: outbound node-hk-02 available: {ms}ms"},
      {"urltest-unavailable",
       "WARN[{up}] outbound/urltest[proxy]: outbound node-jp-01 unavailable: dial tcp "
       "203.0.113.7:443: i/o timeout"},
      {"urltest-denied",
       "WARN[{up}] outbound/urltest[proxy]: outbound node-jp-01 unavailable: member-v3 entitlement "
       "denied"},
      {"handshake-failed",
       "ERROR[{up}] [{id} {ms}ms] inbound/tun[tun-in]: process connection from 172.19.0.1:{port}: "
       "handshake failed: read tcp 192.168.1.10:{port}->203.0.113.7:443: read: connection reset by "
       "peer"},
      {"reload-finished", "INFO[{up}] router: reload finished"},
      {"entitlement-denied",
       "ERROR[{up}] [{id} {ms}ms] outbound/anytls[sk6-anytls-out]: member-v3 entitlement denied"},
      {"ticket-invalid",
       "ERROR[{up}] [{id} {ms}ms] outbound/anytls[sk6-anytls-out]: verify failed: ticket invalid "
       "(code=1)"},
      {"no-entitlement",
       "ERROR[{up}] [{id} {ms}ms] outbound/anytls[sk6-anytls-out]: verify failed: NO_ENTITLEMENT"},
      {"dns", "DEBUG[{up}] dns: exchanged example.com A 93.184.216.34"},
  };
  return lines;
}

// The search resumes behind the inserted text, so a replacement that contains `from` cannot loop
// forever: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string expandLine(const std::string& tmpl, std::int64_t uptimeSec, std::mt19937_64& rng) {
  std::string line = tmpl;
  if (!line.empty() && line[0] == '@') {
    // An unknown @name is not an error: the text stays, including the @, and its placeholders are
    // still filled.
    auto it = catalog().find(line.substr(1));
    if (it != catalog().end()) line = it->second;
  }
  char up[32];
  // Four digits are a minimum, not a limit: 7 gives "0007" and 12345 stays "12345".
  std::snprintf(up, sizeof up, "%04lld", static_cast<long long>(uptimeSec));
  replaceAll(line, "{up}", up);
  // Each occurrence gets its own number, here of ten digits. The loops end because the inserted
  // digits never contain a placeholder.
  while (line.find("{id}") != std::string::npos) {
    line.replace(
        line.find("{id}"), 4,
        std::to_string(std::uniform_int_distribution<long long>(1000000000LL, 4294967295LL)(rng)));
  }
  while (line.find("{ms}") != std::string::npos) {
    line.replace(line.find("{ms}"), 4,
                 std::to_string(std::uniform_int_distribution<int>(1, 180)(rng)));
  }
  // The two ports of the handshake-failed template are drawn separately, so they usually differ.
  while (line.find("{port}") != std::string::npos) {
    line.replace(line.find("{port}"), 6,
                 std::to_string(std::uniform_int_distribution<int>(40000, 60999)(rng)));
  }
  return line;
}

// Gives two to eight lines: one to three inbound/outbound pairs, perhaps an availability line, and
// at most one of the rarer events.
std::vector<std::string> trafficBatch(std::int64_t uptimeSec, std::mt19937_64& rng) {
  std::vector<std::string> out;
  const int conns = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int i = 0; i < conns; ++i) {
    out.push_back(expandLine("@inbound", uptimeSec, rng));
    out.push_back(expandLine("@outbound", uptimeSec, rng));
  }
  // One value out of five, so about every fifth batch gets this line.
  if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
    out.push_back(expandLine("@urltest-available", uptimeSec, rng));
  }
  // Now and then what a real session shows besides plain traffic: a name lookup, a connection
  // whose handshake fails, the urltest group switching nodes.
  const int roll = std::uniform_int_distribution<int>(0, 29)(rng);
  // One roll over 30 values decides all three, so they exclude each other: six values give a
  // lookup, two a failed handshake, one a switch. The other 21, including 6, add nothing.
  if (roll < 6) out.push_back(expandLine("@dns", uptimeSec, rng));
  if (roll == 7 || roll == 8) out.push_back(expandLine("@handshake-failed", uptimeSec, rng));
  if (roll == 9) out.push_back(expandLine("@urltest-selected", uptimeSec, rng));
  return out;
}

// The level is the word's place in the list, from 0 for PANIC to 6 for TRACE. Only the start of
// the line counts, in capitals: "WARN[0012] ..." gives 3. Lines without a known word, empty ones
// included, count as INFO, which is 4.
int levelOf(const std::string& line) {
  static const char* const kWords[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (int i = 0; i < 7; ++i) {
    const std::string w = kWords[i];
    if (line.compare(0, w.size(), w) == 0) return i;
  }
  return 4;
}

// The names come out sorted, as the map keeps them, and without the @ that expandLine expects in
// front.
std::vector<std::string> catalogNames() {
  std::vector<std::string> names;
  for (const auto& [k, v] : catalog()) names.push_back(k);
  return names;
}

}  // namespace sbox
