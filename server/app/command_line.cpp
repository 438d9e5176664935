/*
 * Turns the argument vector into a CommandLine with getopt_long, and prints the usage text.
 * Parsing only records what was asked; acting on it and showing the error are left to the caller.
 * It works through getopt's global variables, so two threads must not parse at once.
 */
#include "server/app/command_line.h"

#include <getopt.h>

bool parseCommandLine(int argc, char** argv, CommandLine& out, std::string& error) {
  // Long options are mapped to the codes of the switch below. The codes k and s are absent from
  // the short option string, so --check and --strict have no short form, while -V works. The row
  // of zeros ends the table.
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"config", required_argument, nullptr, 'c'},
      {"dir", required_argument, nullptr, 'd'},
      {"check", no_argument, nullptr, 'k'},
      {"strict", no_argument, nullptr, 's'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the reason is given here, once
  optind = 1;
  for (;;) {
    const int previous = optind;
    // The leading colon makes a missing value come back as ':' instead of '?', which lets the two
    // errors have different texts.
    const int code = getopt_long(argc, argv, ":hVc:d:", kOptions, nullptr);
    if (code == -1) break;
    const std::string given = previous < argc ? argv[previous] : "";
    switch (code) {
      case 'h':
        out.help = true;
        break;
      case 'V':
        out.version = true;
        break;
      case 'c':
        // The string takes a copy of the argument; when the option is repeated, the last value
        // wins.
        out.config = optarg;
        break;
      case 'd':
        out.directory = optarg;
        break;
      case 'k':
        out.check = true;
        break;
      case 's':
        out.strict = true;
        break;
      case ':':
        error = "the option " + given + " needs a value";
        return false;
      default:
        error = "unknown option " + given;
        return false;
    }
  }
  // What remains after the options is a plain argument, and none is accepted: "-c a.ini extra"
  // fails on extra.
  if (optind < argc) {
    error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  return true;
}

// The whole text is the format string, so a percent sign added to it must be doubled.
void printUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: ombrix [options]\n"
               "The Ombrix index server. Without options it reads ombrix.ini in the current\n"
               "directory (its defaults when there is none) and runs until it is stopped\n"
               "(console command q, SIGTERM, Ctrl-C).\n"
               "\n"
               "  -c, --config FILE  read the settings from FILE instead of ./ombrix.ini; a\n"
               "                     FILE that cannot be read ends the server (status 2)\n"
               "  -d, --dir DIR      work in DIR: ombrix.ini, the log, ombrix.log and\n"
               "                     serverList.met are there; DIR is entered first, so a\n"
               "                     relative -c FILE is taken inside DIR, in either order\n"
               "      --check        read and check the settings, say every problem with its\n"
               "                     file and line, and exit (0 when there is none, 1 when\n"
               "                     there are, 2 when the file cannot be read)\n"
               "      --strict       a door that cannot listen ends the server (status 2)\n"
               "                     instead of trying again every listenRetry seconds\n"
               "      --version      print the version and exit\n"
               "  -h, --help         print this help and exit\n"
               "\n"
               "Exit status: 1 after a clean stop; 2 for a fatal error (a bad argument, a\n"
               "settings file that cannot be read, a door that cannot listen under --strict,\n"
               "an error that ends the server).\n");
}
