// Core-style log lines for the stand-in's log stream: the level word and the uptime in
// brackets, then the connection id and the component, as the client's line processing reads them.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sbox {

// Expands a line template: "@name" stands for a line of the catalog (README.md lists them);
// {up} becomes the uptime as four digits, {id} a fresh connection id, {ms} a small duration,
// {port} a local port.
std::string expandLine(const std::string& tmpl, std::int64_t uptimeSec, std::mt19937_64& rng);

// One batch of ordinary traffic lines (connections opening, dials, probe results).
std::vector<std::string> trafficBatch(std::int64_t uptimeSec, std::mt19937_64& rng);

// The level word a line starts with, as the LogLevel number (INFO when there is none).
int levelOf(const std::string& line);

// The names of the catalog, for the README and for checking configurations.
std::vector<std::string> catalogNames();

}  // namespace sbox
