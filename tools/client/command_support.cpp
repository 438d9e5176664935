#include "tools/client/command_support.h"

#include <chrono>
#include <cstdio>

#include "tools/client/publish_file.h"

const char kConnectionHelp[] =
    "Connection options (every command; options may stand before or after the command):\n"
    "  --host HOST            server address (default 127.0.0.1)\n"
    "  --port PORT            the server's client port (default 4661); status asks its\n"
    "                         UDP port PORT + 4; stats and admin have ports of their own\n"
    "  --timeout MS           longest wait for each answer (default 5000)\n";

const char kLoginHelp[] =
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

const std::vector<std::string> kLoginOptionNames = {
    "--nick", "--listen", "--client-port", "--client-version", "--user-hash", "--no-login", "--compress"};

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

void printJson(const JsonWriter& json) { printLine(json.text()); }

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

bool takeHold(CommandLine& args, long long& seconds) {
  return args.number("--hold", 0, kMaxHoldSeconds, seconds);
}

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
  if (common.login.compress && !common.json)
    printLine(result.compressed ? "compression: on" : "compression: off (the server does not offer it)");
  if (result.rejected) {
    failure("the server refused this client version (" + std::to_string(common.login.version) + ")");
    return false;
  }
  return true;
}

void printWire(const Common& common, const OmbrixClient& client) {
  if (!common.login.compress) return;
  const FrameSocket& frames = client.frames();
  printLine("wire: " + std::to_string(frames.bytesIn()) + " bytes in (" +
            std::to_string(frames.compressedFramesIn()) + " frames compressed), " +
            std::to_string(frames.bytesOut()) + " bytes out");
}

void writeWireJson(JsonWriter& json, const Common& common, const OmbrixClient& client) {
  if (!common.login.compress) return;
  const FrameSocket& frames = client.frames();
  json.key("compression");
  json.boolean(frames.sendsCompressed());
  json.key("wire");
  json.beginObject();
  json.key("bytesIn");
  json.number(frames.bytesIn());
  json.key("compressedFramesIn");
  json.number(frames.compressedFramesIn());
  json.key("bytesOut");
  json.number(frames.bytesOut());
  json.endObject();
}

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

void printKept(OmbrixClient& client) {
  Frame frame;
  while (client.receive(frame, 0) == ReceiveStatus::kMessage) printLine(frameText(frame));
}

void printRecords(const char* title, Records& records) {
  printLine(std::string(title) + ": " + std::to_string(records.size()) + " records");
  for (auto& record : records) printLine("  " + recordText(*record));
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}
