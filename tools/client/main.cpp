// ombrix-client: the command-line client of the server. One command a run: it
// connects, logs in (unless --no-login), does its work, prints what came back and
// disconnects. Options may stand anywhere on the line. Exit status: 0 done, 1 the
// server could not be reached or answered wrongly, 2 bad arguments (ping and admin
// have statuses of their own).
#include <cstdio>
#include <string>
#include <vector>

#include "server/records/meta_tag.h"
#include "tools/client/client_port_commands.h"
#include "tools/client/command_support.h"
#include "tools/client/operator_commands.h"

namespace {

// One row of the command table. The connects field decides two things: whether the login options
// are shown in the command's help, and whether main lets them through. It is set for ping as well,
// although ping's own help says that it does not log in.
struct Command {
  const char* name;
  const char* summary;
  const char* help;  // usage and own options; the common options follow
  bool connects;     // logs in on the client port: the login options apply
  int (*run)(CommandLine&, Common&);
};

// The help rows of users and servers send the reader to this text for the form of expressions and
// of JSON records, so a change here also changes what those two rows refer to.
const char kSearchHelp[] =
    "usage: ombrix-client search [--pages N | --all] [--bytes | --json] EXPRESSION...\n"
    "Searches the published files; the words of EXPRESSION are joined by blanks.\n"
    "  --pages N    fetch up to N pages of results (default 1)\n"
    "  --all        fetch every page\n"
    "  --bytes      only print the expression's byte form in hex (no connection)\n"
    "  --json       print one JSON document: {\"results\": [records], \"total\": N,\n"
    "               \"more\": false}; a record is {\"hash\", \"id\", \"idText\", \"port\",\n"
    "               \"tags\": {\"Name\": \"...\", \"Size\": N, ...}}\n"
    "Expressions:\n"
    "  abba gold       both words occur in some text tag (\"and\" may be written)\n"
    "  a|b             a or b             a!b    a and not b\n"
    "                  (| and ! bind tighter than and, left to right)\n"
    "  ( ... )         grouping           \"two words\"   one text with its blank\n"
    "  @Type=Audio     the text occurs in that tag (Name, Type, Format, ...)\n"
    "  size>1000       integer tag compare: = > < >= <= != (signed 32-bit; a Size\n"
    "                  above 4294967295, up to 2^64-1, makes a 64-bit compare)\n"
    "  *               every file\n"
    "Quote the expression for the shell: ombrix-client search 'abba @Format=mp3 size>1000'\n";

// The table is built on the first call and then kept for the whole run, which is why findCommand
// can hand out pointers into it. The order of the rows is the order in which the global help lists
// them. A new command needs a row here, and each new option of it that takes a value needs an
// entry in takesValue.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"login", "log in, show the ID and the welcome texts",
       "usage: ombrix-client login [--hold SECONDS]\n"
       "Logs in and prints the ID (high or low) and the welcome texts.\n"
       "  --hold SECONDS   stay connected and print what arrives (at most 3600)\n",
       true, loginCommand},
      {"publish", "offer files from a list or generated ones",
       "usage: ombrix-client publish [--hold SECONDS] FILE\n"
       "       ombrix-client publish [--hold SECONDS] --generate N [--prefix TEXT]\n"
       "Offers files to the server. FILE has one file a line, fields separated by tabs:\n"
       "  hash_hex<TAB>name<TAB>size[<TAB>type[<TAB>format]]\n"
       "(32 hex digits; size up to 2^64-1; empty lines and # comments are skipped).\n"
       "Files of 4 GiB and more are left out, saying how many, when the server does\n"
       "not take large files.\n"
       "The files stay published while the connection lasts: use --hold to keep it,\n"
       "and --listen (high ID) so that low-ID clients can find them.\n"
       "  --generate N     make N files named PREFIX-1.mp3 ... (repeatable hashes)\n"
       "  --prefix TEXT    name prefix of generated files (default file)\n"
       "  --hold SECONDS   stay connected and print what arrives (at most 3600)\n",
       true, publishCommand},
      {"search", "search the published files", kSearchHelp, true, searchCommand},
      {"sources", "list who shares a file",
       "usage: ombrix-client sources HASH\n"
       "Prints the clients (ID:port) that share the file with this 32-digit hex hash.\n",
       true, sourcesCommand},
      {"ping", "check that the server answers",
       "usage: ombrix-client ping\n"
       "Connects and asks for the room list (no login). Exit status as pg_isready's:\n"
       "0 the server answered, 1 it closed the connection instead (full, refusing),\n"
       "2 no answer (nothing listens, or nothing came within the timeout), 3 bad arguments.\n",
       true, pingCommand},
      {"rooms", "list the chat rooms",
       "usage: ombrix-client rooms [--json]\nPrints each room's ID, name and member count.\n"
       "  --json   print {\"rooms\": [{\"id\": 2, \"name\": \"main\", \"members\": 0}, ...]}\n",
       true, roomsCommand},
      {"chat", "join a room, say something, show what is said",
       "usage: ombrix-client chat [--hold SECONDS] ROOM_ID [TEXT...]\n"
       "Joins the room, prints its members, says TEXT (when given) and prints what\n"
       "the room says for SECONDS (default 1, at most 3600).\n",
       true, chatCommand},
      {"servers", "show the server list and the server's identity",
       "usage: ombrix-client servers [--json]\n"
       "Prints the servers the server knows and the server's own record.\n"
       "  --json   print {\"servers\": [{\"address\": \"1.2.3.4\", \"port\": 4661}, ...],\n"
       "           \"server\": record} (a record as in 'search --help')\n",
       true, serversCommand},
      {"users", "search the connected users",
       "usage: ombrix-client users [--json] EXPRESSION...\n"
       "Searches the users' login records (see 'search --help' for expressions),\n"
       "e.g. ombrix-client users '@Name=alice'.\n"
       "  --json   print {\"users\": [records]} (a record as in 'search --help')\n",
       true, usersCommand},
      {"user", "look a user up by user hash",
       "usage: ombrix-client user HASH\nPrints the record of the user with this 32-digit hex hash.\n", true,
       userCommand},
      {"callback", "ask for a call back from a client",
       "usage: ombrix-client callback CLIENT_ID\n"
       "Asks the server to have the client (a low ID number, or a dotted address) call\n"
       "us back. Only a high-ID asker is passed on; otherwise the server says it failed.\n",
       true, callbackCommand},
      {"status", "UDP status query: users and files",
       "usage: ombrix-client status [--udp-port PORT]\n"
       "Asks the UDP port (client port + 4 unless --udp-port) for the number of users\n"
       "and files. No login.\n"
       "  --udp-port PORT   the server's UDP port\n",
       false, statusCommand},
      {"stats", "the server's metrics as key: value lines",
       "usage: ombrix-client stats --metrics-port PORT [--json]\n"
       "Fetches http://HOST:PORT/metrics (the server's metricsPort, which is off unless\n"
       "set, so the port has no default; the endpoint listens on 127.0.0.1) and prints\n"
       "every sample as a line 'name{labels}: value',\n"
       "e.g. ombrix_requests_total{opcode=\"0x16\"}: 3.\n"
       "Exit status: 0 printed, 1 no answer or not metrics, 2 bad arguments.\n"
       "  --metrics-port PORT   the server's metricsPort (required)\n"
       "  --json                print {\"samples\": [{\"name\": ..., \"labels\": {...},\n"
       "                        \"value\": 3}, ...]}; a value that is no JSON number\n"
       "                        (+Inf, -Inf, NaN) is given as its text\n",
       false, statsCommand},
      {"admin", "run commands on the admin port",
       "usage: ombrix-client admin --name NAME [--admin-port PORT] [--wait MS] [COMMAND...]\n"
       "       ombrix-client admin --name NAME --shutdown\n"
       "Logs in as the remote administrator and runs COMMAND (its words joined by\n"
       "blanks), printing the texts that come back until MS pass without one\n"
       "(default 500). Without COMMAND, reads commands from standard input until its\n"
       "end or \".quit\" (\".shutdown\" stops the server). --shutdown stops the server.\n"
       "The password is read from the environment variable OMBRIX_ADMIN_PASSWORD, or\n"
       "asked on the terminal without echo; it is never printed.\n"
       "Exit status: 0 done, 1 the login was refused or the server could not be\n"
       "reached, 2 bad arguments, 4 the server refused the login for now, saying it\n"
       "came too soon after a failed one from this address (try again later).\n"
       "  --admin-port PORT   admin port (default 4663)\n",
       false, adminCommand},
  };
  return table;
}

// The help of a command: its own, then the options it shares.
void printCommandHelp(const Command& c) {
  // The help text is passed as an argument and not as the format, so a percent sign in it would be
  // printed as it stands.
  std::printf("%s\n%s%s", c.help, kConnectionHelp, c.connects ? kLoginHelp : "");
}

// Prints to standard output in each case, also when main calls it after a usage mistake; only the
// exit status tells the two apart.
void printGlobalHelp() {
  std::printf("usage: ombrix-client [options] COMMAND [options] [arguments]\n\nCommands:\n");
  for (const Command& c : commands()) std::printf("  %-10s %s\n", c.name, c.summary);
  std::printf("\n%s%s\nRun 'ombrix-client COMMAND --help' for a command's own usage.\n", kConnectionHelp,
              kLoginHelp);
}

// The name must match a row exactly, upper and lower case included; an unknown name gives nullptr,
// which the callers check.
const Command* findCommand(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

// Every option of every command that takes a value, so that the command is found
// wherever the options stand.
bool takesValue(const std::string& option) {
  // An option with a value that is absent from this list would have its value taken for the
  // command: without --host here, "--host example search" would look for a command named
  // "example". Options that stand alone, such as --json or --all, must stay out, or the word after
  // them would be skipped.
  static const char* kWithValue[] = {"--host",         "--port",           "--timeout",   "--nick",
                                     "--client-port",  "--client-version", "--user-hash", "--hold",
                                     "--generate",     "--prefix",         "--pages",     "--udp-port",
                                     "--metrics-port", "--admin-port",     "--wait",      "--name"};
  for (const char* o : kWithValue)
    if (option == o) return true;
  return false;
}

// The index of the command: the first word that is neither an option nor an option's
// value (before a lone "--"); -1 when there is none.
int commandAt(const std::vector<std::string>& args) {
  // Traced for "--host h --json search abba": --host takes a value, so h is skipped with it,
  // --json is skipped alone, and index 3, "search", is returned.
  for (size_t i = 0; i < args.size(); ++i) {
    // A command is not looked for behind a lone "--", so "-- search" counts as a line without one.
    if (args[i] == "--") break;
    // A single "-" is too short to be an option and therefore counts as a word. An option written
    // as "--host=h" is not in the list of takesValue and is passed over as one word.
    if (args[i].size() > 1 && args[i][0] == '-') {
      // When the option is the last word, this moves i past the end and the loop simply finishes,
      // giving -1.
      if (takesValue(args[i])) ++i;
      continue;
    }
    return static_cast<int>(i);
  }
  return -1;
}

// The two flags are asked for in separate statements because a single || expression would not
// reach the second call once the first was true, leaving -h on the line.
bool wantsHelp(CommandLine& args) {
  // Both are taken off the line, whichever was given.
  const bool longForm = args.flag("--help");
  const bool shortForm = args.flag("-h");
  return longForm || shortForm;
}

}  // namespace

// Works in two stages: first the command word is found among the raw arguments, then it is removed
// and the rest goes to the command's run function as a CommandLine. The checks that need no
// connection (no command, help, unknown command, misplaced login options) all come before run.
int main(int argc, char** argv) {
  // Line by line even into a pipe, so a watcher sees each answer as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fillTagTable();
  // Records from the server may carry 64-bit sizes (files of 4 GiB and more).
  setLargeFileTags(true);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int at = commandAt(args);
  if (at < 0) {
    bool help = false;
    // Without a command the same help is printed either way, but "ombrix-client --help" is a
    // success while a bare "ombrix-client" is a usage error.
    for (const std::string& a : args) help = help || a == "--help" || a == "-h";
    printGlobalHelp();
    return help ? kOk : kUsage;
  }
  // A copy, because the erase below removes this word from args while name is still needed for the
  // messages.
  const std::string name = args[at];
  if (name == "help") {
    // Only the word directly after "help" is looked at, and the bounds test keeps a lone "help"
    // from reading past the end. A missing or unknown name falls back to the global help, still
    // with status kOk.
    const Command* c = at + 1 < static_cast<int>(args.size()) ? findCommand(args[at + 1]) : nullptr;
    if (c)
      printCommandHelp(*c);
    else
      printGlobalHelp();
    return kOk;
  }
  const Command* command = findCommand(name);
  if (!command) {
    std::fprintf(stderr, "ombrix-client: unknown command '%s'\n", name.c_str());
    printGlobalHelp();
    return kUsage;
  }
  // Options before and after the command become one list: "--host h search abba" turns into
  // "--host h abba". This is what lets options stand anywhere on the line.
  args.erase(args.begin() + at);
  CommandLine line(args);
  // Asked before the arguments are checked, so "search --help" works without an expression and
  // without a server.
  if (wantsHelp(line)) {
    printCommandHelp(*command);
    return kOk;
  }
  // Applies to status, stats and admin, the rows with connects false. A login option there would
  // have no effect, so it is refused with a message instead of being passed over in silence.
  if (!command->connects)
    for (const std::string& option : kLoginOptionNames)
      if (line.has(option))
        return usageError(name, option + " is a login option: " + name + " does not log in");
  // Starts with its default values. main reads no connection option itself, so that is left to the
  // run function, which gets both objects by reference.
  Common common;
  int status = command->run(line, common);
  std::fflush(stdout);
  // The command's own status is passed on unchanged, which is how ping can end with 3 and admin
  // with 4.
  return status;
}
