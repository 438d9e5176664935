// The client library: the search text form and its bytes, the publish list, the
// framing over a loopback socket, login and publish against a fake server, and the
// readers of the server's messages and the JSON forms of its records. Large-file tags
// are on, as the client turns them on.
#include "tools/client/ombrix_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/records/meta_tag.h"
#include "server/search/search_node.h"
#include "support/json_reader.h"
#include "tools/client/byte_stream.h"
#include "tools/client/file_size.h"
#include "tools/client/frame_socket.h"
#include "tools/client/json_writer.h"
#include "tools/client/publish_file.h"
#include "tools/client/record_json.h"
#include "tools/client/search_parser.h"
#include "tools/client/server_messages.h"

namespace {

// On before any test runs, as ombrix-client's main turns it on.
[[maybe_unused]] const bool kLargeFileTagsOn = (setLargeFileTags(true), true);

// Reads blank-separated base-16 numbers. Extraction skips runs of white space, so the cases below
// may use double blanks to group fields, and an empty string gives no bytes. A token that is not
// hex makes std::stoul throw, which fails the test, and one above ff would be cut to its low eight
// bits by the cast.
std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string two;
  while (in >> two) out.push_back(static_cast<uint8_t>(std::stoul(two, nullptr, 16)));
  return out;
}

// Writes two lower-case digits a byte with one blank between, so {0x00, 0x0a} becomes "00 0a". As
// all tokens have the same width, finding one such string inside another matches only at a byte
// border, and several tests below rely on that.
std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for the blank, two digits and the terminating zero; a uint8_t never needs a third digit.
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
  // Compared only after a pass through hexBytes and hexOf, so its spacing does not matter.
  const char* hex;
};

class SearchEncode : public ::testing::TestWithParam<EncodeCase> {};

// Checks each text twice: against fixed bytes, and by letting the server's reader decode them. The
// first pins the wire form, the second shows that both sides agree on where a tree ends.
TEST_P(SearchEncode, GivesTheByteFormAndTheServerReadsItWhole) {
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(encodeSearch(GetParam().text, bytes, error)) << error;
  EXPECT_EQ(hexOf(bytes), hexOf(hexBytes(GetParam().hex)));
  // The server's own reader takes exactly these bytes back as one tree.
  ByteStream stream(bytes);
  std::unique_ptr<SearchNode> back(readSearchNode(stream));
  ASSERT_NE(back, nullptr);
  // A tree that parses but leaves bytes over would still be wrong, as the reader would have
  // stopped too early.
  EXPECT_EQ(stream.remaining(), 0u);
}

// Operators come before their operands: "abc def" is 00 00, then both words. A word is 01, a
// two-byte length with the low byte first, and the text. A compare puts the value before the
// operator and the name: size>1000 is 03, e8 03 00 00 (1000), 01 for >, then 01 00 02 for the
// one-byte name. For "a|b!c" the outer node is 00 02, the !, with the whole a|b as its left side,
// which shows the chaining to the left.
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
                      // A Size above 2^32-1 takes the 64-bit compare (kind 8, 8 bytes).
                      EncodeCase{"size>4294967296", "08 00 00 00 00 01 00 00 00 01 01 00 02"},
                      EncodeCase{"Size<=18446744073709551615", "08 ff ff ff ff ff ff ff ff 04 01 00 02"},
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

// The list covers empty input, unbalanced brackets, operators lacking a side, incomplete tags and
// an open quote. In "a (and b)" the keyword opens a group, so the word before the bracket does not
// count as its left side.
TEST(SearchParse, RefusesMalformedTextWithAReason) {
  const char* bad[] = {"", "   ", "(a", "a)", "a|", "|a", "a and", "and a", "a ! ", "@Type", "@=x", "\"open",
                       "()", "a (and b)",
                       // Out of range: above 2^64-1, below -2^31, 64 bits for a tag other than Size.
                       "size>18446744073709551616", "size>-99999999999", "bitrate>99999999999"};
  for (const char* text : bad) {
    // Declared afresh on each pass, so a reason left by an earlier text cannot hide a refusal that
    // gives none.
    std::string error;
    std::unique_ptr<SearchNode> root(parseSearch(text, error));
    EXPECT_EQ(root, nullptr) << "'" << text << "'";
    EXPECT_FALSE(error.empty()) << "'" << text << "'";
  }
}

// Words fold to the left, so every further word puts one more and-node above the tree: n words
// make a tree n levels deep, the lowest words included.
TEST(SearchParse, BoundsTheNestingAtWhatTheServerReads) {
  std::string words;
  // Starts at 1, so this adds one word fewer than the limit; the "w" appended below brings the
  // count to exactly kMaxSearchDepth.
  for (int i = 1; i < kMaxSearchDepth; ++i) words += "w ";
  std::string error;
  std::unique_ptr<SearchNode> deepest(parseSearch(words + "w", error));  // depth 64
  ASSERT_NE(deepest, nullptr) << error;
  std::unique_ptr<SearchNode> tooDeep(parseSearch(words + "w w", error));
  EXPECT_EQ(tooDeep, nullptr);
  // The text is valid apart from its depth, and the reason must say so; any other refusal would
  // not prove the bound.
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
  // The line ends in \r, as a line from a CRLF file does after the split at \n. The Format check
  // below expects plain "mp3", so the \r must be dropped before the last field is stored.
  ASSERT_TRUE(parsePublishLine(std::string(kHash) + "\tsong one.mp3\t4000000\tAudio\tmp3\r", record, error))
      << error;
  ASSERT_NE(record, nullptr);
  // kHash spells the bytes 00 to 0f in order, so each byte equals its index and a swapped pair of
  // digits or bytes would show.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(record->hash()[i], i);
  EXPECT_EQ(stringTag(*record, kTagName), "song one.mp3");
  EXPECT_EQ(record->getIntTag(tagIdText(kTagSize)), 4000000);
  EXPECT_EQ(stringTag(*record, kTagType), "Audio");
  EXPECT_EQ(stringTag(*record, kTagFormat), "mp3");
  // One tag for each of the four fields after the hash, and nothing added on the side.
  EXPECT_EQ(record->tags().count(), 4);
}

TEST(PublishFile, OptionalFieldsAndTheLargestSize) {
  std::unique_ptr<Meta> record;
  std::string error;
  // Upper-case hash digits are taken too. With only three fields the record carries just Name and
  // Size, hence the count of two.
  ASSERT_TRUE(parsePublishLine("000102030405060708090A0B0C0D0E0F\tx\t4294967295", record, error)) << error;
  EXPECT_EQ(record->tags().count(), 2);
  EXPECT_EQ(record->hash()[15], 0x0F);
  EXPECT_EQ(record->getIntTag(tagIdText(kTagSize)), -1);  // the 32 bits of 2^32-1
  // The same pointer is used again and must now hold the new record. An empty fourth field makes
  // no Type tag, but it still holds its place, so "avi" is read as the Format.
  ASSERT_TRUE(parsePublishLine(std::string(kHash) + "\tx\t1\t\tavi", record, error)) << error;
  EXPECT_EQ(stringTag(*record, kTagType), "<none>");
  EXPECT_EQ(stringTag(*record, kTagFormat), "avi");
}

// The Size tag's kind and value, and its bytes in the record's network form.
struct SizeCase {
  const char* text;
  uint32_t kind;
  uint64_t size;
  // Laid out as kind, two-byte name length, name, value: 03, 01 00, 02, then ff ff ff ff for the
  // largest 32-bit size. The value is 4 or 8 bytes long by the kind.
  const char* tagHex;
};
// GoogleTest finds this overload by the argument's namespace and uses it to name the parameter in
// its output; without it the struct would be shown as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.text; }

class PublishSize : public ::testing::TestWithParam<SizeCase> {};

// Follows one size through each of its forms: the tag's kind, the number fileSize gives back, the
// answer of hasWideSize, and the bytes sent. They must agree, or a file would be sent with one
// size and judged by another.
TEST_P(PublishSize, FitsThirtyTwoBitsOrTakesASixtyFourBitTag) {
  std::unique_ptr<Meta> record;
  std::string error;
  ASSERT_TRUE(parsePublishLine(std::string(kHash) + "\tbig.iso\t" + GetParam().text, record, error)) << error;
  MetaTag* tag = record->findTag(tagIdText(kTagSize));
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->type(), GetParam().kind);
  uint64_t size = 0;
  ASSERT_TRUE(fileSize(*record, size));
  EXPECT_EQ(size, GetParam().size);
  EXPECT_EQ(hasWideSize(*record), GetParam().kind == kTagKindInt64);
  ByteStream stream;
  ASSERT_TRUE(record->toNetwork(stream));
  // Searched for, not compared whole, because the network form also holds the hash, the Name tag
  // and other fields.
  EXPECT_NE(hexOf(stream.take()).find(GetParam().tagHex), std::string::npos);
}

// The first two cases sit on both sides of the switch: 2^32-1 still fits the four-byte tag and
// 2^32 is the first to take the eight-byte one. 5368709120 is 0x140000000, so with the low byte
// first it reads 00 00 00 40 01 00 00 00.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PublishSize,
    ::testing::Values(
        SizeCase{"4294967295", kTagKindInt, 4294967295ull, "03 01 00 02 ff ff ff ff"},
        SizeCase{"4294967296", kTagKindInt64, 4294967296ull, "0b 01 00 02 00 00 00 00 01 00 00 00"},
        SizeCase{"5368709120", kTagKindInt64, 5368709120ull, "0b 01 00 02 00 00 00 40 01 00 00 00"},
        SizeCase{"18446744073709551615", kTagKindInt64, UINT64_MAX, "0b 01 00 02 ff ff ff ff ff ff ff ff"}));

// There are three outcomes to tell apart: true with a record, true with a null record for a line
// that holds nothing to publish, and false for a bad line. A caller has to test the pointer as
// well as the result.
TEST(PublishFile, SkipsBlankAndCommentLines) {
  for (const char* line : {"", "   ", "\t", "# a comment", "  # indented", "\r"}) {
    std::unique_ptr<Meta> record;
    std::string error;
    EXPECT_TRUE(parsePublishLine(line, record, error)) << "'" << line << "'";
    EXPECT_EQ(record, nullptr);
  }
}

TEST(PublishFile, RefusesBadLines) {
  const std::string h = kHash;
  // Each line breaks one rule and is otherwise well formed. The "g" replaces a digit, so the
  // length stays 32 and only the digit check can catch it. Unchecked 64-bit arithmetic would turn
  // 2^64 into 0 and the twenty nines into 7766279631452241919, a believable size, so overflow has
  // to be noticed while the digits are read.
  const std::string bad[] = {
      h + "\tname",                          // no size
      h + "\tname\t1\ttype\tformat\textra",  // six fields
      h.substr(1) + "\tname\t1",             // 31 digits
      "g" + h.substr(1) + "\tname\t1",       // not hex
      h + "\t\t1",                           // empty name
      h + "\tname\t12a",                     // bad size
      h + "\tname\t-1",                      // negative
      h + "\tname\t18446744073709551616",    // 2^64: too big
      h + "\tname\t99999999999999999999",    // too big, and 20 digits
      h + " name 1",                         // blanks are not separators
  };
  for (const std::string& line : bad) {
    std::unique_ptr<Meta> record;
    std::string error;
    EXPECT_FALSE(parsePublishLine(line, record, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
    EXPECT_EQ(record, nullptr) << line;
  }
}

// Records reach the caller's list only when the whole input has parsed. Otherwise a mistake near
// the end would leave half a list behind, and reading the mended file again would add its start
// twice.
TEST(PublishFile, AFileIsAllOrNothingAndNamesTheBadLine) {
  const std::string h = kHash;
  // Four lines, of which the comment and the blank one give no record, so two are expected.
  std::istringstream good("# list\n" + h + "\ta\t1\n\n" + h + "\tb\t2\tVideo\n");
  Records records;
  std::string error;
  ASSERT_TRUE(readPublishFile(good, records, error)) << error;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(stringTag(*records[1], kTagName), "b");

  std::istringstream bad(h + "\ta\t1\n" + h + "\tb\t2\nnot a line\n");
  EXPECT_FALSE(readPublishFile(bad, records, error));
  // rfind with position 0 can match only at the start, so this is a starts-with test. Lines are
  // counted from 1.
  EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
  EXPECT_EQ(records.size(), 2u);  // nothing of the bad file was added

  // A path that cannot be opened is reported as a failure, not taken for an empty list.
  EXPECT_FALSE(loadPublishFile("/nonexistent/list.txt", records, error));
}

// The hash and size depend on the given text and the position alone, so two runs with the same
// arguments offer the same files, while another text gives other hashes.
TEST(PublishFile, GeneratedRecordsAreRepeatableAndDistinct) {
  Records a = generateRecords(50, "take"), b = generateRecords(50, "take"), c = generateRecords(1, "other");
  ASSERT_EQ(a.size(), 50u);
  // Names count from 1 although the list is indexed from 0.
  EXPECT_EQ(stringTag(*a[0], kTagName), "take-1.mp3");
  EXPECT_EQ(stringTag(*a[0], kTagType), "Audio");
  EXPECT_EQ(hexHash(a[7]->hash()), hexHash(b[7]->hash()));
  EXPECT_EQ(a[7]->getIntTag(tagIdText(kTagSize)), b[7]->getIntTag(tagIdText(kTagSize)));
  EXPECT_NE(hexHash(a[0]->hash()), hexHash(c[0]->hash()));
  for (size_t i = 1; i < a.size(); ++i) EXPECT_NE(hexHash(a[i]->hash()), hexHash(a[i - 1]->hash()));
}

// ---- framing over loopback -----------------------------------------------------

// A loopback peer that plays the server: the test writes raw bytes to the client.
class FramePeer : public ::testing::Test {
 protected:
  // Runs both ends on one thread. That works because the kernel completes a loopback connection
  // into the listen queue, so connect returns before accept is called.
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one; tests running side by side then
    // do not collide. getsockname below fetches the chosen port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_TRUE(client_.connect("127.0.0.1", ntohs(address.sin_port), 2000)) << client_.lastError();
    peer_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    timeval limit{5, 0};  // no read of the peer may block the test for long
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void TearDown() override {
    // Still -1 when set-up stopped before accept, or when a test has closed the peer itself.
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  // An ASSERT in a helper leaves only the helper, so after a failed send the test goes on and
  // fails at its next check.
  void put(const std::string& hex) {
    std::vector<uint8_t> bytes = hexBytes(hex);
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  int listener_ = -1;
  int peer_ = -1;
  FrameSocket client_;
};

// Split by hand, the first frame is e3, length 03 00 00 00, opcode 38, body 00 00; the length
// counts the opcode and the body, 1 + 2. The first cut falls inside the length and the second
// inside the body. A receive that times out must therefore keep what it has read, or the next call
// would start in the middle of a frame.
TEST_F(FramePeer, APartFrameWaitsAcrossATimeoutAndTwoFramesComeApart) {
  Frame frame;
  put("e3 03 00");
  EXPECT_EQ(client_.receive(frame, 50), ReceiveStatus::kTimeout);
  put("00 00 38 00");
  EXPECT_EQ(client_.receive(frame, 50), ReceiveStatus::kTimeout);
  put("00 e3 01 00 00 00 1d");  // the end of the first frame and a second whole one
  ASSERT_EQ(client_.receive(frame, 2000), ReceiveStatus::kMessage);
  EXPECT_EQ(frame.opcode, 0x38);
  EXPECT_EQ(hexOf(frame.body), "00 00");
  // No waiting time is needed: this frame's bytes came with the end of the first one.
  ASSERT_EQ(client_.receive(frame, 0), ReceiveStatus::kMessage);
  EXPECT_EQ(frame.opcode, 0x1d);
  EXPECT_TRUE(frame.body.empty());
}

TEST_F(FramePeer, SendsTheMarkerTheLengthAndTheOpcode) {
  ASSERT_TRUE(client_.sendFrame(0x1f, {0x02, 0x00}, 2000));
  uint8_t wire[8];
  // MSG_WAITALL holds the call until all eight bytes are there, since TCP may deliver a frame in
  // pieces.
  ASSERT_EQ(::recv(peer_, wire, 8, MSG_WAITALL), 8);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(wire, wire + 8)), "e3 03 00 00 00 1f 02 00");
}

TEST_F(FramePeer, ClosingPeerEndsTheReceive) {
  ::close(peer_);
  // Keeps TearDown from closing the same number twice; by then it could belong to another open
  // descriptor.
  peer_ = -1;
  Frame frame;
  // An orderly end between frames has its own status, apart from the kError that a bad header
  // gives.
  EXPECT_EQ(client_.receive(frame, 2000), ReceiveStatus::kClosed);
  EXPECT_FALSE(client_.isOpen());
}

// Joins the loopback fixture with a parameter, so SetUp builds a fresh connection for every
// header.
class BadHeader : public FramePeer, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadHeader, ClosesTheConnection) {
  put(GetParam());
  Frame frame;
  EXPECT_EQ(client_.receive(frame, 2000), ReceiveStatus::kError);
  EXPECT_FALSE(client_.isOpen());
  EXPECT_FALSE(client_.lastError().empty());
}

// A length of 0 leaves no room for the opcode. 01 00 00 01 is 0x01000001, or 16777217, and no body
// follows it here, so the refusal has to come from the length alone and not after waiting for the
// bytes.
INSTANTIATE_TEST_SUITE_P(Headers, BadHeader,
                         ::testing::Values("e4 01 00 00 00 38",  // wrong marker
                                           "e3 00 00 00 00",     // empty body
                                           "e3 01 00 00 01"));   // above the body limit

// ---- login and publish against a fake server -----------------------------------

// A loopback listener that plays the server for an OmbrixClient: the test writes the
// server's frames and reads the client's.
class FakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_TRUE(client_.connect("127.0.0.1", ntohs(address.sin_port))) << client_.error();
    peer_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    timeval limit{5, 0};  // no read of the peer may block the test for long
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void TearDown() override {
    // The client's end goes first, while the peer socket is still open.
    client_.close();
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  void putFrame(uint8_t opcode, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes{0xE3};
    // The length on the wire includes the opcode: a four-byte body is sent as e3 05 00 00 00, then
    // the opcode and the body.
    const uint32_t length = static_cast<uint32_t>(body.size() + 1);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes.push_back(opcode);
    bytes.insert(bytes.end(), body.begin(), body.end());
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // The client's next frame; opcode 0 when none came whole.
  Frame takeFrame() {
    Frame frame;
    uint8_t header[6];
    if (::recv(peer_, header, 6, MSG_WAITALL) != 6 || header[0] != 0xE3) return frame;
    // The bytes are put together with the low one first. The top byte is widened to unsigned
    // before its shift, because as an int a value of 0x80 or more would be shifted into the sign
    // bit.
    const uint32_t length =
        header[1] | header[2] << 8 | header[3] << 16 | static_cast<uint32_t>(header[4]) << 24;
    frame.body.resize(length - 1);
    // A frame of just an opcode has nothing more to read, so the second recv is skipped for it.
    if (length > 1 &&
        ::recv(peer_, frame.body.data(), length - 1, MSG_WAITALL) != static_cast<ssize_t>(length - 1))
      return frame;
    // Stored last, after the body has come whole, so a frame cut short goes back with its opcode
    // unset.
    frame.opcode = header[5];
    return frame;
  }

  int listener_ = -1;
  int peer_ = -1;
  OmbrixClient client_{2000};
};

// The server's frames are all written before login is called and wait in the socket, so one thread
// can play both sides. Login has to pick the ID and the texts out of this stream and stop at the
// room list.
TEST_F(FakeServer, TheLoginsTextsEndAtTheAnswerToARoomListRequest) {
  putFrame(kOpIdAssignment, hexBytes("05 00 00 00"));
  putFrame(kOpText, {0x05, 0x00, 'H', 'e', 'l', 'l', 'o'});
  putFrame(kOpServerStatus, hexBytes("01 00 00 00 02 00 00 00"));
  putFrame(kOpText, {0x03, 0x00, 'T', 'w', 'o'});
  putFrame(kOpRoomList, {0x00});
  putFrame(kOpText, {0x05, 0x00, 'L', 'a', 't', 'e', 'r'});
  LoginResult result;
  ASSERT_TRUE(client_.login(LoginOptions{}, result)) << client_.error();
  EXPECT_EQ(result.id, 5u);
  // The extra parentheses are for the preprocessor, which would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(result.texts, (std::vector<std::string>{"Hello", "Two"}))
      << "a text after the room list is no login text";
  EXPECT_EQ(takeFrame().opcode, kOpLogin);
  EXPECT_EQ(takeFrame().opcode, kOpListRooms) << "sent after the ID came";
  // What came between is kept in order; what came after is read next.
  Frame frame;
  // Login read this frame on its way to the room list and had to set it aside; the timeout of 0
  // shows that it is handed out without waiting.
  ASSERT_EQ(client_.receive(frame, 0), ReceiveStatus::kMessage);
  EXPECT_EQ(frame.opcode, kOpServerStatus);
  // The room list itself does not turn up between the two: login used it as its end mark.
  ASSERT_EQ(client_.receive(frame, 2000), ReceiveStatus::kMessage);
  EXPECT_EQ(frameText(frame), "text: Later");
}

// What the server's ID answer says, and what the client's offer must then hold.
struct OfferCase {
  const char* what;
  // Four bytes of ID, then perhaps four bytes of flags with the low byte first, so 00 01 00 00
  // stands for 0x100.
  const char* idBody;
  bool largeFiles;
  size_t sent;
  size_t leftOut;
};
void PrintTo(const OfferCase& c, std::ostream* out) { *out << c.what; }

// Gives each answer its own server and client, so what one login learned about large files cannot
// reach the next case.
class LargeFileOffer : public FakeServer, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(LargeFileOffer, SendsSixtyFourBitSizesOnlyToAServerThatTakesThem) {
  // The answers wait in the socket before the login is sent: the ID, then the room
  // list that ends the login's texts.
  putFrame(kOpIdAssignment, hexBytes(GetParam().idBody));
  putFrame(kOpRoomList, {0x00});
  LoginResult result;
  ASSERT_TRUE(client_.login(LoginOptions{}, result)) << client_.error();
  EXPECT_EQ(result.largeFiles, GetParam().largeFiles);
  EXPECT_EQ(client_.serverTakesLargeFiles(), GetParam().largeFiles);
  // The peer reads the client's frames in the order they were sent: login, room list request, then
  // the offer. Each has to be taken off before the next can be looked at.
  Frame login = takeFrame();
  ASSERT_EQ(login.opcode, kOpLogin);
  EXPECT_NE(hexOf(login.body).find("03 01 00 20 00 01 00 00"), std::string::npos)
      << "the capability tag announces 0x100: " << hexOf(login.body);
  EXPECT_EQ(takeFrame().opcode, kOpListRooms);

  const std::string h = kHash;
  // The one large file stands between two small ones. Leaving it out must close the gap and keep
  // the order, which the checks on the first and last name below would show.
  std::istringstream list(h + "\tsmall.txt\t1000\n" + h + "\tfilm.mkv\t5368709120\tVideo\n" + h +
                          "\tnotes.txt\t7\n");
  Records records;
  std::string error;
  ASSERT_TRUE(readPublishFile(list, records, error)) << error;
  // A value no case expects, so a publish that never writes the count is noticed.
  size_t leftOut = 99;
  ASSERT_TRUE(client_.publish(records, &leftOut)) << client_.error();
  EXPECT_EQ(leftOut, GetParam().leftOut);
  EXPECT_EQ(records.size(), 3u) << "the caller keeps every record";

  Frame offer = takeFrame();
  ASSERT_EQ(offer.opcode, kOpOfferFiles);
  const std::string hex = hexOf(offer.body);
  uint32_t count = 0;
  // The count at the head of the body has to be that of the records really sent. Had it been taken
  // from the caller's list, it would say 3 with 2 following and the reader would run short.
  ASSERT_TRUE(readU32(offer.body, count));
  EXPECT_EQ(count, GetParam().sent) << hex;
  Records sent;
  ASSERT_TRUE(readRecordList(offer.body, sent)) << hex;
  ASSERT_EQ(sent.size(), GetParam().sent);
  EXPECT_EQ(stringTag(*sent.front(), kTagName), "small.txt");
  EXPECT_EQ(stringTag(*sent.back(), kTagName), "notes.txt");
  // The film's Size tag: kind 0x0B, name 0x02, 5 GiB least significant byte first.
  EXPECT_EQ(hex.find("0b 01 00 02 00 00 00 40 01 00 00 00") != std::string::npos, GetParam().sent == 3)
      << hex;
}

// 0x101 shows that the bit is tested and not the whole number. An answer with only the ID counts
// as a server without large files, the same as flags that lack the bit.
INSTANTIATE_TEST_SUITE_P(
    IdAnswers, LargeFileOffer,
    ::testing::Values(OfferCase{"flags with 0x100", "7f 00 00 01 00 01 00 00", true, 3, 0},
                      OfferCase{"flags with 0x101", "7f 00 00 01 01 01 00 00", true, 3, 0},
                      OfferCase{"no flags", "05 00 00 00", false, 2, 1},
                      OfferCase{"flags without 0x100", "05 00 00 00 01 00 00 00", false, 2, 1}),
    [](const ::testing::TestParamInfo<OfferCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a test name, so "no flags"
      // becomes no_flags. The descriptions must stay different from each other after this change,
      // as names must be unique.
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// ---- readers of the server's messages ------------------------------------------

TEST(ServerMessages, ReadWellFormedBodies) {
  SourceList sources;
  // After the 16 hash bytes comes the count 02, then six bytes a source: four of ID and two of
  // port, low byte first, so 36 12 is 0x1236, or 4662.
  ASSERT_TRUE(readSources(hexBytes("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 02 "
                                   "7f 00 00 01 36 12  05 00 00 00 00 00"),
                          sources));
  ASSERT_EQ(sources.sources.size(), 2u);
  EXPECT_EQ(idText(sources.sources[0].id), "127.0.0.1");
  EXPECT_EQ(sources.sources[0].port, 0x1236);
  // A small ID prints as a plain number, while the one above prints as a dotted address, its first
  // wire byte first.
  EXPECT_EQ(idText(sources.sources[1].id), "5");

  std::vector<RoomInfo> rooms;
  // A count, then for each room a length-prefixed name, two bytes of members and two of ID. The
  // second room is 00 00, 00 00, 03 00: an empty name and no members are still a valid room.
  ASSERT_TRUE(readRooms(hexBytes("02 04 00 6d 61 69 6e 03 00 02 00 00 00 00 00 03 00"), rooms));
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].name, "main");
  EXPECT_EQ(rooms[0].members, 3);
  EXPECT_EQ(rooms[1].id, 3);

  Records records;
  // Set to the opposite of what is expected, so the check below proves that the reader wrote it.
  bool more = true;
  ASSERT_TRUE(readSearchResults(hexBytes("00 00 00 00 00"), records, more));
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(more);
}

// Records as the server sends them, one a case, and the line each prints as.
struct SizeTextCase {
  const char* what;
  const char* tagsHex;  // tag count and tags
  const char* printed;  // the line after hash and source
  const char* json;     // the tags of its JSON form
};
void PrintTo(const SizeTextCase& c, std::ostream* out) { *out << c.what; }

class SizeText : public ::testing::TestWithParam<SizeTextCase> {};

// Builds a one-record search answer round the case's tags and prints it both ways. The text line
// and the JSON must show the same size, whichever tags carried it.
TEST_P(SizeText, PrintsTheWholeSize) {
  // One record: hash 00..0f, ID 5, port 4662; then the case's tags; no more pages.
  std::vector<uint8_t> body =
      hexBytes("01 00 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 05 00 00 00 36 12");
  const std::vector<uint8_t> tags = hexBytes(GetParam().tagsHex);
  body.insert(body.end(), tags.begin(), tags.end());
  body.push_back(0);
  Records records;
  bool more = true;
  ASSERT_TRUE(readSearchResults(body, records, more));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(recordText(*records[0]),
            std::string("000102030405060708090a0b0c0d0e0f 5:4662") + GetParam().printed);
  JsonWriter json;
  writeRecordJson(json, *records[0]);
  EXPECT_EQ(json.text(),
            std::string("{\"hash\":\"000102030405060708090a0b0c0d0e0f\",\"id\":5,\"idText\":\"5\","
                        "\"port\":4662,\"tags\":") +
                GetParam().json + "}");
}

// In a pair the Size tag holds the low 32 bits and tag 0x3a the high ones: 1 * 4294967296 +
// 0x40000000 gives 5368709120. The order of the two does not matter, and the high half is not
// printed as a tag of its own. Without a Size tag there is nothing to join, so it appears under
// its raw one-byte name, which is the character ":". A lone Size of 0xc0000000 must print as
// 3221225472, not as a negative number.
INSTANTIATE_TEST_SUITE_P(
    Forms, SizeText,
    ::testing::Values(
        SizeTextCase{"64-bit", "02 00 00 00  02 01 00 01 01 00 78  0b 01 00 02 00 00 00 40 01 00 00 00",
                     "  Name=x  Size=5368709120", "{\"Name\":\"x\",\"Size\":5368709120}"},
        SizeTextCase{"pair",
                     "03 00 00 00  02 01 00 01 01 00 78  03 01 00 02 00 00 00 40  03 01 00 3a 01 00 00 00",
                     "  Name=x  Size=5368709120", "{\"Name\":\"x\",\"Size\":5368709120}"},
        SizeTextCase{"pair, high half first", "02 00 00 00  03 01 00 3a 01 00 00 00  03 01 00 02 ff ff ff ff",
                     "  Size=8589934591", "{\"Size\":8589934591}"},
        SizeTextCase{"32-bit from 2 GiB up, unsigned", "01 00 00 00  03 01 00 02 00 00 00 c0",
                     "  Size=3221225472", "{\"Size\":3221225472}"},
        SizeTextCase{"a high half with no Size tag stays as it is", "01 00 00 00  03 01 00 3a 01 00 00 00",
                     "  :=1", "{\":\":1}"}),
    [](const ::testing::TestParamInfo<SizeTextCase>& info) {
      // Several blanks or a comma simply give several underscores: "pair, high half first" becomes
      // pair__high_half_first.
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(RecordJson, TextsAreEscapedAndARepeatedNameKeepsItsFirstValue) {
  // Hash 00..0f, ID 127.0.0.1, port 4662; a Name with a quote, a control character and a
  // byte that is no UTF-8, a second Name, a negative integer, a hash tag.
  const std::vector<uint8_t> body = hexBytes(
      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 7f 00 00 01 36 12  04 00 00 00"
      "  02 01 00 01 05 00 61 22 62 01 ff  02 01 00 01 06 00 73 65 63 6f 6e 64"
      "  03 01 00 78 ff ff ff ff  01 01 00 68 f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff");
  Meta record;
  ASSERT_TRUE(readRecord(body, record));
  JsonWriter json;
  writeRecordJson(json, record);
  JsonValue value;
  std::string error;
  // Reading the text back with a JSON parser proves that the escapes are valid, which comparing
  // strings would not.
  ASSERT_TRUE(readJson(json.text(), value, error)) << error << ": " << json.text();
  EXPECT_EQ(value["idText"].text, "127.0.0.1");
  // The bytes 7f 00 00 01 taken with the low one first are 0x0100007f, or 16777343.
  EXPECT_EQ(value["id"].numberText, "16777343");
  const JsonValue& tags = value["tags"];
  // Four tags went in and three come out, since an object with the same key twice would be read
  // differently by different parsers.
  ASSERT_EQ(tags.members.size(), 3u) << json.text();
  // The quote and the control character survive the round trip. The lone ff cannot stand in UTF-8
  // and comes back as EF BF BD, the replacement character U+FFFD.
  EXPECT_EQ(tags["Name"].text, "a\"b\x01\xEF\xBF\xBD");
  // The same bits in a Size tag would print unsigned; integers under other names keep their sign.
  EXPECT_EQ(tags["x"].numberText, "-1");
  EXPECT_EQ(tags["h"].text, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// In most of these bodies a count or a length promises more than follows. The readers must check
// it against the bytes left and return false, without reading past the end.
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
  // The count says two servers, but the six bytes after it make up only one address and port.
  EXPECT_FALSE(readServerList(hexBytes("02 01 02 03 04 05 06"), servers));
  // The length ff ff claims 65535 characters where one follows.
  EXPECT_FALSE(readText(hexBytes("ff ff 41"), text));
  EXPECT_FALSE(readRoomMessage(hexBytes("01 00 00 00 05 00 41"), sender, text));
  // The leading 01 announces a record, and two bytes are too few for its hash.
  EXPECT_FALSE(readUserInfo(hexBytes("01 00 01"), flag, record));
  // A leading 00 means that no record follows, so this single byte is a whole message.
  EXPECT_TRUE(readUserInfo(hexBytes("00"), flag, record));
  EXPECT_FALSE(flag);
  // The printable form says so instead of failing.
  Frame frame;
  frame.opcode = kOpSources;
  frame.body = hexBytes("00 01");
  EXPECT_EQ(frameText(frame).rfind("malformed", 0), 0u);
}

}  // namespace
