// i4_string and the text utilities: comparison, copying, number parsing, searching
// and tokenizing.
#include "i4min/string/string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "i4min/memory/malloc4.h"

TEST(String, NullAndEmptyAreDifferentValues) {
  i4_string none, empty("");
  EXPECT_TRUE(none.is_null());
  EXPECT_FALSE(empty.is_null());
  EXPECT_EQ(none.length(), 0u);
  EXPECT_FALSE(none == empty);
  EXPECT_TRUE(none == i4_string());
  EXPECT_TRUE(i4_string("a") == i4_string("a"));
}

TEST(String, AssignmentDuplicatesAndSurvivesSelfAssignment) {
  i4_string a("Mixed Case");
  i4_string b(a);
  EXPECT_NE(a.c_str(), b.c_str());
  b.to_lower();
  EXPECT_STREQ(b.c_str(), "mixed case");
  EXPECT_STREQ(a.c_str(), "Mixed Case");

  const i4_string& same = a;
  a = same;  // assigning itself
  EXPECT_STREQ(a.c_str(), "Mixed Case");
  a = a.c_str();  // assigning its own text
  EXPECT_STREQ(a.c_str(), "Mixed Case");
  i4_string moved(std::move(a));
  EXPECT_TRUE(a.is_null());
  EXPECT_STREQ(moved.c_str(), "Mixed Case");
  moved = nullptr;
  EXPECT_TRUE(moved.is_null());
  moved.to_lower();  // null stays null
  moved.adopt(i4_dup("owned"));
  EXPECT_STREQ(moved.c_str(), "owned");
  moved.clear();
  EXPECT_TRUE(moved.is_null());
}

TEST(String, PrintfGrowsPastOneStep) {
  i4_string out("old");
  std::string big(1300, 'b');
  i4_string_printf(out, "<%s:%d>", big.c_str(), 12);
  EXPECT_EQ(std::string(out.c_str()), "<" + big + ":12>");
  i4_string_printf(out, "");
  ASSERT_FALSE(out.is_null());
  EXPECT_STREQ(out.c_str(), "");
}

TEST(String, CompareOrdersNullFirstAndBytesSigned) {
  struct Case {
    const char* a;
    const char* b;
    int plain;
    int nocase;
  };
  const Case cases[] = {
      {nullptr, "", -1, -1}, {"", nullptr, 1, 1},   {nullptr, nullptr, 0, 0}, {"a", "ab", -1, -1},
      {"ab", "a", 1, 1},     {"ABC", "abc", -1, 0}, {"abc", "abd", -1, -1},   {"\x80", "a", -1, -1},
      {"a\x80", "a", 1, 1},  // a text that ends first is smaller, even before a negative byte
      {"[", "a", -1, 1},     // '[' lies between the capitals and the small letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null"));
    EXPECT_EQ(i4_strcmp(c.a, c.b), c.plain);
    EXPECT_EQ(i4_stricmp(c.a, c.b), c.nocase);
  }
  const char* same = "same";
  EXPECT_EQ(i4_strcmp(same, same), 0);
}

TEST(String, CopiesAndLengths) {
  EXPECT_EQ(i4_dup(nullptr), nullptr);
  char* copy = i4_dup("text");
  EXPECT_STREQ(copy, "text");
  free4(copy);
  EXPECT_EQ(i4_strlen(nullptr), 0u);
  EXPECT_EQ(i4_strlen("four"), 4u);

  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(i4_strcpy(buffer, "abc"), buffer);
  EXPECT_STREQ(buffer, "abc");
  char small[5];
  std::memset(small, 'x', sizeof small);
  EXPECT_STREQ(i4_strncpy(small, "truncated", 5), "trun");
  EXPECT_STREQ(i4_strncpy(small, "ab", 5), "ab");
  EXPECT_STREQ(i4_strncpy(small, "zz", 1), "");
  small[0] = 'q';
  i4_strncpy(small, "zz", 0);  // no room even for the terminator: untouched
  EXPECT_EQ(small[0], 'q');
}

TEST(String, NumberParsing) {
  struct Case {
    const char* text;
    int32_t toInt;
    int32_t atoi;
  };
  const Case cases[] = {
      {"-42x", -42, -42},
      {"+7", 0, 7},    // to_int takes no plus sign
      {" 12", 0, 12},  // nor leading blanks
      {"\t\n-3", 0, -3},
      {"", 0, 0},
      {"abc", 0, 0},
      {"-", 0, 0},
      {"2147483647", INT32_MAX, INT32_MAX},
      {"-2147483648", INT32_MIN, INT32_MIN},
      {"2147483648", INT32_MIN, INT32_MAX},  // to_int wraps, atoi saturates
      {"99999999999999999999", static_cast<int32_t>(0x630FFFFFu), INT32_MAX},
      {"-99999999999999999999", static_cast<int32_t>(0u - 0x630FFFFFu), INT32_MIN},
      {"007", 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(i4_to_int(c.text), c.toInt);
    EXPECT_EQ(i4_atoi(c.text), c.atoi);
  }
  EXPECT_EQ(i4_to_int(nullptr), 0);
  EXPECT_EQ(i4_atoi(nullptr), 0);
}

TEST(String, Searching) {
  const char* text = "Hello OUT THere";
  EXPECT_EQ(stristr(text, "out"), text + 6);
  EXPECT_EQ(stristr(text, "HELLO"), text);
  EXPECT_EQ(stristr(text, "there"), text + 10);
  EXPECT_EQ(stristr(text, "theres"), nullptr);
  EXPECT_EQ(stristr(text, ""), text);
  EXPECT_EQ(stristr("", ""), nullptr);  // an empty text never matches
  EXPECT_EQ(stristr("aab", "ab"), static_cast<const char*>("aab") + 1);

  const char* letters = "ABCDEF";
  EXPECT_EQ(i4_find_lowercase(letters, "cdef"), letters + 2);
  EXPECT_EQ(i4_find_lowercase(letters, "CDEF"), nullptr);  // the needle is not folded
  EXPECT_EQ(i4_find_lowercase(letters, ""), letters);
  const char* empty = "";
  EXPECT_EQ(i4_find_lowercase(empty, ""), empty);
  EXPECT_EQ(i4_find_lowercase(letters, "efg"), nullptr);
  EXPECT_EQ(i4_find_lowercase("x[Y", "[y"), static_cast<const char*>("x[Y") + 1);
}

namespace {

std::string repeat(const std::string& part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

}  // namespace

// Needles longer than a few words are found in one pass over the text; the answers are
// those of a plain search at every position.
TEST(String, SearchingForLongNeedles) {
  const std::string periodic = repeat("ab", 20) + "c";
  const struct Case {
    std::string text;
    std::string needle;
    long at;  // -1: not found
  } cases[] = {
      {"xx" + repeat("AB", 25) + "C", periodic, 12},      // a border of the needle must be kept
      {repeat("a", 40) + "b", repeat("a", 35) + "b", 5},  // the first of many partial matches
      {repeat("Q", 50), repeat("q", 33), 0},
      {repeat("q", 50), repeat("Q", 33), -1},  // the needle is not folded
      {repeat("a", 33), repeat("a", 34), -1},  // longer than the text
      {repeat("ab", 30) + "-", repeat("ab", 17) + "-", 26},
  };
  for (const Case& c : cases) {
    const char* found = i4_find_lowercase(c.text.c_str(), c.needle.c_str());
    EXPECT_EQ(found == nullptr ? -1 : found - c.text.c_str(), c.at) << c.needle;
  }

  // A long needle that nearly matches at every position of a long text: compared at
  // every position this would take about 5 * 10^11 steps, and a client could make a
  // search do it for every record while the index is locked.
  const std::string text = repeat("A", 2000000);
  const std::string missing = repeat("a", 1000000) + "b";
  EXPECT_EQ(i4_find_lowercase(text.c_str(), missing.c_str()), nullptr);
  const std::string ending = text + "B";
  EXPECT_EQ(i4_find_lowercase(ending.c_str(), missing.c_str()), ending.c_str() + 1000000);
}

namespace {

struct Token {
  std::string text;
  int next;
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& t) {
  return out << '"' << t.text << "\"@" << t.next;
}

// Calls i4_strtok as the callers do, bounded so a fault cannot hang the test.
std::vector<Token> tokens(const char* text, int size, const char* delimiters = " ,_-.(){}[]!?<>\t\n") {
  std::vector<Token> out;
  std::vector<char> buffer(size > 0 ? size : 1, '#');
  int position = 0;
  for (int guard = 0; guard < 64; ++guard) {
    int next = i4_strtok(text, delimiters, position, buffer.data(), size);
    out.push_back({next != 0 ? buffer.data() : "", next});
    if (next <= 0) break;
    position = next;
  }
  return out;
}

}  // namespace

TEST(String, Tokenizing) {
  using V = std::vector<Token>;
  EXPECT_EQ(tokens("Hello OUT THere", 256), (V{{"Hello", 5}, {"OUT", 9}, {"THere", -1}}));
  EXPECT_EQ(tokens(".)Hello(test]]]]", 256), (V{{"Hello", 7}, {"test", 12}, {"", 0}}));
  EXPECT_EQ(tokens("longword", 5), (V{{"long", 4}, {"word", 8}, {"", -1}}));
  EXPECT_EQ(tokens("", 16), (V{{"", -1}}));
  EXPECT_EQ(tokens("...", 16), (V{{"", 0}}));
  EXPECT_EQ(tokens("a b", 16, ""), (V{{"a b", -1}}));
  // Too small a buffer ends at once instead of returning the same position forever.
  EXPECT_EQ(tokens("abc", 1), (V{{"", 0}}));

  char buffer[4] = "zzz";
  EXPECT_EQ(i4_strtok("abc", " ", -1, buffer, 4), 0);
  EXPECT_STREQ(buffer, "zzz");  // untouched for a negative position
}
