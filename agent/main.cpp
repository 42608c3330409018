#include "agent/startup.h"

using namespace nurak;

int main(int argc, char** argv) { return RunAgent(argc, argv); }
