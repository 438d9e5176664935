// The client library: the search text form and its bytes, the publish list, the
// framing over a loopback socket and the readers of the server's messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/records/meta_tag.h"
#include "server/search/search_node.h"
#include "tools/client/byte_stream.h"
#include "tools/client/frame_socket.h"
#include "tools/client/publish_file.h"
#include "tools/client/search_parser.h"
#include "tools/client/server_messages.h"

namespace {

// Checks the client library in one process, with wire bytes written as hex text and turned into
// bytes and back by hexBytes() and hexOf(). The search cases encode a text, compare the bytes and
// hand them to the server's own reader. The publish cases turn lines into Meta records and look at
// their tags. The framing cases let a raw loopback socket feed a FrameSocket, and the last group
// calls the body readers directly. Parsers and readers answer true or false and fill output
// arguments, so most cases check both.
std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string two;
  while (in >> two) out.push_back(static_cast<uint8_t>(std::stoul(two, nullptr, 16)));
  return out;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for a blank, two digits and the closing zero. The first byte gets no blank, so e3 and 03
  // give "e3 03".
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%s%02x", out.empty() ? "" : " ", b);
    out += two;
  }
  return out;
}

// ---- search text form ----------------------------------------------------------

struct EncodeCase {
  const char* text;
  const char* hex;
};

class SearchEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SearchEncode, GivesTheByteFormAndTheServerReadsItWhole) {
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(encodeSearch(GetParam().text, bytes, error)) << error;
  // The expected text goes through hexBytes() and hexOf() too, so extra blanks in a case make no
  // difference.
  EXPECT_EQ(hexOf(bytes), hexOf(hexBytes(GetParam().hex)));
  // The server's own reader takes exactly these bytes back as one tree.
  ByteStream stream(bytes);
  std::unique_ptr<SearchNode> back(readSearchNode(stream));
  ASSERT_NE(back, nullptr);
  // Bytes left over would mean that the tree was complete before the encoded text was.
  EXPECT_EQ(stream.remaining(), 0u);
}

// A joining node comes before its two sides: 00 00 for and, 00 01 for or, 00 02 for and-not. Then
// 01 starts a word, 02 a text compared with a tag, 03 a number compare and 04 stands for the star.
// Text has a two-byte length, low byte first, so abc is 01 03 00 61 62 63. A number takes four
// bytes, then one for the compare: = 00, > 01, < 02, >= 03, <= 04, != 05. The tag name comes last.
INSTANTIATE_TEST_SUITE_P(
    Expressions, SearchEncode,
    ::testing::Values(EncodeCase{"abc", "01 03 00 61 62 63"},
                      // Words are and-ed, folded to the left; "and" may be written.
                      EncodeCase{"abc def", "00 00 01 03 00 61 62 63 01 03 00 64 65 66"},
                      EncodeCase{"abc AND def", "00 00 01 03 00 61 62 63 01 03 00 64 65 66"},
                      EncodeCase{"a b c", "00 00 00 00 01 01 00 61 01 01 00 62 01 01 00 63"},
                      EncodeCase{"a|b", "00 01 01 01 00 61 01 01 00 62"},
                      EncodeCase{"a ! b", "00 02 01 01 00 61 01 01 00 62"},
                      // | and ! bind tighter than and, and chain to the left.
                      EncodeCase{"a b|c", "00 00 01 01 00 61 00 01 01 01 00 62 01 01 00 63"},
                      EncodeCase{"a|b!c", "00 02 00 01 01 01 00 61 01 01 00 62 01 01 00 63"},
                      EncodeCase{"(a b)|c", "00 01 00 00 01 01 00 61 01 01 00 62 01 01 00 63"},
                      // Tag names: display names in any case become the one-byte id text.
                      EncodeCase{"@Type=Audio", "02 05 00 41 75 64 69 6f 01 00 03"},
                      EncodeCase{"@format=\"mp 3\"", "02 04 00 6d 70 20 33 01 00 04"},
                      EncodeCase{"@Bogus=x", "02 01 00 78 05 00 42 6f 67 75 73"},
                      EncodeCase{"size>1000", "03 e8 03 00 00 01 01 00 02"},
                      EncodeCase{"SIZE>=-1", "03 ff ff ff ff 03 01 00 02"},
                      EncodeCase{"size=3", "03 03 00 00 00 00 01 00 02"},
                      EncodeCase{"size<2", "03 02 00 00 00 02 01 00 02"},
                      EncodeCase{"size<=7", "03 07 00 00 00 04 01 00 02"},
                      EncodeCase{"size!=5", "03 05 00 00 00 05 01 00 02"},
                      EncodeCase{"availability>1", "03 01 00 00 00 01 01 00 15"},
                      EncodeCase{"bitrate>128", "03 80 00 00 00 01 07 00 62 69 74 72 61 74 65"},
                      EncodeCase{"*", "04"},
                      // Quotes keep blanks and stop a text from being a keyword or a compare.
                      EncodeCase{"\"two words\"", "01 09 00 74 77 6f 20 77 6f 72 64 73"},
                      EncodeCase{"\"size>5\"", "01 06 00 73 69 7a 65 3e 35"},
                      EncodeCase{"\"and\"", "01 03 00 61 6e 64"},
                      // Not a compare: the right side is no number.
                      EncodeCase{"abc=def", "01 07 00 61 62 63 3d 64 65 66"},
                      EncodeCase{"beatles @Format=mp3 size>1000",
                                 "00 00 00 00 01 07 00 62 65 61 74 6c 65 73 02 03 00 6d 70 33 01 00 04 "
                                 "03 e8 03 00 00 01 01 00 02"}));

TEST(SearchParse, RefusesMalformedTextWithAReason) {
  // 99999999999 does not fit the four bytes of a number compare. It is refused, while abc=def,
  // whose right side is no number, is taken as a plain word.
  const char* bad[] = {"",         "   ",  "(a",    "a)",  "a|",     "|a", "a and",
                       "and a",    "a ! ", "@Type", "@=x", "\"open", "()", "size>99999999999",
                       "a (and b)"};
  for (const char* text : bad) {
    std::string error;
    std::unique_ptr<SearchNode> root(parseSearch(text, error));
    EXPECT_EQ(root, nullptr) << "'" << text << "'";
    EXPECT_FALSE(error.empty()) << "'" << text << "'";
  }
}

TEST(SearchParse, BoundsTheNestingAtWhatTheServerReads) {
  std::string words;
  // The loop starts at 1 and adds 63 words, so with the last w there are 64. Words fold to the
  // left, one level for each further word, which makes the depth equal to the number of words. One
  // more word goes over the bound.
  for (int i = 1; i < kMaxSearchDepth; ++i) words += "w ";
  std::string error;
  std::unique_ptr<SearchNode> deepest(parseSearch(words + "w", error));  // depth 64
  ASSERT_NE(deepest, nullptr) << error;
  std::unique_ptr<SearchNode> tooDeep(parseSearch(words + "w w", error));
  EXPECT_EQ(tooDeep, nullptr);
  EXPECT_NE(error.find("deep"), std::string::npos);
}

// ---- publish list --------------------------------------------------------------

const char kHash[] = "000102030405060708090a0b0c0d0e0f";

std::string stringTag(Meta& record, int32_t id) {
  const void* value = record.getTagValue(tagIdText(id));
  return value ? static_cast<const char*>(value) : "<none>";
}

TEST(PublishFile, ReadsEveryFieldIntoTheWellKnownTags) {
  std::unique_ptr<Meta> record;
  std::string error;
  // The carriage return at the end stands for a file with Windows line ends. The check for mp3
  // below fails if it stays in the last field.
  ASSERT_TRUE(parsePublishLine(std::string(kHash) + "\tsong one.mp3\t4000000\tAudio\tmp3\r", record, error))
      << error;
  ASSERT_NE(record, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(record->hash()[i], i);
  EXPECT_EQ(stringTag(*record, kTagName), "song one.mp3");
  EXPECT_EQ(record->getIntTag(tagIdText(kTagSize)), 4000000);
  EXPECT_EQ(stringTag(*record, kTagType), "Audio");
  EXPECT_EQ(stringTag(*record, kTagFormat), "mp3");
  // Name, size, type and format; the hash is held outside the tags.
  EXPECT_EQ(record->tags().count(), 4);
}

TEST(PublishFile, OptionalFieldsAndTheLargestSize) {
  std::unique_ptr<Meta> record;
  std::string error;
  // The hash may be written in capitals, and type and format may be left out, which leaves two
  // tags.
  ASSERT_TRUE(parsePublishLine("000102030405060708090A0B0C0D0E0F\tx\t4294967295", record, error)) << error;
  EXPECT_EQ(record->tags().count(), 2);
  EXPECT_EQ(record->hash()[15], 0x0F);
  EXPECT_EQ(record->getIntTag(tagIdText(kTagSize)), -1);  // the 32 bits of 2^32-1
  // An empty fourth field gives no type tag at all, yet still counts as a field, so avi lands in
  // the format.
  ASSERT_TRUE(parsePublishLine(std::string(kHash) + "\tx\t1\t\tavi", record, error)) << error;
  EXPECT_EQ(stringTag(*record, kTagType), "<none>");
  EXPECT_EQ(stringTag(*record, kTagFormat), "avi");
}

TEST(PublishFile, SkipsBlankAndCommentLines) {
  for (const char* line : {"", "   ", "\t", "# a comment", "  # indented", "\r"}) {
    std::unique_ptr<Meta> record;
    std::string error;
    EXPECT_TRUE(parsePublishLine(line, record, error)) << "'" << line << "'";
    // A skipped line returns true with a null record. Callers must look at the record and not just
    // at the result.
    EXPECT_EQ(record, nullptr);
  }
}

TEST(PublishFile, RefusesBadLines) {
  const std::string h = kHash;
  const std::string bad[] = {
      h + "\tname",                          // no size
      h + "\tname\t1\ttype\tformat\textra",  // six fields
      h.substr(1) + "\tname\t1",             // 31 digits
      "g" + h.substr(1) + "\tname\t1",       // not hex
      h + "\t\t1",                           // empty name
      h + "\tname\t12a",                     // bad size
      h + "\tname\t-1",                      // negative
      h + "\tname\t4294967296",              // too big
      h + " name 1",                         // blanks are not separators
  };
  for (const std::string& line : bad) {
    std::unique_ptr<Meta> record;
    std::string error;
    EXPECT_FALSE(parsePublishLine(line, record, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
    // The record stays null, so no half-read entry is handed out.
    EXPECT_EQ(record, nullptr) << line;
  }
}

TEST(PublishFile, AFileIsAllOrNothingAndNamesTheBadLine) {
  const std::string h = kHash;
  // Four lines with entries, a comment and a blank one give two records.
  std::istringstream good("# list\n" + h + "\ta\t1\n\n" + h + "\tb\t2\tVideo\n");
  Records records;
  std::string error;
  ASSERT_TRUE(readPublishFile(good, records, error)) << error;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(stringTag(*records[1], kTagName), "b");

  std::istringstream bad(h + "\ta\t1\n" + h + "\tb\t2\nnot a line\n");
  EXPECT_FALSE(readPublishFile(bad, records, error));
  // Lines count from 1, and the two good lines before the bad one are counted.
  EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
  // The vector still holds the two records of the good file, since the same one was passed again.
  EXPECT_EQ(records.size(), 2u);  // nothing of the bad file was added

  EXPECT_FALSE(loadPublishFile("/nonexistent/list.txt", records, error));
}

TEST(PublishFile, GeneratedRecordsAreRepeatableAndDistinct) {
  Records a = generateRecords(50, "take"), b = generateRecords(50, "take"), c = generateRecords(1, "other");
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(stringTag(*a[0], kTagName), "take-1.mp3");
  EXPECT_EQ(stringTag(*a[0], kTagType), "Audio");
  EXPECT_EQ(hexHash(a[7]->hash()), hexHash(b[7]->hash()));
  EXPECT_EQ(a[7]->getIntTag(tagIdText(kTagSize)), b[7]->getIntTag(tagIdText(kTagSize)));
  // The prefix takes part in the hash, so sets made with different prefixes do not share their
  // first file.
  EXPECT_NE(hexHash(a[0]->hash()), hexHash(c[0]->hash()));
  for (size_t i = 1; i < a.size(); ++i) EXPECT_NE(hexHash(a[i]->hash()), hexHash(a[i - 1]->hash()));
}

// ---- framing over loopback -----------------------------------------------------

// A loopback peer that plays the server: the test writes raw bytes to the client.
class FramePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    // The port was left at 0, so the system picked a free one, and getsockname reads it back for
    // the connect.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // This works in one thread because the listen queue completes the connection before accept is
    // called.
    ASSERT_TRUE(client_.connect("127.0.0.1", ntohs(address.sin_port), 2000)) << client_.lastError();
    peer_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    timeval limit{5, 0};  // no read of the peer may block the test for long
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void TearDown() override {
    // Below zero when accept was not reached or the test closed the peer itself.
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  void put(const std::string& hex) {
    std::vector<uint8_t> bytes = hexBytes(hex);
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  int listener_ = -1;
  int peer_ = -1;
  FrameSocket client_;
};

TEST_F(FramePeer, APartFrameWaitsAcrossATimeoutAndTwoFramesComeApart) {
  Frame frame;
  // The first frame is e3, the length 03 00 00 00, opcode 38 and the body 00 00; the length counts
  // the opcode and the body. It is cut inside the length and again inside the body, so the bytes
  // already read must be kept across each timeout.
  put("e3 03 00");
  EXPECT_EQ(client_.receive(frame, 50), ReceiveStatus::kTimeout);
  put("00 00 38 00");
  EXPECT_EQ(client_.receive(frame, 50), ReceiveStatus::kTimeout);
  put("00 e3 01 00 00 00 1d");  // the end of the first frame and a second whole one
  ASSERT_EQ(client_.receive(frame, 2000), ReceiveStatus::kMessage);
  EXPECT_EQ(frame.opcode, 0x38);
  EXPECT_EQ(hexOf(frame.body), "00 00");
  // A timeout of 0 is enough, as the second frame arrived together with the end of the first.
  ASSERT_EQ(client_.receive(frame, 0), ReceiveStatus::kMessage);
  EXPECT_EQ(frame.opcode, 0x1d);
  // Its length is 1, which is the opcode alone.
  EXPECT_TRUE(frame.body.empty());
}

TEST_F(FramePeer, SendsTheMarkerTheLengthAndTheOpcode) {
  ASSERT_TRUE(client_.sendFrame(0x1f, {0x02, 0x00}, 2000));
  uint8_t wire[8];
  // Waits for all eight bytes, as one read could return fewer. The length sent is 3: the opcode
  // and two body bytes.
  ASSERT_EQ(::recv(peer_, wire, 8, MSG_WAITALL), 8);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(wire, wire + 8)), "e3 03 00 00 00 1f 02 00");
}

TEST_F(FramePeer, ClosingPeerEndsTheReceive) {
  ::close(peer_);
  // Stops TearDown from closing the same descriptor again.
  peer_ = -1;
  Frame frame;
  // A peer that closes is told apart from a broken frame, which gives kError.
  EXPECT_EQ(client_.receive(frame, 2000), ReceiveStatus::kClosed);
  EXPECT_FALSE(client_.isOpen());
}

// FramePeer already derives from Test, so the parameter comes in through WithParamInterface and
// not TestWithParam.
class BadHeader : public FramePeer, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadHeader, ClosesTheConnection) {
  put(GetParam());
  Frame frame;
  // With a wrong marker or length the start of the next frame cannot be found, so the connection
  // is closed instead of read on.
  EXPECT_EQ(client_.receive(frame, 2000), ReceiveStatus::kError);
  EXPECT_FALSE(client_.isOpen());
  EXPECT_FALSE(client_.lastError().empty());
}

// The last header gives the length 01 00 00 01, low byte first, which is 16777217. No body follows
// any bad length here, so the header alone must be enough to refuse it.
INSTANTIATE_TEST_SUITE_P(Headers, BadHeader,
                         ::testing::Values("e4 01 00 00 00 38",  // wrong marker
                                           "e3 00 00 00 00",     // empty body
                                           "e3 01 00 00 01"));   // above the body limit

// ---- readers of the server's messages ------------------------------------------

TEST(ServerMessages, ReadWellFormedBodies) {
  SourceList sources;
  // Sixteen bytes of hash, a count of 2, then four bytes of id and two of port for each source.
  // The port is low byte first: 36 12 is 0x1236.
  ASSERT_TRUE(readSources(hexBytes("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 02 "
                                   "7f 00 00 01 36 12  05 00 00 00 00 00"),
                          sources));
  ASSERT_EQ(sources.sources.size(), 2u);
  EXPECT_EQ(idText(sources.sources[0].id), "127.0.0.1");
  EXPECT_EQ(sources.sources[0].port, 0x1236);
  // 05 00 00 00 is a low id and prints as a number, while 7f 00 00 01 prints as an address.
  EXPECT_EQ(idText(sources.sources[1].id), "5");

  std::vector<RoomInfo> rooms;
  // After the count, each room has a name with a two-byte length, then its members, then its id.
  // main has 03 00 members and id 02 00; the second room has an empty name, no members and id 3.
  ASSERT_TRUE(readRooms(hexBytes("02 04 00 6d 61 69 6e 03 00 02 00 00 00 00 00 03 00"), rooms));
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].name, "main");
  EXPECT_EQ(rooms[0].members, 3);
  EXPECT_EQ(rooms[1].id, 3);

  Records records;
  // Starts as true, so the check below proves that the reader wrote the flag.
  bool more = true;
  ASSERT_TRUE(readSearchResults(hexBytes("00 00 00 00 00"), records, more));
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(more);
}

TEST(ServerMessages, RefuseShortOrBadBodies) {
  Records records;
  bool flag = false;
  SourceList sources;
  std::vector<RoomInfo> rooms;
  std::vector<Endpoint> servers;
  std::string text;
  uint32_t sender = 0;
  Meta record;
  EXPECT_FALSE(readSearchResults(hexBytes("00 00 00 00"), records, flag));     // no more-flag
  EXPECT_FALSE(readSearchResults(hexBytes("01 00 00 00 00"), records, flag));  // a record short
  EXPECT_FALSE(readRecordList(hexBytes(""), records));
  EXPECT_FALSE(readSources(hexBytes("00 01 02"), sources));  // short hash
  EXPECT_FALSE(readSources(hexBytes("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 02 "
                                    "7f 00 00 01 36 12"),
                           sources));  // one of two
  EXPECT_FALSE(readRooms(hexBytes("01 04 00 6d 61"), rooms));
  // Announces two servers and holds the six bytes of one.
  EXPECT_FALSE(readServerList(hexBytes("02 01 02 03 04 05 06"), servers));
  // The length ff ff promises 65535 bytes and one follows, so the length must be checked against
  // what is left.
  EXPECT_FALSE(readText(hexBytes("ff ff 41"), text));
  EXPECT_FALSE(readRoomMessage(hexBytes("01 00 00 00 05 00 41"), sender, text));
  // The first byte announces a record, and the record is cut off.
  EXPECT_FALSE(readUserInfo(hexBytes("01 00 01"), flag, record));
  // A single 00 says that there is no record. That is a complete answer, so the reader returns
  // true and clears the flag.
  EXPECT_TRUE(readUserInfo(hexBytes("00"), flag, record));
  EXPECT_FALSE(flag);
  // The printable form says so instead of failing.
  Frame frame;
  frame.opcode = kOpSources;
  // Two bytes, too short for the hash a source list starts with.
  frame.body = hexBytes("00 01");
  EXPECT_EQ(frameText(frame).rfind("malformed", 0), 0u);
}

}  // namespace
