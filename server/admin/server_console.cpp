#include "server/admin/server_console.h"

#include <cstring>

#include "i4min/memory/heap_return.h"
#include "i4min/memory/malloc4.h"
#include "server/admin/self_test.h"
#include "server/core/address_text.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/records/meta_tag.h"
#include "server/records/server_list.h"
#include "server/search/file_index.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/service/server_discovery.h"

namespace {

// The help text: its first line, then the help of these commands in this order.
constexpr const char* kHelpHeader = "Commands: (optional arguments)";
constexpr const char* kHelpOrder[] = {"m", "wel", "q", "vc", "vf", "vo", "vs", "ds", "g", "ip", "d", "pass"};

// A line's command word and its first two arguments (empty when missing), and the
// positions i4_strtok gave after each.
struct Words {
  char command[Console::kWordSize];
  char first[Console::kWordSize];
  char second[Console::kWordSize];
  int afterFirst = 0;

  explicit Words(const char* line) {
    int position = Console::nextWord(line, 0, command);
    afterFirst = Console::nextWord(line, position, first);
    Console::nextWord(line, afterFirst, second);
  }
};

// A client ID as typed: decimal digits up to the first other character, a leading
// minus negating, wrapping modulo 2^32 (so any 32-bit ID's decimal form reads back).
uint32_t readClientId(const char* text) { return static_cast<uint32_t>(i4_to_int(text)); }

void showHelp(Console& console, char*) {
  OutputChannel* out = currentChannel();
  out->printLine("%s", kHelpHeader);
  for (const char* word : kHelpOrder) {
    const ConsoleCommand* command = console.findCommand(word);
    if (command == nullptr) continue;
    for (const char* line : command->help) out->printLine("%s", line);
  }
}

void quit(Console& console, char*) {
  if (console.confirm("Are you sure you want to exit")) console.stop();
}

// The value of a record's Name tag as text into buffer (kWordSize bytes), or null when
// the record has none. A peer may send a Name tag of another kind: its value is shown
// as text, never read as characters.
const char* nameText(Meta& record, char* buffer) {
  MetaTag* tag = record.findTag(tagIdText(kTagName));
  return tag != nullptr ? tag->valueText(buffer, Console::kWordSize) : nullptr;
}

void viewClients(Console&, char*) {
  currentChannel()->printLine("Num\tID\tName");
  ClientTable* table = clientTable();
  i4_lock guard(table->clientListLock());
  int n = 1;
  char buffer[Console::kWordSize];
  for (ClientConnection* client = table->clients().first(); client != nullptr;
       client = ClientList::next(client), ++n) {
    i4_string id;
    ipToText(client->id(), id);
    const char* name = nameText(client->record(), buffer);
    if (name != nullptr)
      currentChannel()->printLine("(%d)\t%s\t%s", n, id.c_str(), name);
    else
      currentChannel()->printLine("(%d)\t%s\t(null)", n, id.c_str());
  }
}

// Published files are not listed: the index can hold far more than a console shows.
void viewFiles(Console&, char*) {}

void viewOptions(Console& console, char*) {
  i4_string name;
  console.adminNameText(name);
  const bool hasPassword = console.hasAdminPassword();
  ServerSettings* settings = serverSettings();
  OutputChannel* out = currentChannel();
  out->printLine("AdminName: %s", name.c_str());
  // The password itself is never shown.
  out->printLine("AdminPass: %s", hasPassword ? "********" : "");
  out->printLine("Port: %d", settings->port_);
  out->printLine("Workers: %d", settings->threads_);
  out->printLine("MaxClients: %d", settings->maxClients_);
  out->printLine("Versions Allowed: %d - %d", settings->minVersion_, settings->maxVersion_);
}

// Lists one server list under its lock, numbered from 1.
void listServers(ServerList& list) {
  currentChannel()->printLine("Num\tName\t\tIP\t\tPort\t\tPingCount");
  i4_lock guard(list.lock());
  int n = 1;
  char buffer[Console::kWordSize];
  for (PtrList::Node* node = list.records().head(); node->item != nullptr; node = node->next, ++n) {
    auto* server = static_cast<ServerMeta*>(node->item);
    const char* name = nameText(*server, buffer);
    i4_string ip;
    ipToText(server->address(), ip);
    currentChannel()->printLine("(%d)\t%s\t%s\t%d\t%d", n, name != nullptr ? name : "(null)", ip.c_str(),
                                static_cast<int>(static_cast<int16_t>(server->port())),
                                static_cast<int>(server->history()));
  }
}

void viewServers(Console&, char*) {
  ServerDiscovery* discovery = serverDiscovery();
  listServers(discovery->knownServers());
  currentChannel()->printLine("Working:");
  listServers(discovery->liveServers());
}

void message(Console&, char* line) {
  // The text starts after the command word and one separator.
  const char* text = std::strlen(line) >= 2 ? line + 2 : "";
  clientTable()->sendTextToAll(text);
}

void password(Console& console, char* line) {
  Words words(line);
  console.setAdmin(words.first, words.second);
}

void stats(Console&, char*) {
  FileIndex* index = fileIndex();
  currentChannel()->printLine("Users: %d\t\tFiles: %d", static_cast<int>(clientTable()->clientCount()),
                              static_cast<int>(index != nullptr ? index->fileCount() : 0));
}

void welcome(Console&, char* line) {
  Words words(line);
  LockedPtrList& texts = serverSettings()->welcomeLines_;
  if (words.first[0] == '\0') {
    i4_lock guard(texts.lock());
    int n = 1;
    for (PtrList::Node* node = texts.head(); node->item != nullptr; node = node->next, ++n)
      currentChannel()->printLine("(%d) %s", n, static_cast<const char*>(node->item));
    return;
  }
  const int32_t number = i4_atoi(words.first);
  if (number == 0) return;
  // The new text follows the number and the one separator after it.
  const int after = words.afterFirst;
  const char* text = after > 0 && line[after] != '\0' ? line + after + 1 : "";
  char* copy = i4_dup(text);
  i4_lock guard(texts.lock());
  int n = 1;
  for (PtrList::Node* node = texts.head(); node->item != nullptr; node = node->next, ++n) {
    if (n == number) {
      free4(node->item);
      node->item = copy;
      return;
    }
  }
  texts.append(copy);
}

void selfTest(Console&, char*) { runSelfTests(); }

void freeHeap(Console&, char*) {
  currentChannel()->printLine("Minimizing the heap.");
  i4_heap_return_now();
}

// The client ID argument of "ip" and "d"; 0 (nothing to do) when it is missing, after
// saying so, or when it reads as 0.
uint32_t clientIdArgument(char* line) {
  Words words(line);
  if (words.first[0] == '\0') {
    currentChannel()->printLine("Need Client ID");
    return 0;
  }
  return readClientId(words.first);
}

// Runs use on the connected client with this ID under the client-list lock, so the
// client cannot go meanwhile; false when there is none.
template <class Use>
bool withClient(uint32_t id, Use use) {
  ClientTable* table = clientTable();
  i4_lock guard(table->clientListLock());
  ClientConnection* client = table->findById(id);
  if (client != nullptr) use(*client);
  return client != nullptr;
}

void clientIp(Console&, char* line) {
  const uint32_t id = clientIdArgument(line);
  if (id == 0) return;
  i4_string address;
  if (id > kMaxLowId) {
    // A high ID is the client's own address.
    ipToText(id, address);
    currentChannel()->printLine("IP: %s", address.c_str());
    return;
  }
  if (!withClient(id, [&](ClientConnection& client) { client.peerAddressText(address); }))
    currentChannel()->printLine("No such client");
  else
    currentChannel()->printLine("IP: %s", address.is_null() ? "unknown" : address.c_str());
}

// A discovery pass now (the maintenance cycle keeps its own timing).
void discoverServers(Console&, char*) {
  if (!serverSettings()->isPublic_) {
    currentChannel()->printLine("Not public: no discovery (the setting public is off)");
    return;
  }
  serverDiscovery()->passNow();
}

void disconnect(Console&, char* line) {
  const uint32_t id = clientIdArgument(line);
  if (id == 0) return;
  const bool found = withClient(id, [](ClientConnection& client) { client.setClosing(); });
  currentChannel()->printLine(found ? "Client Disconnected." : "No such client");
}

}  // namespace

ServerConsole::ServerConsole() {
  addCommand("?", showHelp);
  addCommand("q", quit, {"q\t\t: quit"});
  addCommand("vc", viewClients, {"vc\t\t: view all clients connected."});
  addCommand("vf", viewFiles, {"vf\t\t: view all files published."});
  addCommand("vo", viewOptions, {"vo\t\t: view the optional settings."});
  addCommand("vs", viewServers, {"vs\t\t: view known servers."});
  addCommand("m", message,
             {"m message\t: broadcast a message to all clients", "\tExample: m hello out there"});
  addCommand(
      "pass", password,
      {"pass (name password)\t: sets the name and password to allow a remote controller",
       "\t\t of this server. If name and password are left blank then the username",
       "\t\t and password are cleared and no remote control is allowed.", "\tExample: pass pim pimword"});
  addCommand("g", stats, {"g\t\t: get server stats"});
  addCommand("wel", welcome, {"wel (# newMessage)\t: Change or view the welcome strings."});
  addCommand("test", selfTest);
  addCommand("free", freeHeap);
  addCommand("ip", clientIp, {"ip #\t\t: get IP of the client ID"});
  addCommand("d", disconnect, {"d #\t\t: disconnect from client ID"});
  addCommand("ds", discoverServers, {"ds\t\t: find other servers now (a discovery pass)"});
}

ServerConsole* serverConsole() {
  static ServerConsole console;
  return &console;
}
