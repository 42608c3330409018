// The configuration file conf/config: lines of "key=value", read by
// Config::ReadConfig and rewritten by Config::WriteConfig (both declared in
// config.h).  docs/configuration.md gives the grammar, the keys and the
// writer's line order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nurak {

class Config;

// Longest line the reader takes (characters, newline excluded).  A longer
// line is refused whole with a log line.
constexpr std::size_t kConfigLineMax = 1023;
// Largest file the reader takes; a larger one counts as corrupted.
constexpr std::size_t kConfigFileMax = 16u << 20;

// The writer's text for config, in its fixed line order and with its
// omission rules.  Brings each scheduled backup set's next backup date up
// to date first (as every write does).  False, with *refused naming the
// value, when a value cannot be carried by the line format: a control
// character anywhere, a '"' in a backup set's NAME, a blank in a one-token
// field (the appliance host, a backup set's id, ip or OS).
bool BuildConfigText(Config& config, std::string* text, std::string* refused);

// The check of a configuration text before it may replace the file: at
// least four lines, beginning with "type=", "name=", "appname=" and
// "server=" in that order.
bool HasConfigHead(const std::vector<std::string>& lines);

}  // namespace nurak
