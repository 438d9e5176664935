/*
 * Turns a filter text into a search tree and judges records through it. parseFilter cuts the text
 * at parentheses, so that terms and joining operators alternate, and hands each term to parseTerm,
 * which picks the node type by the number of words. One unreadable term rejects the whole filter,
 * and a Filter without a Search matches nothing.
 */
#include "server/search/filter.h"

#include <cstring>
#include <memory>

#include "i4min/string/string.h"
#include "server/records/meta_tag.h"

namespace {

constexpr int kWordSize = 256;

struct TagWord {
  const char* word;
  int32_t id;
};

constexpr TagWord kTagWords[] = {
    {"#FILENAME", kTagName}, {"#SIZE", kTagSize},        {"#TYPE", kTagType},
    {"#FORMAT", kTagFormat}, {"#DESC", kTagDescription}, {"#AVAIL", kTagAvailability},
};

// An unknown word comes back as the caller's own pointer, so the result may live no longer than
// the caller's buffer.
const char* storedTagName(const char* word) {
  for (const TagWord& entry : kTagWords)
    if (std::strcmp(word, entry.word) == 0) return tagIdText(entry.id);
  return word;
}

// The order of kWords must follow the constants' numbering: ">=" at index 2 gives 3. Any other
// word means equal.
uint32_t comparison(const char* word) {
  static const char* const kWords[] = {">", "<", ">=", "<=", "!="};
  for (uint32_t i = 0; i < 5; ++i)
    if (std::strcmp(word, kWords[i]) == 0) return i + 1;  // kCmpGreater ... kCmpNotEqual
  return kCmpEqual;
}

// The match is exact, blanks included; any other token joins with and.
uint32_t joining(const char* token) {
  if (std::strcmp(token, "|") == 0) return kBoolOr;
  if (std::strcmp(token, "!") == 0) return kBoolAndNot;
  if (std::strcmp(token, "x") == 0) return kBoolXor;
  return kBoolAnd;
}

void toLower(char* text) {
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

}  // namespace

Filter::~Filter() { delete search_; }

bool Filter::matches(Meta& record) { return search_ && search_->matches(record); }

bool Filter::matchesPacked(const PackedTags& tags) { return search_ && search_->matchesPacked(tags); }

void Filter::print(char* buffer, uint32_t size) const {
  if (search_) {
    search_->print(buffer, size);
  } else if (size > 0) {
    buffer[0] = 0;
  }
}

SearchNode* parseTerm(const char* text) {
  if (!text) return nullptr;
  char first[kWordSize] = {0};
  // i4_strtok gives 0 for no word, a negative value when the word ends the text, and otherwise the
  // position to go on from.
  int position = i4_strtok(text, " ", 0, first, kWordSize);
  if (position == 0 || first[0] == 0) return nullptr;
  if (position < 0) {
    if (first[0] == '*') return new SN_All;
    toLower(first);
    return new SN_AnyString(first);
  }
  const char* tagName = storedTagName(first);
  char second[kWordSize] = {0};
  position = i4_strtok(text, " ", position, second, kWordSize);
  // A first word followed only by blanks has no second word: the term is refused.
  if (position == 0) return nullptr;
  if (position < 0) {
    toLower(second);
    return new SN_StringTag(second, tagName);
  }
  char third[kWordSize] = {0};
  if (i4_strtok(text, " ", position, third, kWordSize) == 0) return nullptr;
  // "#SIZE > 500" ends here with the stored name of #SIZE, comparison 1 and the number 500.
  return new SN_IntTagCompare(i4_atoi(third), tagName, comparison(second));
}

Search* parseFilter(const char* text) {
  if (!text) return nullptr;
  auto search = std::make_unique<Search>();
  char token[kWordSize];
  int position = 0;
  int index = 0;
  int terms = 0;
  uint32_t op = kBoolAnd;
  // "(a)|(b)" gives the tokens a, | and b: even indexes are terms, odd ones set op for the next
  // term.
  do {
    position = i4_strtok(text, "()", position, token, kWordSize);
    if (position == 0) break;
    if (index++ % 2 == 0) {
      // Terms join to the left, one level deeper each; the bound keeps judging a
      // filter within a thread's stack.
      if (++terms > kMaxSearchDepth) return nullptr;
      SearchNode* node = parseTerm(token);
      if (!node) return nullptr;
      search->addCondition(node, op);
    } else {
      op = joining(token);
    }
  } while (position > 0);
  if (!search->root()) return nullptr;
  return search.release();
}
