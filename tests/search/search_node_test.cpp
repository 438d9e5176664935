// Search tree nodes: byte forms, hostile trees, judging with each operator's
// short-circuit rule, printing, weights and copies.
#include "server/search/search_node.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "support/byte_capture.h"
#include "support/recording_channel.h"

namespace {

// and( any "abc", tag 0x01 contains "mp" )
const Bytes kExample = {0x00, 0x00, 0x01, 0x03, 0x00, 0x61, 0x62, 0x63,
                        0x02, 0x02, 0x00, 0x6D, 0x70, 0x01, 0x00, 0x01};

// The bytes are copied because the buffer file works on writable memory. The copy dies on return,
// so a node has to own its text instead of pointing into the input. A refused tree comes back as
// an empty pointer, which the tests check directly.
std::unique_ptr<SearchNode> readNode(const Bytes& bytes) {
  Bytes copy = bytes;
  i4_buffer_file in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  return std::unique_ptr<SearchNode>(readSearchNode(in));
}

// Runs toBytes into a capture. Its result is dropped unless the caller passes ok, so a test that
// cares about a failed write must ask for it.
Bytes bytesOf(SearchNode& node, bool* ok = nullptr) {
  bool result = false;
  Bytes bytes = capture([&](i4_file& out) { result = node.toBytes(out); });
  if (ok) *ok = result;
  return bytes;
}

// The buffer starts as an empty string followed by Z's, so text written without its terminator
// shows up as stray Z's in the result. The size must be at least 1, since the first byte is
// written here.
std::string printed(const SearchNode& node, uint32_t size = 1024) {
  std::vector<char> buffer(size, 'Z');
  buffer[0] = 0;
  node.print(buffer.data(), size);
  return buffer.data();
}

// A leaf with a fixed answer that counts how often it is judged.
struct FixedNode : SearchNode {
  // The base needs some kind, and kSnAll only fills that place. The counter is held by pointer so
  // the test can still read it while the SN_Bool holds the node.
  FixedNode(bool answer, int* judged) : SearchNode(kSnAll), answer_(answer), judged_(judged) {}
  // A clone shares the counter, so judging either copy adds to the same number.
  SearchNode* clone() const override { return new FixedNode(answer_, judged_); }
  bool matches(Meta&) override {
    ++*judged_;
    return answer_;
  }
  bool matchesPacked(const PackedTags&) override {
    ++*judged_;
    return answer_;
  }
  // Reading and writing just fail: this node exists for judging and never takes part in a byte
  // form.
  bool toBytes(i4_file&) override { return false; }
  bool fromBytes(i4_file&, int) override { return false; }
  uint32_t byteSize() const override { return 0; }
  uint32_t weight() const override { return 0; }
  void print(char*, uint32_t) const override {}
  bool answer_;
  int* judged_;
};

class SearchNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  // Declared before scope_, which takes its address. Members are destroyed in reverse order, so
  // the scope ends while the channel still exists.
  RecordingChannel channel_;
  ScopedChannel scope_{&channel_};
};

// The 16 bytes split into three nodes: 00 00 is a bool node with the and operator (2 bytes); 01,
// length 03 00 and "abc" is the any-string leaf (6 bytes); 02, length 02 00, "mp", length 01 00
// and the name 01 is the tag leaf (8 bytes). Lengths are two bytes, low byte first.
TEST_F(SearchNodeTest, ReadsAndWritesTheExampleExactly) {
  std::unique_ptr<SearchNode> node = readNode(kExample);
  ASSERT_TRUE(node);
  auto* root = dynamic_cast<SN_Bool*>(node.get());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->op(), kBoolAnd);
  auto* any = dynamic_cast<SN_AnyString*>(root->left());
  auto* tag = dynamic_cast<SN_StringTag*>(root->right());
  ASSERT_TRUE(any && tag);
  EXPECT_STREQ(any->text().c_str(), "abc");
  EXPECT_STREQ(tag->text().c_str(), "mp");
  EXPECT_STREQ(tag->tagName().c_str(), "\x01");
  EXPECT_EQ(bytesOf(*node), kExample);
  EXPECT_EQ(node->byteSize(), kExample.size());
}

TEST_F(SearchNodeTest, EveryKindRoundTripsWithItsByteSize) {
  // One node of each kind, with a negative operand and an empty text among them. The nodes are
  // compared through their bytes, so reading, cloning and byteSize are all held against what
  // toBytes writes.
  std::unique_ptr<SearchNode> nodes[] = {
      std::make_unique<SN_AnyString>("text"), std::make_unique<SN_StringTag>("x", "\x03"),
      std::make_unique<SN_IntTagCompare>(-1000, "\x02", kCmpLessEqual), std::make_unique<SN_All>(),
      std::make_unique<SN_Bool>(new SN_All, new SN_AnyString(""), kBoolXor)};
  for (auto& node : nodes) {
    Bytes bytes = bytesOf(*node);
    EXPECT_EQ(node->byteSize(), bytes.size());
    std::unique_ptr<SearchNode> back = readNode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind(), node->kind());
    EXPECT_EQ(bytesOf(*back), bytes);
    std::unique_ptr<SearchNode> copy(node->clone());
    EXPECT_EQ(bytesOf(*copy), bytes);
  }
}

TEST_F(SearchNodeTest, HostileTreesGiveNoNode) {
  // Each prefix of the example, from 0 to 15 bytes, ends inside a node or before the right child,
  // so none of them may yield a partial tree.
  for (size_t cut = 0; cut < kExample.size(); ++cut)
    EXPECT_FALSE(readNode(Bytes(kExample.begin(), kExample.begin() + cut))) << "cut " << cut;
  // Offsets 0, 2 and 8 are where the root, the left leaf and the right leaf begin. An unknown kind
  // deep in the tree must make the whole read fail, not just lose one child.
  for (size_t kindAt : {0, 2, 8}) {  // each node's kind byte
    Bytes bytes = kExample;
    bytes[kindAt] = 0x05;
    EXPECT_FALSE(readNode(bytes)) << "kind at " << kindAt;
  }
  // The text claims 65535 characters and one follows.
  EXPECT_FALSE(readNode({0x01, 0xFF, 0xFF, 'a'}));
  // A complete operand and operator, then a tag name that claims 65535 characters with none behind
  // it.
  EXPECT_FALSE(readNode({0x03, 1, 0, 0, 0, 1, 0xFF, 0xFF}));
  EXPECT_FALSE(readNode({}));
  // Refusing a tree is silent: none of the inputs above leaves an entry in the channel.
  EXPECT_TRUE(channel_.entries().empty());
}

// Tries 16 * 256 = 4096 inputs. Each must be refused or give a node that can be written and whose
// byteSize agrees with the bytes written. The output is not compared with the input, because
// reading may change it: with byte 5 set to 0x41 the text "Abc" is stored as "abc".
TEST_F(SearchNodeTest, CorruptOneByteAtATime) {
  for (size_t i = 0; i < kExample.size(); ++i) {
    for (int value = 0; value < 256; ++value) {
      Bytes bytes = kExample;
      bytes[i] = static_cast<uint8_t>(value);
      std::unique_ptr<SearchNode> node = readNode(bytes);
      if (!node) continue;
      bool ok = false;
      Bytes again = bytesOf(*node, &ok);
      EXPECT_TRUE(ok);
      EXPECT_EQ(node->byteSize(), again.size()) << "byte " << i << " = " << value;
    }
  }
}

// and-nodes nested n deep on the left, ending in SN_All.
Bytes nested(int depth) {
  Bytes bytes;
  // A depth of 3 gives 00 00 00 00 04 04 04: two and-heads, the innermost leaf, then one right
  // leaf for each head. The leaf counts as a level, so depth 1 is a lone SN_All and depth n takes
  // 3n - 2 bytes.
  for (int i = 1; i < depth; ++i) bytes.insert(bytes.end(), {0x00, 0x00});
  bytes.push_back(0x04);
  for (int i = 1; i < depth; ++i) bytes.push_back(0x04);
  return bytes;
}

// Checks both sides of the limit: exactly kMaxSearchDepth levels are read and judged, one more is
// refused. The record is empty, and the tree still matches because SN_All needs no tag.
TEST_F(SearchNodeTest, NestingIsBounded) {
  std::unique_ptr<SearchNode> deepest = readNode(nested(kMaxSearchDepth));
  ASSERT_TRUE(deepest);
  Meta record;
  EXPECT_TRUE(deepest->matches(record));
  EXPECT_FALSE(readNode(nested(kMaxSearchDepth + 1)));
  EXPECT_FALSE(readNode(nested(200000)));  // refused long before the stack is at risk
}

// The deepest tree a request may carry is read, judged, printed, copied, written and
// destroyed on a thread with the server's task stack.
TEST_F(SearchNodeTest, DeepestTreeFitsATaskStack) {
  struct Work {
    static void* run(void* arg) {
      // The thread reports through this flag, which starts false and is set only when reading,
      // cloning, judging and writing all succeed. A refused tree therefore fails the test too.
      auto* ok = static_cast<bool*>(arg);
      Bytes bytes = nested(kMaxSearchDepth);
      std::unique_ptr<SearchNode> node = readNode(bytes);
      Meta record;
      char text[256] = {0};
      if (node) {
        node->print(text, sizeof text);
        std::unique_ptr<SearchNode> copy(node->clone());
        *ok = node->matches(record) && copy->matches(record) && bytesOf(*copy) == bytes;
      }
      return nullptr;
    }
  };
#ifdef OMBRIX_SANITIZED
  const size_t stack = 1 << 20;  // sanitizers need far more stack for everything
#else
  const size_t stack = 51200;
#endif
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Some platforms have a minimum above 51200 bytes, and pthread_attr_setstacksize fails for
  // anything smaller. The thread then gets the minimum. The cast is there because
  // PTHREAD_STACK_MIN need not be an unsigned constant.
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack < minimum ? minimum : stack), 0);
  bool ok = false;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, &Work::run, &ok), 0);
  // The join must come before ok is read: the thread writes to this function's local variable.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(ok);
}

TEST_F(SearchNodeTest, BoolOperatorsJudgeAndShortCircuit) {
  // The left side is judged once in each case. The right side is skipped when the left already
  // decides: false for and and for and-not, true for or and for not-and. Xor can't be decided from
  // one side. And-not means left without right, while not-and means right without left, so
  // {NotAnd, false, true} is true.
  struct Case {
    uint32_t op;
    bool left, right, result;
    int rightJudged;
  } cases[] = {
      {kBoolAnd, false, true, false, 0},     {kBoolAnd, true, true, true, 1},
      {kBoolAnd, true, false, false, 1},     {kBoolOr, true, false, true, 0},
      {kBoolOr, false, true, true, 1},       {kBoolOr, false, false, false, 1},
      {kBoolAndNot, false, false, false, 0}, {kBoolAndNot, true, false, true, 1},
      {kBoolAndNot, true, true, false, 1},   {kBoolXor, true, true, false, 1},
      {kBoolXor, true, false, true, 1},      {kBoolXor, false, false, false, 1},
      {kBoolNotAnd, true, true, false, 0},   {kBoolNotAnd, false, true, true, 1},
      {kBoolNotAnd, false, false, false, 1},
  };
  Meta record;
  for (const Case& c : cases) {
    // Fresh counters for each case, so the counts below belong to one call of matches.
    int leftJudged = 0, rightJudged = 0;
    SN_Bool node(new FixedNode(c.left, &leftJudged), new FixedNode(c.right, &rightJudged), c.op);
    EXPECT_EQ(node.matches(record), c.result) << "op " << c.op << " " << c.left << c.right;
    EXPECT_EQ(leftJudged, 1);
    EXPECT_EQ(rightJudged, c.rightJudged) << "op " << c.op << " " << c.left << c.right;
  }
  // Known operators report nothing, so the single message counted below comes from operator 5
  // alone.
  EXPECT_TRUE(channel_.entries().empty());

  int judged = 0;
  // An operator outside the known ones makes the node false even though both children answer true.
  SN_Bool unknown(new FixedNode(true, &judged), new FixedNode(true, &judged), 5);
  EXPECT_FALSE(unknown.matches(record));
  EXPECT_EQ(channel_.count("Unknown Operation in Search"), 1);
}

TEST_F(SearchNodeTest, StringNodesMatchFoldedTextInStringTags) {
  Meta record;
  record.setName("song.MP3");
  int32_t size = 1000;
  record.setTagById(kTagSize, &size);
  Meta typeOnly;
  typeOnly.setTagById(kTagType, "Audio");

  // Reading folds the text to lower case, and matching folds the record's value, so "MP3" from the
  // wire finds "song.MP3" as "mp3".
  std::unique_ptr<SearchNode> mp3 = readNode({0x01, 0x03, 0x00, 'M', 'P', '3'});
  ASSERT_TRUE(mp3);
  EXPECT_STREQ(static_cast<SN_AnyString*>(mp3.get())->text().c_str(), "mp3");
  EXPECT_TRUE(mp3->matches(record));
  EXPECT_FALSE(mp3->matches(typeOnly));

  EXPECT_TRUE(SN_AnyString("").matches(record));  // an empty text is in every value
  Meta empty;
  // Even the empty text needs a string tag to be found in, and this record has no tags.
  EXPECT_FALSE(SN_AnyString("").matches(empty));
  EXPECT_FALSE(SN_AnyString("MP3").matches(record));  // a node's own text is not folded

  // Kind 2, the text "AUD" with its length, then a one-byte tag name 03, which is Type. The folded
  // "aud" is found inside "Audio".
  std::unique_ptr<SearchNode> audio = readNode({0x02, 0x03, 0x00, 'A', 'U', 'D', 0x01, 0x00, 0x03});
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->matches(typeOnly));
  EXPECT_FALSE(SN_StringTag("aud", "\x01").matches(typeOnly));  // Name, not Type
  EXPECT_FALSE(SN_StringTag("1000", "\x02").matches(record));   // integer tags are not texts
}

TEST_F(SearchNodeTest, IntCompareOperators) {
  Meta record;
  int32_t size = 1000;
  record.setTagById(kTagSize, &size);
  // The tag's value stands left of the operator and the node's value right of it: {kCmpGreater,
  // 999} asks 1000 > 999 and is true.
  struct Case {
    uint32_t op;
    int32_t value;
    bool result;
  } cases[] = {
      {kCmpEqual, 1000, true},        {kCmpEqual, 999, false},         {kCmpGreater, 999, true},
      {kCmpGreater, 1000, false},     {kCmpLess, 1001, true},          {kCmpLess, 1000, false},
      {kCmpGreaterEqual, 1000, true}, {kCmpGreaterEqual, 1001, false}, {kCmpLessEqual, 1000, true},
      {kCmpLessEqual, 999, false},    {kCmpNotEqual, 5, true},         {kCmpNotEqual, 1000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SN_IntTagCompare(c.value, "\x02", c.op).matches(record), c.result) << c.op << " " << c.value;

  Meta negative;
  int32_t minus = -5;
  negative.setTagById(kTagSize, &minus);
  EXPECT_FALSE(SN_IntTagCompare(-1, "\x02", kCmpGreaterEqual).matches(negative));  // signed
  EXPECT_TRUE(SN_IntTagCompare(-10, "\x02", kCmpGreater).matches(negative));

  // The first tag that satisfies wins; an unknown operator reports once per tag.
  Meta two;
  int32_t small = 1, big = 50;
  two.addTag(makeTag(kTagKindInt, "n", &small));
  two.addTag(makeTag(kTagKindInt, "n", &big));
  // The first tag fails with 1 > 10, the second succeeds with 50 > 10, so one failing tag does not
  // end the search.
  EXPECT_TRUE(SN_IntTagCompare(10, "n", kCmpGreater).matches(two));
  // Tag names are compared with their case: "N" does not find the tags named "n".
  EXPECT_FALSE(SN_IntTagCompare(10, "N", kCmpGreater).matches(two));
  EXPECT_FALSE(SN_IntTagCompare(10, "n", 6).matches(two));
  EXPECT_EQ(channel_.count("Unknown Operation in SN_IntTagCompare"), 2);
}

// Large files on: a 64-bit operand is read and written as kind 8, and a Size compare
// judges the file's 64-bit size, unsigned, from either size form; off, kind 8 is unknown.
TEST_F(SearchNodeTest, WideComparesJudgeSixtyFourBitSizes) {
  // Kind 8, then the operand in eight bytes, low byte first. The 5 is the fifth of them, so the
  // value is 5 << 32 = 21474836480. The operator and the length-prefixed tag name follow, 13 bytes
  // in all.
  const Bytes wideBytes = {0x08, 0, 0, 0, 0, 5, 0, 0, 0, kCmpGreater, 0x01, 0x00, 0x02};
  EXPECT_FALSE(readNode(wideBytes)) << "an unknown kind while large files are off";
  // The switch is global, not part of a node: the same bytes refused just above are now read. It
  // is set back at the end so that tests running later find it off.
  setLargeFileTags(true);
  std::unique_ptr<SearchNode> read = readNode(wideBytes);
  ASSERT_TRUE(read);
  auto* compare = dynamic_cast<SN_IntTagCompare*>(read.get());
  ASSERT_TRUE(compare && compare->isWide());
  EXPECT_EQ(compare->wideValue(), 5ull << 32);
  EXPECT_EQ(bytesOf(*read), wideBytes);
  EXPECT_EQ(read->byteSize(), wideBytes.size());
  EXPECT_EQ(bytesOf(*std::unique_ptr<SearchNode>(read->clone())), wideBytes);
  EXPECT_EQ(printed(*read), "\x02>21474836480");

  const uint64_t fiveGiB = 5ull << 30;
  // 5 GiB is 0x140000000, so the low half is 0x40000000 and the high half is 1. A compare that saw
  // only the low half would take the file for 1 GiB.
  const int32_t low = static_cast<int32_t>(fiveGiB), high = static_cast<int32_t>(fiveGiB >> 32);
  // 3 GiB is 0xC0000000, which as a signed 32-bit value is -1073741824. It tells the unsigned
  // compare from the signed one.
  const int32_t threeGiB = static_cast<int32_t>(3u << 30), small = 1000;
  Meta wide, pair, unsignedLow, plain, none;
  wide.addTag(makeTag(kTagKindInt64, "\x02", &fiveGiB));
  pair.addTag(makeTag(kTagKindInt, "\x3A", &high));  // the high half may come first
  pair.addTag(makeTag(kTagKindInt, "\x02", &low));
  unsignedLow.addTag(makeTag(kTagKindInt, "\x02", &threeGiB));
  plain.addTag(makeTag(kTagKindInt, "\x02", &small));
  // The five flags are the expected answers for the records of the same names. The 32-bit operand
  // 2 GiB is 0x80000000, negative when signed; read as unsigned it lies below 3 GiB and above
  // 1000, which gives the true and false in its row.
  struct Case {
    const char* what;
    SearchNode* node;
    bool wide, pair, unsignedLow, plain, none;
  } cases[] = {
      {"64-bit, above 4 GiB", SN_IntTagCompare::wide(4ull << 30, "\x02", kCmpGreater), true, true, false,
       false, false},
      {"64-bit, equal", SN_IntTagCompare::wide(fiveGiB, "\x02", kCmpEqual), true, true, false, false, false},
      {"64-bit, at most 3 GiB", SN_IntTagCompare::wide(3ull << 30, "\x02", kCmpLessEqual), false, false, true,
       true, false},
      {"32-bit, above 2 GiB, unsigned",
       new SN_IntTagCompare(static_cast<int32_t>(2u << 30), "\x02", kCmpGreater), true, true, true, false,
       false},
      {"32-bit, not 1000", new SN_IntTagCompare(1000, "\x02", kCmpNotEqual), true, true, true, false, false},
      {"unknown operator", SN_IntTagCompare::wide(1, "\x02", 9), false, false, false, false, false},
  };
  for (Case& c : cases) {
    // Takes over the node made in the table, so each one is freed after its row.
    std::unique_ptr<SearchNode> node(c.node);
    EXPECT_EQ(node->matches(wide), c.wide) << c.what;
    EXPECT_EQ(node->matches(pair), c.pair) << c.what;
    EXPECT_EQ(node->matches(unsignedLow), c.unsignedLow) << c.what;
    EXPECT_EQ(node->matches(plain), c.plain) << c.what;
    // A record without a size satisfies no compare, not even "not 1000".
    EXPECT_EQ(node->matches(none), c.none) << c.what;
  }
  // Four of the five records have a size. The pair counts once although it holds two tags, because
  // its halves are judged as one value.
  EXPECT_EQ(channel_.count("Unknown Operation in SN_IntTagCompare"), 4) << "once a record with a size";
  setLargeFileTags(false);
  // Off, a Size compare is the plain signed 32-bit one: 3 GiB reads as negative.
  EXPECT_TRUE(SN_IntTagCompare(0, "\x02", kCmpLess).matches(unsignedLow));
}

TEST_F(SearchNodeTest, PrintForms) {
  SN_Bool tree(new SN_AnyString("abc"), new SN_StringTag("mp", "T"), kBoolOr);
  EXPECT_EQ(printed(tree), " ( abc | T=mp ) ");
  // Operator 7 is not one of the six compares below. It prints ER where the symbol would stand: S,
  // ER, -3.
  SN_Bool notAnd(new SN_All, new SN_IntTagCompare(-3, "S", 7), kBoolNotAnd);
  EXPECT_EQ(printed(notAnd), " ( * SER-3 ) ");  // no symbol: only the leading blank
  // The index is the operator's number as it appears in the byte form, so this order has to follow
  // the numbering of the compare operators.
  const char* symbols[] = {"=", ">", "<", ">=", "<=", "!="};
  for (uint32_t op = 0; op < 6; ++op)
    EXPECT_EQ(printed(SN_IntTagCompare(5, "S", op)), std::string("S") + symbols[op] + "5");
  // Five characters and the terminator fill the 6 bytes. With a size of 1 only the terminator
  // fits.
  EXPECT_EQ(printed(tree, 6), " ( ab");  // never past the buffer
  EXPECT_EQ(printed(tree, 1), "");
}

TEST_F(SearchNodeTest, WeightsOperandsAndMissingChildren) {
  SN_Bool tree(new SN_Bool(new SN_AnyString("a"), new SN_StringTag("b", "c"), kBoolAnd),
               new SN_Bool(new SN_IntTagCompare(1, "d", 0), new SN_All, kBoolOr), kBoolAnd);
  // The sum over three bool nodes and four leaves, one of each leaf kind, so changing the weight
  // of a single kind moves this number.
  EXPECT_EQ(tree.weight(), 14u);

  SN_AnyString any("x");
  // The operand's type depends on the node: a string node takes the text itself and keeps its
  // case, a compare takes the address of an int32_t.
  any.setOperand("MiXed");
  EXPECT_STREQ(any.text().c_str(), "MiXed");
  SN_IntTagCompare compare(1, "s", 0);
  int32_t value = 77;
  compare.setOperand(&value);
  EXPECT_EQ(compare.value(), 77);

  // With a child missing, toBytes fails and leaves nothing behind, not even the bool head.
  // byteSize still counts what is there, 2 for the head and 1 for SN_All, so it does not tell
  // whether a tree can be written.
  SN_Bool lonely(new SN_All, nullptr, kBoolAnd);
  bool ok = true;
  EXPECT_TRUE(bytesOf(lonely, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(lonely.byteSize(), 3u);
}

}  // namespace
