// The start-up banner of the daemon and the compile options line.
#pragma once

#include <string>

namespace nurak {

// The compile options text: "Compile Options:" then " CLIENT ", the
// operating system name and the build's option words.
std::string CompileOptionsText();
// Logs CompileOptionsText() as one message line (also the command-line
// option that prints the compile options).
void PrintCompileOptions();
// The event "Lancement du logiciel Client <version>", the welcome box, the
// compile options, and the lines naming the version, the agent, the
// install directories and the log files.
// REQUIRES: g_resources, the configuration and the mutex table exist.
void PrintBanner();

}  // namespace nurak
