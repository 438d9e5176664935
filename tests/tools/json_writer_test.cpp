// The client's JSON writer: every string comes out as a valid JSON string of UTF-8
// (escapes for quotes, backslashes and control characters, U+FFFD for bytes that start
// no valid sequence), numbers as JSON numbers across their whole ranges, and the commas
// and nesting of a document right; each output is read back by a strict reader.
#include "tools/client/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/json_reader.h"

namespace {

struct QuoteCase {
  const char* what;
  std::string input;
  std::string written;  // between the quotes
  std::string readBack;
};
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.what; }

const std::string kReplacement = "\xEF\xBF\xBD";

class JsonQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(JsonQuote, WritesAStringAStrictReaderTakesBack) {
  const std::string written = jsonQuoted(GetParam().input);
  EXPECT_EQ(written, "\"" + GetParam().written + "\"");
  JsonValue value;
  std::string error;
  ASSERT_TRUE(readJson(written, value, error)) << error;
  ASSERT_TRUE(value.isString());
  EXPECT_EQ(value.text, GetParam().readBack);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonQuote,
    ::testing::Values(
        QuoteCase{"plain", "Abba - Gold.mp3", "Abba - Gold.mp3", "Abba - Gold.mp3"},
        QuoteCase{"quote and backslash", "say \"hi\" \\ C:\\x", "say \\\"hi\\\" \\\\ C:\\\\x",
                  "say \"hi\" \\ C:\\x"},
        QuoteCase{"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f", "\n\r\t\b\f"},
        QuoteCase{"other control characters", std::string("a\0b\x01\x1f\x7f", 6),
                  "a\\u0000b\\u0001\\u001f\x7f", std::string("a\0b\x01\x1f\x7f", 6)},
        QuoteCase{"UTF-8 of two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                  "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        QuoteCase{"a Latin-1 byte", "caf\xE9", "caf" + kReplacement, "caf" + kReplacement},
        QuoteCase{"a stray continuation byte", "a\x80z", "a" + kReplacement + "z", "a" + kReplacement + "z"},
        QuoteCase{"a cut sequence at the end", "a\xE2\x82", "a" + kReplacement + kReplacement,
                  "a" + kReplacement + kReplacement},
        QuoteCase{"an overlong slash", "\xC0\xAF", kReplacement + kReplacement, kReplacement + kReplacement},
        QuoteCase{"a surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement,
                  kReplacement + kReplacement + kReplacement},
        QuoteCase{"above U+10FFFF", "\xF4\x90\x80\x80",
                  kReplacement + kReplacement + kReplacement + kReplacement,
                  kReplacement + kReplacement + kReplacement + kReplacement}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(JsonWriter, NumbersKeepTheirWholeRangeAndWhatHasNoNumberIsNull) {
  JsonWriter json;
  json.beginArray();
  json.number(std::numeric_limits<int64_t>::min());
  json.number(std::numeric_limits<uint64_t>::max());
  json.number(int32_t{-7});
  json.number(uint32_t{4294967295u});
  json.number(0.001);
  json.number(-2.5e-300);
  json.number(1e300);
  json.number(3.0);
  json.number(std::nan(""));
  json.number(-std::numeric_limits<double>::infinity());
  json.endArray();
  EXPECT_EQ(json.text(),
            "[-9223372036854775808,18446744073709551615,-7,4294967295,0.001,-2.5e-300,1e+300,3,null,null]");
  JsonValue value;
  std::string error;
  ASSERT_TRUE(readJson(json.text(), value, error)) << error;
  ASSERT_EQ(value.items.size(), 10u);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(value.items[i].isNumber()) << i;
  EXPECT_EQ(value.items[1].numberText, "18446744073709551615");
  EXPECT_DOUBLE_EQ(value.items[4].number, 0.001);
  EXPECT_EQ(value.items[8].kind, JsonValue::Kind::kNull);
}

TEST(JsonWriter, NestingAndCommasMakeOneDocument) {
  JsonWriter json;
  json.beginObject();
  json.key("empty object");
  json.beginObject();
  json.endObject();
  json.key("empty array");
  json.beginArray();
  json.endArray();
  json.key("list");
  json.beginArray();
  json.beginObject();
  json.key("a");
  json.boolean(true);
  json.key("b");
  json.null();
  json.endObject();
  json.beginArray();
  json.string("x");
  json.boolean(false);
  json.endArray();
  json.number(int64_t{1});
  json.endArray();
  json.key("with \"quotes\"\n");
  json.string("");
  json.endObject();
  EXPECT_EQ(json.text(),
            "{\"empty object\":{},\"empty array\":[],\"list\":[{\"a\":true,\"b\":null},[\"x\",false],1],"
            "\"with \\\"quotes\\\"\\n\":\"\"}");
  JsonValue value;
  std::string error;
  ASSERT_TRUE(readJson(json.text(), value, error)) << error;
  EXPECT_EQ(value["list"].items.size(), 3u);
  EXPECT_TRUE(value["list"].items[0]["a"].boolean);
  ASSERT_NE(value.find("with \"quotes\"\n"), nullptr);
}

// The reader the client's tests trust: it must refuse what is no JSON.
TEST(JsonReader, RefusesWhatIsNoJson) {
  for (const char* bad :
       {"",       "{",        "[1,]",  "{\"a\":1,}", "{a:1}",     "01",      "1.",          ".5",
        "+1",     "-",        "1e",    "tru",        "\"a",       "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"",
        "\"\t\"", "\"\xff\"", "[] []", "nul",        "{\"a\" 1}", "[1 2]"}) {
    JsonValue value;
    std::string error;
    EXPECT_FALSE(readJson(bad, value, error)) << bad;
  }
  JsonValue value;
  std::string error;
  ASSERT_TRUE(readJson(" {\"a\": [1, -0.5e+2, \"\\u00e9\\ud83d\\ude00\\/\"]}\n", value, error)) << error;
  EXPECT_EQ(value["a"].items[1].number, -50);
  EXPECT_EQ(value["a"].items[2].text, "\xC3\xA9\xF0\x9F\x98\x80/");
}

}  // namespace
