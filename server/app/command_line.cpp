#include "server/app/command_line.h"

#include <getopt.h>

bool parseCommandLine(int argc, char** argv, CommandLine& out, std::string& error) {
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
  if (optind < argc) {
    error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  return true;
}

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: ombrix [options]\n"
               "The Ombrix index server. Without options it reads ombrix.ini in the current\n"
               "directory and runs until it is stopped (console command q, SIGTERM, Ctrl-C).\n"
               "\n"
               "  -c, --config FILE  read the settings from FILE instead of ./ombrix.ini\n"
               "  -d, --dir DIR      work in DIR: the log, ombrix.log and serverList.met go there\n"
               "      --check        read and check the settings, say every problem with its\n"
               "                     key and line, and exit (0 when there is none, 1 otherwise)\n"
               "      --strict       a door that cannot listen ends the server (exit status 2)\n"
               "      --version      print the version and exit\n"
               "  -h, --help         print this help and exit\n"
               "\n"
               "Exit status: 1 after a normal shutdown, 2 for a bad argument or --strict.\n");
}
