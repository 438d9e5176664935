// What the commands of ombrix-client share: their exit statuses, the connection and
// login options, opening a session on the client port, and printing (text lines, or
// one JSON document with --json). The commands run on the main thread, one a run.
#pragma once
#include <string>
#include <vector>

#include "tools/client/command_line.h"
#include "tools/client/json_writer.h"
#include "tools/client/ombrix_client.h"

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Upper bounds that keep every run finite.
constexpr long long kMaxHoldSeconds = 3600;
constexpr long long kMaxPages = 1000;

// The help of the options every command takes, and of those of the commands that log in.
extern const char kConnectionHelp[];
extern const char kLoginHelp[];
// The login options, refused by the commands that do not log in.
extern const std::vector<std::string> kLoginOptionNames;

// The options given, as the command's code reads them.
struct Common {
  std::string host = "127.0.0.1";
  uint16_t port = 4661;
  int timeoutMs = OmbrixClient::kDefaultTimeoutMs;
  LoginOptions login;
  bool noLogin = false;
  bool json = false;  // print one JSON document instead of lines
};

// Prints the usage error and gives kUsage.
int usageError(const std::string& command, const std::string& reason);
// Prints "ombrix-client: reason" to standard error and gives kFailed.
int failure(const std::string& reason);
void printLine(const std::string& line);
// The document and a line end, on standard output.
void printJson(const JsonWriter& json);

// Takes --host, --port and --timeout.
void takeConnection(CommandLine& args, Common& common);
// Takes the connection options and the login options.
void takeCommon(CommandLine& args, Common& common);
bool takeHold(CommandLine& args, long long& seconds);

// Connects and logs in (unless --no-login); prints the ID when showId and the welcome
// texts when showTexts, and with --compress (unless --json) whether compression is on.
// False, said on standard error, when that failed.
bool openSession(const Common& common, OmbrixClient& client, bool showId, bool showTexts);
// With --compress: what crossed the connection, so the saving can be seen.
void printWire(const Common& common, const OmbrixClient& client);
// The same as members "compression" and "wire" of the object being written.
void writeWireJson(JsonWriter& json, const Common& common, const OmbrixClient& client);
// Prints every message that arrives within seconds; false when the connection ended.
bool hold(OmbrixClient& client, long long seconds);
// Every message kept while answers were awaited.
void printKept(OmbrixClient& client);
void printRecords(const char* title, Records& records);
std::string joined(const std::vector<std::string>& words);
