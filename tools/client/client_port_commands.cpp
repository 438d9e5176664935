#include "tools/client/client_port_commands.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/core/address_text.h"
#include "server/search/search_node.h"
#include "tools/client/publish_file.h"
#include "tools/client/record_json.h"
#include "tools/client/search_parser.h"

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
  common.json = args.flag("--json");
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("search", args.error());
  if (bytesOnly && common.json) return usageError("search", "--bytes prints hex: it takes no --json");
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
  // With --json the pages are kept for one document at the end.
  JsonWriter json;
  json.beginObject();
  json.key("results");
  json.beginArray();
  auto show = [&](Records& records) {
    if (common.json)
      for (auto& record : records) writeRecordJson(json, *record);
    else
      printRecords("results", records);
  };
  SearchPage page;
  if (!client.searchBytes(bytes, page)) return failure("search failed: " + client.error());
  size_t total = page.records.size();
  show(page.records);
  for (long long n = 1; n < pages && page.more; ++n) {
    bool answered = false;
    if (!client.moreResults(page, answered)) return failure("more results failed: " + client.error());
    if (!answered) {
      page.more = false;
      break;
    }
    total += page.records.size();
    show(page.records);
  }
  if (common.json) {
    json.endArray();
    json.key("total");
    json.number(static_cast<uint64_t>(total));
    json.key("more");
    json.boolean(page.more);
    writeWireJson(json, common, client);
    json.endObject();
    printJson(json);
  } else {
    if (page.more) printLine("more results pending");
    printLine("total: " + std::to_string(total) + " records");
    printWire(common, client);
  }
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
  common.json = args.flag("--json");
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("rooms", args.error());
  if (!rest.empty()) return usageError("rooms", "unexpected argument " + rest[0]);
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  std::vector<RoomInfo> rooms;
  if (!client.listRooms(rooms)) return failure("rooms failed: " + client.error());
  if (common.json) {
    JsonWriter json;
    json.beginObject();
    json.key("rooms");
    json.beginArray();
    for (const RoomInfo& r : rooms) {
      json.beginObject();
      json.key("id");
      json.number(static_cast<uint32_t>(r.id));
      json.key("name");
      json.string(r.name);
      json.key("members");
      json.number(static_cast<uint32_t>(r.members));
      json.endObject();
    }
    json.endArray();
    json.endObject();
    printJson(json);
  } else {
    printLine("rooms: " + std::to_string(rooms.size()));
    for (const RoomInfo& r : rooms)
      printLine("  " + std::to_string(r.id) + " " + r.name + " (" + std::to_string(r.members) + " members)");
  }
  client.disconnect();
  return kOk;
}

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
  common.json = args.flag("--json");
  takeCommon(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("servers", args.error());
  if (!rest.empty()) return usageError("servers", "unexpected argument " + rest[0]);
  OmbrixClient client(common.timeoutMs);
  if (!openSession(common, client, false, false)) return kFailed;
  std::vector<Endpoint> servers;
  Meta identity;
  if (!client.serverList(servers, identity)) return failure("server list failed: " + client.error());
  if (common.json) {
    JsonWriter json;
    json.beginObject();
    json.key("servers");
    json.beginArray();
    for (const Endpoint& e : servers) {
      json.beginObject();
      json.key("address");
      json.string(dottedIp(e.id));
      json.key("port");
      json.number(static_cast<uint32_t>(e.port));
      json.endObject();
    }
    json.endArray();
    json.key("server");
    writeRecordJson(json, identity);
    json.endObject();
    printJson(json);
  } else {
    printLine("servers: " + std::to_string(servers.size()));
    for (const Endpoint& e : servers) printLine("  " + dottedIp(e.id) + ":" + std::to_string(e.port));
    printLine("server: " + recordText(identity));
  }
  client.disconnect();
  return kOk;
}

int usersCommand(CommandLine& args, Common& common) {
  common.json = args.flag("--json");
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
  if (common.json) {
    JsonWriter json;
    json.beginObject();
    json.key("users");
    writeRecordsJson(json, users);
    json.endObject();
    printJson(json);
  } else {
    printRecords("users", users);
  }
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
