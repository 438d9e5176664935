// Compressed frames against the real server: what a client that announces them gets
// with the setting on and off, a compressed offer against its plain twin, and damaged
// compressed frames, which drop only their sender. Frames are packed and unpacked
// with zlib itself, never with the server's codec.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/records/meta.h"
#include "server/search/search_node.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/zlib_bytes.h"

namespace {

// Runs a real server per test, with the compression setting on or off, and talks to it through
// test clients as publishers and searchers. A publisher logs in, offers generated files and passes
// a barrier, so the offer has been handled before another client searches. Searchers then read
// result pages, whose bodies are compared in inflated form while a separate flag tells whether the
// frame was packed. The damaged-frame test keeps one healthy client connected throughout and
// searches with it after every bad frame.
constexpr uint8_t kLogin = 0x01;
constexpr uint8_t kOffer = 0x15;
constexpr uint8_t kSearch = 0x16;
constexpr uint8_t kListRooms = 0x1D;
constexpr uint8_t kMoreResults = 0x21;
constexpr uint8_t kResults = 0x33;
constexpr uint8_t kText = 0x38;
constexpr uint8_t kRoomList = 0x39;
constexpr uint8_t kId = 0x40;

// A server on free ports with these settings lines (console off).
std::unique_ptr<ServerProcess> startServer(const std::string& lines) {
  // Gives nullptr when the process does not start or its port never listens, so each test asserts
  // on the pointer before using it. The settings passed in must be whole lines, as they are
  // appended right after the console line.
  auto server = std::make_unique<ServerProcess>();
  server->writeSettings("console=false\n" + lines);
  if (!server->start() || !server->waitListening(server->port())) return nullptr;
  return server;
}

// An offer of count files whose names, sizes and hashes follow from their number.
std::string offerOf(uint32_t count) {
  std::vector<std::unique_ptr<Meta>> records;
  std::vector<Meta*> pointers;
  static const char* const kWords[] = {"gold", "river", "night", "amber", "echo", "tide"};
  for (uint32_t n = 0; n < count; ++n) {
    std::string name =
        std::string("track ") + std::to_string(n) + " " + kWords[n % 6] + " " + kWords[(n / 6) % 6] + ".mp3";
    records.push_back(fileRecord(n + 1, name, static_cast<int32_t>(1000 + n * 37)));
    pointers.push_back(records.back().get());
  }
  return recordListBytes(pointers);
}

// Logs in (with the capability tag when capabilities >= 0) and gives the ID message.
std::optional<ClientFrame> logIn(TestClient& client, uint16_t announcedPort, int32_t capabilities,
                                 uint8_t hashByte) {
  LoginInfo info;
  info.hashByte = hashByte;
  info.port = announcedPort;
  info.capabilities = capabilities;
  if (!client.send(kLogin, loginBody(info))) return std::nullopt;
  return client.readUntil(kId, 15000);
}

// The room list answer comes after the answers to everything sent before it.
bool barrier(TestClient& client) {
  return client.send(kListRooms) && client.readUntil(kRoomList).has_value();
}

// The word "track" is in each name offerOf makes, so this search matches every file published
// here.
std::string everything() { return searchBytes(new SN_AnyString("track")); }

TEST(CompressionTest, OffAnnouncedCapabilityChangesNoByte) {
  auto server = startServer("welcome[0]=" + std::string(3000, 'w') + "\n");
  ASSERT_NE(server, nullptr);
  const uint16_t port = static_cast<uint16_t>(server->port());
  TestListener listener;
  TestClient publisher;
  ASSERT_TRUE(publisher.connect(port));
  ASSERT_TRUE(logIn(publisher, listener.port(), -1, 0x21).has_value());
  ASSERT_TRUE(publisher.send(kOffer, offerOf(300)));
  ASSERT_TRUE(barrier(publisher));

  TestClient asker;
  ASSERT_TRUE(asker.connect(port, 5000, "127.0.0.2"));
  std::optional<ClientFrame> id = logIn(asker, 0, 1, 0x22);
  ASSERT_TRUE(id.has_value());
  // With the setting on, the same message has 8 bytes, the flags following the ID. The asker
  // announces bit 0x01 here, so the short form shows that the setting decides, not the client.
  EXPECT_EQ(id->body.size(), 4u) << "the ID message keeps its 4-byte form";
  std::optional<ClientFrame> welcome = asker.readUntil(kText);
  ASSERT_TRUE(welcome.has_value());
  // The first text has already been read, so the long welcome is looked for as the last of those
  // still arriving. The emptiness check must come before back(), which is undefined on an empty
  // vector.
  std::vector<ClientFrame> texts = asker.drain(300);
  ASSERT_FALSE(texts.empty());
  EXPECT_FALSE(texts.back().compressed);
  // The text body is a 2-byte length and then the characters, 3002 bytes in all.
  EXPECT_EQ(texts.back().body, u16(3000) + std::string(3000, 'w'));

  ASSERT_TRUE(asker.send(kSearch, everything()));
  std::optional<ClientFrame> page = asker.readUntil(kResults);
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->compressed);
  // Of the 300 matching files the first page carries 201; the others would have to be asked for
  // with kMoreResults.
  EXPECT_EQ(readResults(*page).records.size(), 201u);

  // A compressed frame is a bad marker while the setting is off.
  ASSERT_TRUE(asker.sendCompressed(kSearch, zlibPack(everything())));
  // The search before this was answered on the same connection, so the close follows from the
  // compressed frame and not from the login.
  EXPECT_TRUE(asker.waitClosed());
}

TEST(CompressionTest, LargeAnswersGoCompressedOnlyToClientsThatAsked) {
  auto server = startServer("compression=true\nwelcome[0]=" + std::string(3000, 'w') + "\n");
  ASSERT_NE(server, nullptr);
  const uint16_t port = static_cast<uint16_t>(server->port());
  TestListener listener;
  TestClient publisher;
  ASSERT_TRUE(publisher.connect(port));
  ASSERT_TRUE(logIn(publisher, listener.port(), -1, 0x31).has_value());
  ASSERT_TRUE(publisher.send(kOffer, offerOf(300)));
  ASSERT_TRUE(barrier(publisher));

  struct Searcher {
    const char* what;
    const char* from;
    int32_t capabilities;
    bool compressed;
  };
  // The second case sends 6, which is bits 0x02 and 0x04 without 0x01: the tag is present but does
  // not ask for compression. The packed case comes first because its page becomes the reference
  // for the other two.
  const Searcher searchers[] = {
      {"announces bit 0x01", "127.0.0.2", 1, true},
      {"announces other bits only", "127.0.0.3", 6, false},
      {"has no capability tag", "127.0.0.4", -1, false},
  };
  std::string firstPage;
  for (const Searcher& s : searchers) {
    TestClient client;
    ASSERT_TRUE(client.connect(port, 5000, s.from)) << s.what;
    std::optional<ClientFrame> id = logIn(client, 0, s.capabilities, 0x40);
    ASSERT_TRUE(id.has_value()) << s.what;
    // Every client learns the server's flags; those who know only the ID ignore them.
    ASSERT_EQ(id->body.size(), 8u) << s.what;
    // The flags sit at offset 4, behind the 4-byte ID, and are the same whatever the client
    // announced.
    EXPECT_EQ(readU32(id->body, 4), 1u) << s.what;
    EXPECT_FALSE(id->compressed) << s.what;

    std::optional<ClientFrame> welcome = client.readUntil(kText);
    ASSERT_TRUE(welcome.has_value()) << s.what;  // the version line, short: never packed
    EXPECT_FALSE(welcome->compressed) << s.what;
    std::optional<ClientFrame> longText = client.readUntil(kText);
    ASSERT_TRUE(longText.has_value()) << s.what;
    // Only the framing may differ between clients; the body check after it holds for all three,
    // since a packed body is compared once inflated.
    EXPECT_EQ(longText->compressed, s.compressed) << s.what;
    EXPECT_EQ(longText->body, u16(3000) + std::string(3000, 'w')) << s.what;

    ASSERT_TRUE(client.send(kSearch, everything())) << s.what;
    std::optional<ClientFrame> page = client.readUntil(kResults);
    ASSERT_TRUE(page.has_value()) << s.what;
    EXPECT_EQ(page->compressed, s.compressed) << s.what;
    if (s.compressed) {
      EXPECT_LT(page->wireBytes * 2, page->body.size()) << "a page of records packs well";
    }
    EXPECT_EQ(readResults(*page).records.size(), 201u) << s.what;
    // The first searcher gets its page compressed, so later plain pages are compared with an
    // inflated one. That ties both forms to the same content and record order.
    if (firstPage.empty())
      firstPage = page->body;
    else
      EXPECT_EQ(page->body, firstPage) << s.what << ": the same page, byte for byte";
  }
}

// Every page of a search for all files, bodies as inflated.
std::vector<std::string> allPages(TestClient& client) {
  std::vector<std::string> pages;
  // A failed send gives back the pages so far without a failure of its own; the caller notices
  // through the file count and the comparison of both lists.
  if (!client.send(kSearch, everything())) return pages;
  for (;;) {
    std::optional<ClientFrame> page = client.readUntil(kResults, 10000);
    if (!page) {
      ADD_FAILURE() << "a page did not come";
      return pages;
    }
    pages.push_back(page->body);
    // The last byte of a page tells whether more results wait, and 0 ends the loop. The empty
    // check guards back() and also ends the loop on a page without a body.
    if (page->body.empty() || page->body.back() == 0) return pages;
    if (!client.send(kMoreResults)) return pages;
  }
}

TEST(CompressionTest, CompressedOfferIsIndexedAsItsPlainTwin) {
  // Both servers get the same settings, so the form in which the offer travels is the difference
  // under test on the publishing side.
  auto packedServer = startServer("compression=true\n");
  auto plainServer = startServer("compression=true\n");
  ASSERT_NE(packedServer, nullptr);
  ASSERT_NE(plainServer, nullptr);
  const std::string offer = offerOf(10000);
  const std::string stream = zlibPack(offer);
  // Makes sure the stream is under a third of the offer's size, so the packed path is tried with a
  // real expansion.
  ASSERT_LT(stream.size() * 3, offer.size());

  // One announced port for both publishers, so their results carry the same source.
  TestListener listener;
  TestClient packedPublisher, plainPublisher, packedSearcher, plainSearcher;
  ASSERT_TRUE(packedPublisher.connect(static_cast<uint16_t>(packedServer->port())));
  ASSERT_TRUE(plainPublisher.connect(static_cast<uint16_t>(plainServer->port())));
  ASSERT_TRUE(logIn(packedPublisher, listener.port(), 1, 0x51).has_value());
  ASSERT_TRUE(logIn(plainPublisher, listener.port(), 1, 0x51).has_value());
  ASSERT_TRUE(packedPublisher.sendCompressed(kOffer, stream));
  ASSERT_TRUE(plainPublisher.send(kOffer, offer));
  // Both barriers must pass before any search, or a page could be built while an offer is still
  // being indexed.
  ASSERT_TRUE(barrier(packedPublisher));
  ASSERT_TRUE(barrier(plainPublisher));

  ASSERT_TRUE(packedSearcher.connect(static_cast<uint16_t>(packedServer->port()), 5000, "127.0.0.2"));
  ASSERT_TRUE(plainSearcher.connect(static_cast<uint16_t>(plainServer->port()), 5000, "127.0.0.2"));
  ASSERT_TRUE(logIn(packedSearcher, 0, 1, 0x52).has_value());
  // This searcher has no capability tag while the packed one announces bit 0x01, so the comparison
  // covers the answers' framing as well as the offer's.
  ASSERT_TRUE(logIn(plainSearcher, 0, -1, 0x52).has_value());
  const std::vector<std::string> packedPages = allPages(packedSearcher);
  const std::vector<std::string> plainPages = allPages(plainSearcher);
  size_t files = 0;
  // Each page starts with its record count as a u32. The sum proves that the plain side is
  // complete, so equal lists cannot merely be equally short.
  for (const std::string& page : plainPages) files += readU32(page, 0);
  EXPECT_EQ(files, 10000u);
  EXPECT_EQ(packedPages, plainPages);
}

// One bad frame: what labels a failing check, and the opcode travels outside the compressed
// stream.
struct Damaged {
  const char* what;
  uint8_t opcode;
  std::string stream;  // what follows the opcode
};

std::vector<Damaged> damagedFrames() {
  const std::string offer = offerOf(50);
  const std::string good = zlibPack(offer);
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
  std::string badCheck = good;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);
  return {
      {"a flipped byte inside the stream", kOffer, flipped},
      {"a wrong checksum", kOffer, badCheck},
      {"a stream cut short", kOffer, good.substr(0, good.size() - 9)},
      {"bytes after the stream's end", kOffer, good + "tail"},
      {"no stream at all", kOffer, std::string()},
      {"a raw deflate stream without the zlib header", kOffer, good.substr(2)},
      {"inflating one byte past the frame limit", kOffer, zlibPack(std::string(8u * 1024 * 1024, '\0'), 9)},
      {"a far larger bomb", kSearch, zlibPack(std::string(64u * 1024 * 1024, 'a'), 9)},
      {"a whole stream of an offer cut inside its first record", kOffer, zlibPack(offer.substr(0, 20))},
  };
}

TEST(CompressionTest, DamagedCompressedFramesDropOnlyTheirSender) {
  auto server = startServer("compression=true\n");
  ASSERT_NE(server, nullptr);
  const uint16_t port = static_cast<uint16_t>(server->port());
  TestListener listener;
  TestClient keeper;
  ASSERT_TRUE(keeper.connect(port));
  ASSERT_TRUE(logIn(keeper, listener.port(), 1, 0x61).has_value());
  // With 300 files the keeper's first page is full at 201 records, the count expected again after
  // every damaged frame.
  ASSERT_TRUE(keeper.send(kOffer, offerOf(300)));
  ASSERT_TRUE(barrier(keeper));

  for (const Damaged& d : damagedFrames()) {
    TestClient bad;
    ASSERT_TRUE(bad.connect(port, 5000, "127.0.0.2")) << d.what;
    ASSERT_TRUE(logIn(bad, 0, 1, 0x62).has_value()) << d.what;
    ASSERT_TRUE(bad.sendCompressed(d.opcode, d.stream)) << d.what;
    // Waiting for the close first means the server has dealt with the bad frame before the
    // keeper's search is sent.
    EXPECT_TRUE(bad.waitClosed(10000)) << d.what;

    // The keeper is still served, with all its files, compressed as before.
    ASSERT_TRUE(keeper.send(kSearch, everything())) << d.what;
    std::optional<ClientFrame> page = keeper.readUntil(kResults);
    ASSERT_TRUE(page.has_value()) << d.what;
    EXPECT_TRUE(page->compressed) << d.what;
    EXPECT_EQ(readResults(*page).records.size(), 201u) << d.what;
  }
  // A frame that inflates to exactly the limit (8 MiB of opcode and fields) is taken:
  // an ignored message (u32, string) followed by filler.
  TestClient big;
  ASSERT_TRUE(big.connect(port, 5000, "127.0.0.3"));
  ASSERT_TRUE(logIn(big, 0, 1, 0x63).has_value());
  std::string fields = u32(7) + wireText("at the limit");
  // The opcode takes one byte of the limit, so the fields get 8388607 and the total is exactly
  // 8388608. Resizing keeps the valid start and pads behind it.
  fields.resize(8u * 1024 * 1024 - 1, 'f');
  ASSERT_TRUE(big.sendCompressed(0x20, zlibPack(fields)));
  // An answered room list shows that the connection outlived the frame, as the message itself gets
  // no reply to wait for.
  EXPECT_TRUE(barrier(big));
}

}  // namespace
