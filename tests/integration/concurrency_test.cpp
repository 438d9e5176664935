// Many clients at once against the real server: 40 clients, each from its own
// loopback address (so each gets a high ID), log in, publish, search files and users,
// ask for sources and callbacks and leave, all at the same moment, in two rounds. Every client must get
// exactly its own answers, the server must stay up and end normally, and the index must be empty once
// everyone left. In a sanitizer build the server's standard error must hold no sanitizer report (the
// ThreadSanitizer build runs this test for data races).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/search_node.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

constexpr int kClients = 40;
constexpr int kRounds = 2;
constexpr int kFilesPerRound = 3;
constexpr uint32_t kSharedFile = 999999;  // published by every client
// Sanitizer builds run the server many times slower: every wait is generous.
constexpr int kWaitMs = 30000;

std::string addressOf(int client) { return "127.0.1." + std::to_string(client + 1); }
std::string ownWord(int client) { return "client" + std::to_string(client); }
uint32_t ownFile(int client, int n) { return static_cast<uint32_t>(client * 100 + n); }

// A file search for one word: the results page, or ok false when none came.
ResultsPage searchWord(TestClient& client, const std::string& word) {
  if (!client.send(0x16, searchBytes(new SN_AnyString(word.c_str())))) return ResultsPage();
  std::optional<ClientFrame> frame = client.readUntil(0x33, kWaitMs);
  return frame ? readResults(*frame) : ResultsPage();
}

// The client IDs of the sources answer for a file, or none when no answer came.
std::optional<std::vector<uint32_t>> sourcesOf(TestClient& client, uint32_t file) {
  const std::string hash = fileHash(file);
  if (!client.send(0x19, hash)) return std::nullopt;
  std::optional<ClientFrame> frame = client.readUntil(0x42, kWaitMs);
  if (!frame || frame->body.size() < 17 || frame->body.compare(0, 16, hash) != 0) return std::nullopt;
  const size_t count = static_cast<uint8_t>(frame->body[16]);
  if (frame->body.size() != 17 + 6 * count) return std::nullopt;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(readU32(frame->body, 17 + 6 * i));
  return ids;
}

// One client's whole session; gives what went wrong, or "" when all was right.
std::string runClient(int index, uint16_t port, std::latch& start) {
  const std::string address = addressOf(index);
  TestListener listener(address.c_str());
  TestClient client;
  start.arrive_and_wait();  // everyone connects at the same moment
  if (!listener.ok()) return "no listener on " + address;
  if (!client.connect(port, kWaitMs, address.c_str())) return "no connection";

  LoginInfo info;
  info.hashByte = static_cast<uint8_t>(0x40 + index);
  info.port = listener.port();
  info.name = "racer" + std::to_string(index);
  const uint32_t id = client.login(info, kWaitMs);
  if (id != addressId(address.c_str())) return "login gave ID " + std::to_string(id);

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Meta>> files;
    for (int k = 0; k < kFilesPerRound; ++k)
      files.push_back(fileRecord(ownFile(index, round * kFilesPerRound + k),
                                 ownWord(index) + " concurrency part" + std::to_string(k) + ".bin"));
    files.push_back(fileRecord(kSharedFile, "concurrency shared.bin"));
    std::vector<Meta*> list;
    for (auto& f : files) list.push_back(f.get());
    if (!client.send(0x15, recordListBytes(list))) return "publish not sent";

    // Requests are handled in order on one connection: the files are in by now.
    ResultsPage own = searchWord(client, ownWord(index));
    const size_t expected = static_cast<size_t>((round + 1) * kFilesPerRound);
    if (!own.ok || own.records.size() != expected || own.more != 0)
      return "round " + std::to_string(round) + ": own search gave " + std::to_string(own.records.size()) +
             " records (ok " + std::to_string(own.ok) + ")";
    for (auto& record : own.records)
      if (recordName(*record).rfind(ownWord(index) + " ", 0) != 0 || record->clientId() != id)
        return "own search gave another client's record " + recordName(*record);

    std::optional<std::vector<uint32_t>> shared = sourcesOf(client, kSharedFile);
    if (!shared) return "no sources answer for the shared file";
    // Offered again every round, it is still one source of this client's.
    if (shared->size() < 230 && std::count(shared->begin(), shared->end(), id) != 1)
      return "the shared file lists this client " +
             std::to_string(std::count(shared->begin(), shared->end(), id)) + " times";
    std::optional<std::vector<uint32_t>> mine = sourcesOf(client, ownFile(index, round * kFilesPerRound));
    if (!mine || *mine != std::vector<uint32_t>{id}) return "own file's sources are wrong";

    ResultsPage common = searchWord(client, "concurrency");
    if (!common.ok || common.records.size() < expected + 1) return "common search gave too little";

    // The user search reads every client's record while others log in and leave.
    if (!client.send(0x1A, searchBytes(new SN_StringTag("racer", tagIdText(kTagName)))))
      return "user search not sent";
    std::optional<ClientFrame> users = client.readUntil(0x43, kWaitMs);
    std::vector<std::unique_ptr<Meta>> found;
    size_t offset = 0;
    if (!users || !readRecordList(users->body, offset, found)) return "no user search answer";
    if (std::none_of(found.begin(), found.end(), [&](auto& r) { return recordName(*r) == info.name; }))
      return "the user search misses this client";
    // A callback to the next client, which may have left already: either way no answer
    // is awaited; whatever comes is skipped by the later reads.
    if (!client.send(0x1C, u32(addressId(addressOf((index + 1) % kClients).c_str()))))
      return "callback not sent";
  }

  if (index % 2 == 0) client.send(0x18);  // half say goodbye, half just go
  client.close();
  return std::string();
}

// Any report of a sanitizer in the server's standard error.
bool hasSanitizerReport(const std::string& errors) {
  return errors.find("WARNING: ThreadSanitizer") != std::string::npos ||
         errors.find("ERROR: AddressSanitizer") != std::string::npos ||
         errors.find("runtime error:") != std::string::npos;
}

TEST(Concurrency, ManyClientsLogInPublishSearchAndLeaveAtOnce) {
  fillTagTable();  // before the client threads use the record classes
  ServerProcess server;
  server.writeSettings("console=false\nmaxClients=200\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port(), kWaitMs));
  const uint16_t port = static_cast<uint16_t>(server.port());

  std::vector<std::string> problems(kClients);
  {
    std::latch start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] { problems[i] = runClient(i, port, start); });
    for (std::thread& t : threads) t.join();
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(problems[i], "") << "client " << i;
  ASSERT_TRUE(server.running());

  // Everyone left: their files leave the index (the pool destroys departed
  // connections at its next passes).
  TestClient checker;
  ASSERT_TRUE(checker.connect(port, kWaitMs));
  ASSERT_NE(checker.login(LoginInfo(), kWaitMs), 0u);
  bool empty = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int attempt = 0; attempt < 300 && !empty && std::chrono::steady_clock::now() < deadline; ++attempt) {
    // (A sources request would go unanswered for a hash no longer held: search instead.)
    ResultsPage page = searchWord(checker, "concurrency");
    empty = page.ok && page.records.empty();
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(empty) << "files of departed clients are still indexed";
  checker.close();

  ASSERT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kWaitMs), 1);
  const std::string errors = server.errors();
  EXPECT_FALSE(hasSanitizerReport(errors)) << errors.substr(0, 20000);
}

}  // namespace
