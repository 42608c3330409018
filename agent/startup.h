// Start-up and shutdown of the agent, daemon or command-line mode.
#pragma once

// The whole life of the program: builds the process-wide objects, runs the
// daemon (no argument) or one command-line option, and stops in order.
int RunAgent(int argc, char** argv);
