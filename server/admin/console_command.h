// ConsoleCommand: one row of a console's command table: the command word, the
// function that runs it and the lines it contributes to the help text. Rows are made
// once when the console is built and never change, so any thread may read them.
#pragma once
#include <vector>

class Console;

struct ConsoleCommand {
  // Runs the command. line is the dispatcher's own copy of the whole command line
  // (command word included); the handler may change it.
  using Handler = void (*)(Console& console, char* line);

  const char* word;  // compared exactly and case-sensitively
  Handler handler;
  std::vector<const char*> help;  // help lines, printed one per line; may be empty
};
