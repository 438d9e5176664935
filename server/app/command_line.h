// CommandLine: the server's arguments, read once by main: --help, --version, the
// settings file (-c/--config), the working directory (-d/--dir), --check (only check
// the settings) and --strict (a door that cannot listen ends the server). Without
// arguments the server starts as it always did.
#pragma once
#include <cstdio>
#include <string>

struct CommandLine {
  bool help = false;
  bool version = false;
  bool check = false;
  bool strict = false;
  std::string config;     // empty: ombrix.ini in the working directory
  std::string directory;  // empty: the current directory
};

// Reads argv into out; false with a reason for an argument that is not one of them.
bool parseCommandLine(int argc, char** argv, CommandLine& out, std::string& error);
void printUsage(std::FILE* to);
