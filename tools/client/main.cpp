// ombrix-client: the command-line client of the server. One command a run: it
// connects, logs in (unless --no-login), does its work, prints what came back and
// disconnects. Exit status: 0 done, 1 the server could not be reached or answered
// wrongly, 2 bad arguments.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "server/core/address_text.h"
#include "server/records/meta_tag.h"
#include "server/search/search_node.h"
#include "tools/client/admin_client.h"
#include "tools/client/command_line.h"
#include "tools/client/metrics_fetch.h"
#include "tools/client/ombrix_client.h"
#include "tools/client/password_prompt.h"
#include "tools/client/publish_file.h"
#include "tools/client/search_parser.h"
#include "tools/client/udp_status.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Upper bounds that keep every run finite.
constexpr long long kMaxHoldSeconds = 3600;
constexpr long long kMaxPages = 1000;

const char kCommonHelp[] =
    "Connection options (every command):\n"
    "  --host HOST            server address (default 127.0.0.1)\n"
    "  --port PORT            client port (default 4661)\n"
    "  --timeout MS           longest wait for each answer (default 5000)\n"
    "Login options (commands that talk to the client port):\n"
    "  --nick NAME            the name sent at login (default ombrix-client)\n"
    "  --listen               listen on the announced port during login, so the server\n"
    "                         can reach us and gives a high ID\n"
    "  --client-port PORT     the announced port (with --listen, 0 picks a free one)\n"
    "  --client-version N     the version sent at login (default 60)\n"
    "  --user-hash HEX        the user hash, 32 hex digits (default: random)\n"
    "  --no-login             do not log in (the server then sees ID 0)\n"
    "  --compress             announce compressed frames; large frames then go\n"
    "                         compressed both ways when the server offers them\n";

struct Common {
  std::string host = "127.0.0.1";
  uint16_t port = 4661;
  int timeoutMs = OmbrixClient::kDefaultTimeoutMs;
  LoginOptions login;
  bool noLogin = false;
};

int usageError(const std::string& command, const std::string& reason) {
  std::fprintf(stderr, "ombrix-client %s: %s\nRun 'ombrix-client %s --help' for its usage.\n",
               command.c_str(), reason.c_str(), command.c_str());
  return kUsage;
}

int failure(const std::string& reason) {
  std::fprintf(stderr, "ombrix-client: %s\n", reason.c_str());
  return kFailed;
}

void printLine(const std::string& line) { std::printf("%s\n", line.c_str()); }

bool wantsHelp(CommandLine& args) {
  // Both are taken off the line, whichever was given.
  const bool longForm = args.flag("--help");
  const bool shortForm = args.flag("-h");
  return longForm || shortForm;
}

// The connection options only (for commands that do not log in).
void takeConnection(CommandLine& args, Common& common) {
  std::string text;
  long long n = 0;
  if (args.value("--host", text)) common.host = text;
  if (args.number("--port", 1, 65535, n)) common.port = static_cast<uint16_t>(n);
  if (args.number("--timeout", 1, 600000, n)) common.timeoutMs = static_cast<int>(n);
}

void takeCommon(CommandLine& args, Common& common) {
  takeConnection(args, common);
  std::string text;
  long long n = 0;
  if (args.value("--nick", text)) common.login.nick = text;
  common.login.listen = args.flag("--listen");
  if (args.number("--client-port", 0, 65535, n)) common.login.port = static_cast<uint16_t>(n);
  if (args.number("--client-version", INT32_MIN, INT32_MAX, n))
    common.login.version = static_cast<int32_t>(n);
  if (args.value("--user-hash", text)) {
    if (parseHexHash(text, common.login.userHash.data()))
      common.login.randomHash = false;
    else
      args.fail("--user-hash needs 32 hex digits");
  }
  common.noLogin = args.flag("--no-login");
  common.login.compress = args.flag("--compress");
}

// Connects and logs in; prints the ID (and the welcome texts when showTexts).
bool openSession(const Common& common, OmbrixClient& client, bool showId, bool showTexts) {
  if (!client.connect(common.host, common.port)) {
    failure("cannot connect to " + common.host + ":" + std::to_string(common.port) + ": " + client.error());
    return false;
  }
  if (common.noLogin) return true;
  LoginResult result;
  if (!client.login(common.login, result)) {
    failure("login failed: " + client.error());
    return false;
  }
  if (showId) printLine("id: " + idText(result.id) + (result.highId() ? " (high)" : " (low)"));
  if (showTexts)
    for (std::string text : result.texts) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      printLine("text: " + text);
    }
  if (common.login.compress)
    printLine(result.compressed ? "compression: on" : "compression: off (the server does not offer it)");
  if (result.rejected) {
    failure("the server refused this client version (" + std::to_string(common.login.version) + ")");
    return false;
  }
  return true;
}

// With --compress: what crossed the connection, so the saving can be seen.
void printWire(const Common& common, const OmbrixClient& client) {
  if (!common.login.compress) return;
  const FrameSocket& frames = client.frames();
  printLine("wire: " + std::to_string(frames.bytesIn()) + " bytes in (" +
            std::to_string(frames.compressedFramesIn()) + " frames compressed), " +
            std::to_string(frames.bytesOut()) + " bytes out");
}

// Prints every message that arrives within seconds; false when the connection ended.
bool hold(OmbrixClient& client, long long seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return true;
    Frame frame;
    ReceiveStatus status = client.receive(frame, static_cast<int>(left));
    if (status == ReceiveStatus::kTimeout) return true;
    if (status != ReceiveStatus::kMessage) {
      failure("connection ended: " + client.error());
      return false;
    }
    printLine(frameText(frame));
    std::fflush(stdout);
  }
}

// Every message kept while answers were awaited.
void printKept(OmbrixClient& client) {
  Frame frame;
  while (client.receive(frame, 0) == ReceiveStatus::kMessage) printLine(frameText(frame));
}

bool takeHold(CommandLine& args, long long& seconds) {
  return args.number("--hold", 0, kMaxHoldSeconds, seconds);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

void printRecords(const char* title, Records& records) {
  printLine(std::string(title) + ": " + std::to_string(records.size()) + " records");
  for (auto& record : records) printLine("  " + recordText(*record));
}

// ---- commands ------------------------------------------------------------------

int loginCommand(CommandLine& args, Common& common) {
  long long seconds = 0;
  takeHold(args, seconds);
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("login", args.error());
  if (!rest.empty()) return usageError("login", "unexpected argument " + rest[0]);
  if (common.noLogin) return usageError("login", "--no-login makes no sense here");
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, true, true)) return kFailed;
  printKept(client);
  bool alive = hold(client, seconds);
  client.disconnect();
  return alive ? kOk : kFailed;
}

int publishCommand(CommandLine& args, Common& common) {
  long long seconds = 0, count = 0;
  std::string prefix = "file";
  takeHold(args, seconds);
  bool generate = args.number("--generate", 1, 1000000, count);
  args.value("--prefix", prefix);
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("publish", args.error());
  Records records;
  if (generate) {
    if (!rest.empty()) return usageError("publish", "give a file or --generate, not both");
    records = generateRecords(static_cast<uint32_t>(count), prefix);
  } else {
    if (rest.size() != 1) return usageError("publish", "give one file list (or --generate N)");
    std::string reason;
    if (!loadPublishFile(rest[0], records, reason)) return failure(reason);
  }
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, true, false)) return kFailed;
  size_t leftOut = 0;
  if (!client.publish(records, &leftOut)) return failure("publish failed: " + client.error());
  if (leftOut > 0)
    printLine("left out " + std::to_string(leftOut) + (leftOut == 1 ? " file" : " files") +
              " of 4 GiB or more: the server does not take large files");
  printLine("published " + std::to_string(records.size() - leftOut) + " files");
  printWire(common, client);
  std::fflush(stdout);
  printKept(client);
  bool alive = hold(client, seconds);
  client.disconnect();
  return alive ? kOk : kFailed;
}

int searchCommand(CommandLine& args, Common& common) {
  long long pages = 1;
  args.number("--pages", 1, kMaxPages, pages);
  if (args.flag("--all")) pages = kMaxPages;
  bool bytesOnly = args.flag("--bytes");
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("search", args.error());
  std::string expression = joined(rest);
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!encodeSearch(expression, bytes, reason)) return usageError("search", "bad search: " + reason);
  if (bytesOnly) {
    std::string hex;
    char two[4];
    for (uint8_t b : bytes) {
      std::snprintf(two, sizeof two, "%s%02x", hex.empty() ? "" : " ", b);
      hex += two;
    }
    printLine(hex);
    return kOk;
  }
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  SearchPage page;
  if (!client.searchBytes(bytes, page)) return failure("search failed: " + client.error());
  size_t total = page.records.size();
  printRecords("results", page.records);
  for (long long n = 1; n < pages && page.more; ++n) {
    bool answered = false;
    if (!client.moreResults(page, answered)) return failure("more results failed: " + client.error());
    if (!answered) {
      page.more = false;
      break;
    }
    total += page.records.size();
    printRecords("results", page.records);
  }
  if (page.more) printLine("more results pending");
  printLine("total: " + std::to_string(total) + " records");
  printWire(common, client);
  client.disconnect();
  return kOk;
}

int sourcesCommand(CommandLine& args, Common& common) {
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("sources", args.error());
  uint8_t hash[16];
  if (rest.size() != 1 || !parseHexHash(rest[0], hash))
    return usageError("sources", "give one file hash of 32 hex digits");
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  SourceList list;
  bool found = false;
  if (!client.getSources(hash, list, found)) return failure("sources failed: " + client.error());
  if (!found) {
    printLine("no sources for " + hexHash(hash));
  } else {
    printLine("sources of " + hexHash(list.hash) + ": " + std::to_string(list.sources.size()));
    for (const Endpoint& e : list.sources) printLine("  " + idText(e.id) + ":" + std::to_string(e.port));
  }
  client.disconnect();
  return kOk;
}

int roomsCommand(CommandLine& args, Common& common) {
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("rooms", args.error());
  if (!rest.empty()) return usageError("rooms", "unexpected argument " + rest[0]);
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  std::vector<RoomInfo> rooms;
  if (!client.listRooms(rooms)) return failure("rooms failed: " + client.error());
  printLine("rooms: " + std::to_string(rooms.size()));
  for (const RoomInfo& r : rooms)
    printLine("  " + std::to_string(r.id) + " " + r.name + " (" + std::to_string(r.members) + " members)");
  client.disconnect();
  return kOk;
}

// ping answers as pg_isready does: 0 accepting, 1 rejecting, 2 no answer, 3 bad arguments.
int pingCommand(CommandLine& args, Common& common) {
  constexpr int kAccepting = 0, kRejecting = 1, kNoAnswer = 2, kBadArguments = 3;
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok() || !rest.empty()) {
    usageError("ping", !args.ok() ? args.error() : "unexpected argument " + rest[0]);
    return kBadArguments;
  }
  const std::string where = common.host + ":" + std::to_string(common.port);
  OmbrixClient client(common.timeoutMs);
  if (!client.connect(common.host, common.port)) {
    printLine(where + " - no answer (" + client.error() + ")");
    return kNoAnswer;
  }
  switch (client.ping()) {
    case ReceiveStatus::kMessage:
      printLine(where + " - accepting connections");
      client.disconnect();
      return kAccepting;
    case ReceiveStatus::kTimeout:
      printLine(where + " - no answer");
      return kNoAnswer;
    default:
      printLine(where + " - rejecting connections");
      return kRejecting;
  }
}

int chatCommand(CommandLine& args, Common& common) {
  long long seconds = 1;
  takeHold(args, seconds);
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("chat", args.error());
  char* end = nullptr;
  long room = rest.empty() ? -1 : std::strtol(rest[0].c_str(), &end, 10);
  if (rest.empty() || *end != 0 || room < 0 || room > 65535)
    return usageError("chat", "give a room ID first");
  std::string text = joined(std::vector<std::string>(rest.begin() + 1, rest.end()));
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  Records members;
  bool joined = false;
  if (!client.joinRoom(static_cast<uint16_t>(room), members, joined))
    return failure("join failed: " + client.error());
  if (!joined) return failure("there is no room " + std::to_string(room));
  printRecords("members", members);
  if (!text.empty() && !client.say(text)) return failure("chat failed: " + client.error());
  printKept(client);
  bool alive = hold(client, seconds);
  client.disconnect();
  return alive ? kOk : kFailed;
}

int serversCommand(CommandLine& args, Common& common) {
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("servers", args.error());
  if (!rest.empty()) return usageError("servers", "unexpected argument " + rest[0]);
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  std::vector<Endpoint> servers;
  Meta identity;
  if (!client.serverList(servers, identity)) return failure("server list failed: " + client.error());
  printLine("servers: " + std::to_string(servers.size()));
  for (const Endpoint& e : servers) printLine("  " + dottedIp(e.id) + ":" + std::to_string(e.port));
  printLine("server: " + recordText(identity));
  client.disconnect();
  return kOk;
}

int usersCommand(CommandLine& args, Common& common) {
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("users", args.error());
  std::string reason;
  std::unique_ptr<SearchNode> check(parseSearch(joined(rest), reason));
  if (!check) return usageError("users", "bad search: " + reason);
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  Records users;
  bool answered = false;
  if (!client.searchUsers(joined(rest), users, answered))
    return failure("user search failed: " + client.error());
  if (!answered) return failure("the server ignored the search");
  printRecords("users", users);
  client.disconnect();
  return kOk;
}

int userCommand(CommandLine& args, Common& common) {
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("user", args.error());
  uint8_t hash[16];
  if (rest.size() != 1 || !parseHexHash(rest[0], hash))
    return usageError("user", "give one user hash of 32 hex digits");
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  bool found = false;
  Meta record;
  if (!client.queryUser(hash, found, record)) return failure("user query failed: " + client.error());
  printLine(found ? "user: " + recordText(record) : "user: not found");
  client.disconnect();
  return kOk;
}

int callbackCommand(CommandLine& args, Common& common) {
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("callback", args.error());
  if (rest.size() != 1)
    return usageError("callback", "give the target client ID (a number or a dotted address)");
  uint32_t target = 0;
  if (rest[0].find('.') != std::string::npos) {
    target = textToIp(rest[0].c_str());
  } else {
    char* end = nullptr;
    unsigned long long v = std::strtoull(rest[0].c_str(), &end, 0);
    if (*end != 0 || v > UINT32_MAX) return usageError("callback", "bad client ID " + rest[0]);
    target = static_cast<uint32_t>(v);
  }
  if (target == 0) return usageError("callback", "bad client ID " + rest[0]);
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  bool refused = false;
  if (!client.callback(target, refused)) return failure("callback failed: " + client.error());
  printLine(refused ? "callback failed: " + idText(target) : "callback passed on to " + idText(target));
  client.disconnect();
  return refused ? kFailed : kOk;
}

int statusCommand(CommandLine& args, Common& common) {
  long long udpPort = -1;
  args.number("--udp-port", 1, 65535, udpPort);
  takeConnection(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("status", args.error());
  if (!rest.empty()) return usageError("status", "unexpected argument " + rest[0]);
  if (udpPort < 0 && common.port > 65531)
    return usageError("status", "the UDP port would be above 65535: give --udp-port");
  uint16_t port = udpPort > 0 ? static_cast<uint16_t>(udpPort) : static_cast<uint16_t>(common.port + 4);
  ServerStatus status;
  std::string reason;
  if (!queryUdpStatus(common.host, port, common.timeoutMs, status, reason)) return failure(reason);
  printLine("status: " + std::to_string(status.clients) + " users, " + std::to_string(status.files) +
            " files");
  return kOk;
}

// stats: the metrics endpoint's samples as "key: value" lines.
int statsCommand(CommandLine& args, Common& common) {
  long long metricsPort = -1;
  args.number("--metrics-port", 1, 65535, metricsPort);
  long long n = 0;
  if (args.number("--timeout", 1, 600000, n)) common.timeoutMs = static_cast<int>(n);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("stats", args.error());
  if (!rest.empty()) return usageError("stats", "unexpected argument " + rest[0]);
  if (metricsPort < 0) return usageError("stats", "give the server's metricsPort with --metrics-port");
  std::string text, reason;
  if (!fetchMetrics(static_cast<uint16_t>(metricsPort), common.timeoutMs, text, reason))
    return failure(reason);
  std::vector<std::string> lines;
  if (!metricsSamples(text, lines, reason)) return failure(reason);
  for (const std::string& line : lines) printLine(line);
  return kOk;
}

void printText(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Lines from standard input go to the server, texts from the server are printed,
// until end of input, ".quit", or the server closing the connection.
int adminSession(AdminClient& admin) {
  bool tty = ::isatty(0);
  std::string pending;
  if (tty) std::printf("Type admin commands; .quit leaves, .shutdown stops the server.\n");
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {admin.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      std::string text;
      ReceiveStatus status = admin.receiveText(text, 0);
      if (status == ReceiveStatus::kMessage)
        printText(text);
      else if (status != ReceiveStatus::kTimeout)
        return failure("connection ended: " + admin.error());
    }
    if (p[0].revents) {
      char chunk[4096];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Leaving still prints the answers already on their way.
        if (line == ".quit") {
          for (const std::string& text : admin.collectTexts(500, 5000)) printText(text);
          return kOk;
        }
        bool sent = line == ".shutdown" ? admin.quit() : admin.command(line);
        if (!sent) return failure("send failed: " + admin.error());
      }
    }
  }
  for (const std::string& text : admin.collectTexts(500, 5000)) printText(text);
  return kOk;
}

int adminCommand(CommandLine& args, Common& common) {
  long long adminPort = 4663, waitMs = 500;
  std::string name;
  args.number("--admin-port", 1, 65535, adminPort);
  args.number("--wait", 1, 60000, waitMs);
  bool haveName = args.value("--name", name);
  bool shutdown = args.flag("--shutdown");
  takeConnection(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("admin", args.error());
  if (!haveName || name.empty()) return usageError("admin", "give the admin name with --name");
  if (shutdown && !rest.empty()) return usageError("admin", "give a command or --shutdown, not both");
  std::string password, reason;
  if (!readAdminPassword("Admin password: ", password, reason)) return failure(reason);
  AdminClient admin(common.timeoutMs);
  if (!admin.connect(common.host, static_cast<uint16_t>(adminPort)))
    return failure("cannot connect to " + common.host + ":" + std::to_string(adminPort) + ": " +
                   admin.error());
  bool loggedIn = admin.login(name, password);
  password.assign(password.size(), '\0');
  if (!loggedIn) return failure(admin.error());
  printText("Valid");
  if (shutdown) {
    if (!admin.quit()) return failure("send failed: " + admin.error());
    for (const std::string& text : admin.collectTexts(static_cast<int>(waitMs), common.timeoutMs))
      printText(text);
    return kOk;
  }
  if (rest.empty()) return adminSession(admin);
  if (!admin.command(joined(rest))) return failure("send failed: " + admin.error());
  for (const std::string& text : admin.collectTexts(static_cast<int>(waitMs), common.timeoutMs))
    printText(text);
  return kOk;
}

// ---- the command table ---------------------------------------------------------

struct Command {
  const char* name;
  const char* summary;
  const char* help;  // usage and own options; the common options follow
  bool connects;     // the common options apply
  std::function<int(CommandLine&, Common&)> run;
};

const char kSearchHelp[] =
    "usage: ombrix-client search [--pages N | --all] [--bytes] EXPRESSION...\n"
    "Searches the published files; the words of EXPRESSION are joined by blanks.\n"
    "  --pages N    fetch up to N pages of results (default 1)\n"
    "  --all        fetch every page\n"
    "  --bytes      only print the expression's byte form in hex (no connection)\n"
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
       "usage: ombrix-client rooms\nPrints each room's ID, name and member count.\n", true, roomsCommand},
      {"chat", "join a room, say something, show what is said",
       "usage: ombrix-client chat [--hold SECONDS] ROOM_ID [TEXT...]\n"
       "Joins the room, prints its members, says TEXT (when given) and prints what\n"
       "the room says for SECONDS (default 1, at most 3600).\n",
       true, chatCommand},
      {"servers", "show the server list and the server's identity",
       "usage: ombrix-client servers\n"
       "Prints the servers the server knows and the server's own record.\n",
       true, serversCommand},
      {"users", "search the connected users",
       "usage: ombrix-client users EXPRESSION...\n"
       "Searches the users' login records (see 'search --help' for expressions),\n"
       "e.g. ombrix-client users '@Name=alice'.\n",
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
       "usage: ombrix-client status [--host HOST] [--port PORT] [--udp-port PORT]\n"
       "Asks the UDP port (client port + 4 unless --udp-port) for the number of users\n"
       "and files. No login.\n",
       false, statusCommand},
      {"stats", "the server's metrics as key: value lines",
       "usage: ombrix-client stats --metrics-port PORT [--timeout MS]\n"
       "Fetches http://127.0.0.1:PORT/metrics (the server's metricsPort, which is off\n"
       "unless set, so the port has no default) and prints every sample as a line\n"
       "'name{labels}: value', e.g. ombrix_requests_total{opcode=\"0x16\"}: 3.\n"
       "Exit status: 0 printed, 1 no answer or not metrics, 2 bad arguments.\n"
       "  --metrics-port PORT   the server's metricsPort (required)\n"
       "  --timeout MS          longest wait for the answer (default 5000)\n",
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
       "  --admin-port PORT   admin port (default 4663)\n"
       "  --host HOST, --timeout MS as below\n",
       false, adminCommand},
  };
  return table;
}

void printGlobalHelp() {
  std::printf("usage: ombrix-client [options] COMMAND [arguments]\n\nCommands:\n");
  for (const Command& c : commands()) std::printf("  %-10s %s\n", c.name, c.summary);
  std::printf("\n%s\nRun 'ombrix-client COMMAND --help' for a command's own usage.\n", kCommonHelp);
}

const Command* findCommand(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

bool takesValue(const std::string& option) {
  static const char* kWithValue[] = {"--host",        "--port",           "--timeout",   "--nick",
                                     "--client-port", "--client-version", "--user-hash", "--metrics-port"};
  for (const char* o : kWithValue)
    if (option == o) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a pipe, so a watcher sees each answer as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fillTagTable();
  // Records from the server may carry 64-bit sizes (files of 4 GiB and more).
  setLargeFileTags(true);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The command is the first word that is neither an option nor an option's value.
  int at = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (!args[i].empty() && args[i][0] == '-') {
      if (takesValue(args[i])) ++i;
      continue;
    }
    at = static_cast<int>(i);
    break;
  }
  if (at < 0) {
    bool help = false;
    for (const std::string& a : args) help = help || a == "--help" || a == "-h";
    printGlobalHelp();
    return help ? kOk : kUsage;
  }
  const std::string name = args[at];
  if (name == "help") {
    const Command* c = at + 1 < static_cast<int>(args.size()) ? findCommand(args[at + 1]) : nullptr;
    if (!c) {
      printGlobalHelp();
      return kOk;
    }
    std::printf("%s\n%s", c->help, c->connects ? kCommonHelp : "");
    return kOk;
  }
  const Command* command = findCommand(name);
  if (!command) {
    std::fprintf(stderr, "ombrix-client: unknown command '%s'\n", name.c_str());
    printGlobalHelp();
    return kUsage;
  }
  args.erase(args.begin() + at);
  CommandLine line(args);
  if (wantsHelp(line)) {
    std::printf("%s\n%s", command->help, command->connects ? kCommonHelp : "");
    return kOk;
  }
  Common common;
  int status = command->run(line, common);
  std::fflush(stdout);
  return status;
}
