/*
 * Builds a list of small checks, runs them one after another and stops at the first that fails.
 * Each check works on objects it creates itself, compares results with fixed expectations and
 * answers with a bool; details go out as text on the current channel. The list holds untyped
 * pointers, so whatever is appended must be a SelfTest, and a node with a null item marks its end.
 * The list deletes its checks when the run is over, whether or not they passed.
 */
#include "server/admin/self_test.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"
#include "server/core/output_channel.h"
#include "server/core/ptr_list.h"
#include "server/records/bool_array.h"
#include "server/records/hash_table.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"

namespace {

// Passes the text as an argument of "%s", so a percent sign in it is printed as it stands and not
// taken as a format.
void say(const char* text) { currentChannel()->printLine("%s", text); }

// The entry of key holds value at position (null value: nothing there).
bool holds(HashEntry32* entry, uint16_t position, void* value) {
  // A missing entry gives false even when value is null. Asking for null at position 1 therefore
  // also requires that the key still has an entry.
  return entry != nullptr && entry->get(position) == value;
}

// Add, find and remove of HashTable32, including entries that empty and leave.
class HashTableTest : public SelfTest {
 public:
  bool run() override {
    say(" HashTable32 test:");
    HashTable32 table;
    table.setSize(17);
    const uint32_t k1 = static_cast<uint32_t>(std::rand());
    const uint32_t k2 = static_cast<uint32_t>(std::rand());
    std::rand();
    std::rand();
    // The table is given the addresses of these locals, and holds compares addresses, so the
    // numbers in them play no part.
    int one = 1, two = 2, three = 3, four = 4;

    table.add(k1, &one);
    if (table.find(k2) != nullptr) return false;
    if (!holds(table.find(k1), 0, &one)) return false;

    table.add(k2, &two);
    table.add(k2, &three);
    if (!holds(table.find(k2), 0, &two) || !holds(table.find(k2), 1, &three)) return false;

    // Taking away the first of two values must close the gap: three moves from position 1 to 0,
    // and position 1 then reads as null.
    table.remove(k2, &two);
    if (!holds(table.find(k2), 0, &three) || !holds(table.find(k2), 1, nullptr)) return false;

    // With its last value gone the key must lose its entry too, so find has to give null and not
    // an empty entry.
    table.remove(k2, &three);
    if (table.find(k2) != nullptr) return false;

    // Close keys must keep separate entries, and k2 must be usable again after its entry was
    // dropped.
    table.add(k2, &two);
    table.add(k2 + 1, &three);
    table.add(k2 + 3, &four);
    if (!holds(table.find(k2 + 1), 0, &three)) return false;

    table.remove(k2, &four);  // not stored under k2: changes nothing
    if (!holds(table.find(k2), 0, &two)) return false;

    // Emptying one key's entry must leave the others alone, so k2 is looked up once more
    // afterwards.
    table.remove(k2 + 3, &four);
    if (table.find(k2 + 3) != nullptr) return false;
    return holds(table.find(k2), 0, &two);
  }
};

// i4_strtok over words, delimiter runs, long words and a buffer too small for one.
class TokenizerTest : public SelfTest {
 public:
  bool run() override {
    say(" i4_strtok test:");
    if (!tokens("Hello OUT THere", {"Hello", "OUT", "THere"})) return false;
    // Delimiters in front are skipped, the single one in the middle separates, and the run at the
    // end must not yield an empty third token.
    if (!tokens(".)Hello(test]]]]", {"Hello", "test"})) return false;
    const char* longText = "longstringofrandomwordsoverflowthebuffer";
    if (!tokens(longText, {longText})) return false;

    // Room for four characters and the terminator: the first call gives "long" and a positive
    // position inside the word, and the next call goes on from there with "string...".
    char small[5];
    int position = i4_strtok(longText, kDelimiters, 0, small, sizeof small);
    if (position <= 0 || std::strcmp(small, "long") != 0) return false;
    char buffer[256];
    position = i4_strtok(longText, kDelimiters, position, buffer, sizeof buffer);
    // A negative position is accepted here, since it means that the token reached the end of the
    // text; 0 alone means that no token was found.
    if (position == 0 || std::strcmp(buffer, "stringofrandomwordsoverflowthebuffer") != 0) return false;
    if (nextToken(longText, position, buffer)) return false;

    return i4_strtok(".!!{} ____", kDelimiters, 0, buffer, sizeof buffer) == 0;
  }

 private:
  static constexpr const char* kDelimiters = " ,_-.(){}[]!?<>\t\n";

  // Gives a token from position (moving it on), false when none is left.
  static bool nextToken(const char* text, int& position, char* buffer) {
    // The previous token ended the text, so there is nothing to ask i4_strtok for. The position
    // goes back to 0, ready for a new walk.
    if (position < 0) {
      position = 0;
      return false;
    }
    buffer[0] = '\0';
    // The size is fixed because buffer is a bare pointer here: callers must pass at least 256
    // bytes.
    int next = i4_strtok(text, kDelimiters, position, buffer, 256);
    if (next == 0) return false;
    position = next < 0 ? -1 : next;
    return true;
  }

  // The text gives exactly these tokens, then no more.
  static bool tokens(const char* text, std::initializer_list<const char*> expected) {
    char buffer[256];
    int position = 0;
    for (const char* token : expected) {
      if (!nextToken(text, position, buffer) || std::strcmp(buffer, token) != 0) return false;
    }
    // One more call has to fail, so a surplus token fails the check just as a missing one does.
    return !nextToken(text, position, buffer);
  }
};

// stristr: found in any case, not found when absent.
class SubstringTest : public SelfTest {
 public:
  bool run() override {
    say(" stristr test:");
    const char* text = "Hello OUT THere";
    if (stristr(text, "Hello") == nullptr) return failed("Test 1 failed");
    if (stristr(text, "dog") != nullptr) return failed("Test 2 failed");
    // The text has this word as "OUT", so a search that respects case would miss it.
    if (stristr(text, "out") == nullptr) return failed("Test 3 failed");
    if (stristr(text, "thERe") == nullptr) return failed("Test 4 failed");
    return true;
  }

 private:
  static bool failed(const char* message) {
    say(message);
    return false;
  }
};

// Tag set, change, removal and copying of a Meta record.
class RecordTagTest : public SelfTest {
 public:
  bool run() override {
    Meta record;
    const int32_t size = 1000, second = 2000, third = 3000;
    record.setTagById(kTagName, "name");
    record.setTagById(kTagSize, &size);
    record.setTag("New Tag", "tagValue", kTagKindString);
    record.setTag("New Tag2", &second, kTagKindInt);
    // The count is compared as well as the values, so a tag stored twice or left over is noticed.
    if (!(text(record, tagIdText(kTagName), "name") && text(record, "New Tag", "tagValue") &&
          number(record, tagIdText(kTagSize), 1000) && number(record, "New Tag2", 2000) &&
          record.tags().count() == 4))
      return failed(record, "Test 1 failed");

    // Changing two existing tags must not add any; Blue is the one new tag, which takes the count
    // from 4 to 5.
    record.setTagById(kTagName, "newName");
    record.setTagValue("New Tag2", &third);
    record.setTag("Blue", "BlueVal", kTagKindString);
    if (!(text(record, tagIdText(kTagName), "newName") && text(record, "New Tag", "tagValue") &&
          number(record, tagIdText(kTagSize), 1000) && number(record, "New Tag2", 3000) &&
          text(record, "Blue", "BlueVal") && record.tags().count() == 5))
      return failed(record, "Test 2 failed");

    // Two tags go and one comes: 5 - 1 + 1 - 1 = 4. The tag wonka is created with its kind first
    // and gets its value in a separate step.
    record.removeTag(tagIdText(kTagName));
    record.addTag("wonka", kTagKindString);
    record.setTagValue("wonka", "Hello");
    record.removeTag("New Tag2");
    if (!afterRemoval(record)) return failed(record, "Test 3 failed");

    Meta copy;
    // The copy has to meet the same conditions as its source, so both go through afterRemoval.
    copy.copyFrom(&record);
    if (!afterRemoval(copy)) return failed(copy, "Test 3 failed");
    return true;
  }

 private:
  static bool text(Meta& record, const char* name, const char* expected) {
    auto* value = static_cast<const char*>(record.getTagValue(name));
    return value != nullptr && std::strcmp(value, expected) == 0;
  }
  // The tag is looked up first, so whatever getIntTag gives for a missing tag cannot pass as a
  // match.
  static bool number(Meta& record, const char* name, int32_t expected) {
    return record.findTag(name) != nullptr && record.getIntTag(name) == expected;
  }
  // Four different names found and a count of 4 leave no room for the removed tags, which is why
  // those are not looked up.
  static bool afterRemoval(Meta& record) {
    return text(record, "wonka", "Hello") && text(record, "New Tag", "tagValue") &&
           number(record, tagIdText(kTagSize), 1000) && text(record, "Blue", "BlueVal") &&
           record.tags().count() == 4;
  }
  static bool failed(Meta& record, const char* message) {
    say(message);
    record.print();
    return false;
  }
};

// BoolArray bits and its stream form.
class BoolArrayTest : public SelfTest {
 public:
  bool run() override {
    say(" BoolArray test:");
    BoolArray bits(10);
    bits.set(0, true);
    bits.set(5, true);
    if (!bits.get(0)) {
      say("Test 1 failed");
      return false;
    }
    if (!bits.get(5) || bits.get(2) || bits.get(9)) return false;
    bits.set(5, false);
    if (bits.get(5)) return false;

    // The memory comes from malloc4 because StreamBuffer gives it back with free4.
    i4_buffer_file stream(malloc4(30), 30, 1024);
    // Declared after the stream, so it is destroyed before it and can still ask the stream for its
    // current buffer, on early returns too.
    StreamBuffer owner{stream};
    bits.write(stream);
    BoolArray copy;
    // Writing left the position behind the data; without going back, read would start there.
    stream.seek(0);
    copy.read(stream);
    copy.set(9, true);
    if (!copy.get(0)) {
      say("Test 2 failed");
      return false;
    }
    // Bit 5 was set and then cleared before writing, so it must come back as false.
    return copy.get(9) && !copy.get(2) && !copy.get(1) && !copy.get(5);
  }

 private:
  // Frees the stream's buffer, wherever growing has moved it.
  struct StreamBuffer {
    i4_buffer_file& stream;
    ~StreamBuffer() { free4(stream.buffer()); }
  };
};

// Stands for the server itself: nothing to check.
class ServerTest : public SelfTest {
 public:
  bool run() override { return true; }
};

}  // namespace

// An empty list counts as passed and prints "go.".
bool runSelfTestList(PtrList& list) {
  for (PtrList::Node* node = list.head(); node->item != nullptr; node = node->next) {
    if (!static_cast<SelfTest*>(node->item)->run()) {
      say("ERRORS ::::--- FIX NOW");
      return false;
    }
  }
  say("go.");
  return true;
}

void runSelfTests() {
  // The list of checks, which owns them for the run.
  struct Checks : PtrList {
    // Runs before the PtrList destructor, so the nodes are still there to walk. Only the items are
    // deleted here, through SelfTest's virtual destructor.
    ~Checks() override {
      for (Node* node = head(); node->item != nullptr; node = node->next)
        delete static_cast<SelfTest*>(node->item);
    }
  } checks;
  // The order decides which failure is reported, as later checks are not reached. A new check has
  // to be appended here to run.
  checks.append(new HashTableTest);
  checks.append(new TokenizerTest);
  checks.append(new SubstringTest);
  checks.append(new RecordTagTest);
  checks.append(new BoolArrayTest);
  checks.append(new ServerTest);
  // The result is dropped: the printed line is how the outcome is told.
  runSelfTestList(checks);
}
