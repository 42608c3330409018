// The daily software inventory: the versions of the agent, the operating
// system and the database plugin program, sent to the appliance as one
// "config softwares set" message (format in docs/command_line.md).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/appliance_link.h"

namespace nurak {

class Sock;

#ifndef NURAK_PRINTF
#define NURAK_PRINTF(a, b) __attribute__((format(printf, a, b)))
#endif

// The leading dotted number of a command's output: the text up to the
// first character that is neither a digit nor one of its first three dots
// (so at most four dotted parts; a fourth dot ends it).  "2.6.18.194.el5"
// gives "2.6.18.194"; a text that does not start with a digit gives "".
std::string LeadingVersion(std::string_view output);

// Runs the formatted command line (through the shell when its program is
// not an absolute path) and returns LeadingVersion of its output, or
// "0.0.0.0" when it wrote nothing.
std::string GetCommandVersion(const char* fmt, ...) NURAK_PRINTF(1, 2);

// The system description: uname_output + " " + word size + "bit", or
// "NULL" when the output is empty or holds a tab or a line break.
std::string SystemDescription(std::string_view uname_output, bool system_64_bits);

// The inventory message: the agent's row, the operating system's row and,
// when plugin_version is given, the database plugin's row; rows separated
// by "\n", no newline at the end.
std::string BuildInventoryMessage(const std::string& agent_version, const std::string& os_name,
                                  const std::string& kernel_version, const std::string& description,
                                  const std::optional<std::string>& plugin_version);

// What GetSoftwares reaches outside the process; tests replace them.
struct InventoryHooks {
  // Output of a shell command line; none when it could not be run or wrote
  // nothing.
  std::function<std::optional<std::string>(const std::string& line)> run;
  // The database plugin program's path, when a plugin is loaded.
  std::function<std::optional<std::string>()> plugin_program;
  // The connection to the appliance or the relay.
  ApplianceLink link;
  // The nomad flag.
  std::function<bool()> nomad;
};
// Empty members take the real behaviour.
InventoryHooks& GetInventoryHooks();

// The message GetSoftwares sends, built from the probes.
std::string CollectInventory();

// Thread body: builds the message, sends it to the appliance (or through
// the relay on a nomad machine) and logs the answer.  Its argument is not
// read; returns 0.  Only logs its failures.
int GetSoftwares(void* unused = nullptr);

// What the scheduler starts once a day (in its own thread).
void RunSoftwareInventory();

}  // namespace nurak
