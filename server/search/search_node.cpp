/*
 * Reads, writes, prints and judges the nodes of a search tree. readSearchNode picks the node type
 * from a leading kind byte and lets that node read the rest, so SN_Bool recurses for its two
 * children while the other types are leaves. Judging runs the same way down the tree, and one
 * template per node type serves both record forms, since each tag reaches it as a PackedTag. A
 * parent owns its children. takeKeyword may delete the node it is called on, so the caller must go
 * on with the returned pointer.
 */
#include "server/search/search_node.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "server/core/output_channel.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/packed_record.h"

namespace {

// Both record forms are judged through the same view of a tag.
PackedTag viewOf(const MetaTag& tag) {
  // The view borrows the tag's text and hash pointers, so it must not outlive the tag. Any kind
  // that is not a string or a number is taken to hold a hash.
  PackedTag view;
  view.kind = tag.type();
  view.name = tag.name().c_str();
  view.nameLength = view.name ? static_cast<uint32_t>(std::strlen(view.name)) : 0;
  switch (view.kind) {
    case kTagKindString:
      view.text = static_cast<const char*>(tag.valuePtr());
      view.textLength = view.text ? static_cast<uint32_t>(std::strlen(view.text)) : 0;
      break;
    case kTagKindInt:
      view.number = *static_cast<const int32_t*>(tag.valuePtr());
      break;
    case kTagKindInt64:
      view.wide = *static_cast<const uint64_t*>(tag.valuePtr());
      break;
    default:
      view.hash = static_cast<const uint8_t*>(tag.valuePtr());
      break;
  }
  return view;
}

// Stops at the first tag for which visit returns true; a node with a null item ends the list.
template <class Visit>
bool anyTagOf(Meta& record, Visit visit) {
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next)
    if (visit(viewOf(*static_cast<MetaTag*>(n->item)))) return true;
  return false;
}

template <class Visit>
bool anyTagOf(const PackedTags& record, Visit visit) {
  return record.anyTag(visit);
}

// A missing child judges false in both record forms.
bool judgeChild(SearchNode* node, Meta& record) { return node && node->matches(record); }
bool judgeChild(SearchNode* node, const PackedTags& record) { return node && node->matchesPacked(record); }

}  // namespace

namespace {

// Appends text to the terminated text in buffer, cut so that it never passes size-1.
void append(char* buffer, uint32_t size, const char* text) {
  // The buffer must already hold terminated text. With size 10 and 7 characters used, room is 2,
  // so the closing zero lands at index 9, the last byte.
  if (size == 0 || text == nullptr) return;
  size_t used = std::strlen(buffer);
  if (used + 1 >= size) return;
  size_t room = size - 1 - used;
  size_t length = std::strlen(text);
  if (length > room) length = room;
  std::memcpy(buffer + used, text, length);
  buffer[used + length] = 0;
}

// The operator code is the index, so the order of the symbols must follow the kCmp codes.
const char* compareSymbol(uint32_t op) {
  static const char* const kSymbols[] = {"=", ">", "<", ">=", "<=", "!="};
  return op <= kCmpNotEqual ? kSymbols[op] : "ER";
}

// Word chains longer than this are joined as a balanced tree of and-nodes instead of
// one deep chain: the same judgement, but a search text of thousands of words cannot
// make a tree deep enough to exhaust a thread's stack.
constexpr size_t kMaxWordChain = 16;

// Joins nodes[begin, end), which must not be empty: an empty range would never reach the one-node
// case. 17 words split into 8 and 9 and end up under 5 levels of and-nodes, where a chain would
// need 16.
SearchNode* joinBalanced(std::vector<SearchNode*>& nodes, size_t begin, size_t end) {
  if (end - begin == 1) return nodes[begin];
  size_t middle = begin + (end - begin) / 2;
  SearchNode* left = joinBalanced(nodes, begin, middle);
  SearchNode* right = joinBalanced(nodes, middle, end);
  return new SN_Bool(left, right, kBoolAnd);
}

}  // namespace

// --- base ---

SearchNode* SearchNode::takeKeyword(i4_string&) { return this; }

// Node types without an operand ignore the call.
void SearchNode::setOperand(const void*) {}

SearchNode* readSearchNode(i4_file& stream) { return readSearchNode(stream, 1); }

// The root is depth 1 and each SN_Bool reads its children one deeper, so the check bounds the
// recursion before another byte is read. Null means too deep, an unknown kind, or a node that
// could not be read in full.
SearchNode* readSearchNode(i4_file& stream, int depth) {
  if (depth > kMaxSearchDepth) return nullptr;
  SearchNode* node = nullptr;
  try {
    switch (read_8(stream)) {
      case kSnBool:
        node = new SN_Bool;
        break;
      case kSnAnyString:
        node = new SN_AnyString;
        break;
      case kSnStringTag:
        node = new SN_StringTag;
        break;
      case kSnIntTagCompare:
        node = new SN_IntTagCompare;
        break;
      case kSnAll:
        node = new SN_All;
        break;
      case kSnWideCompare:
        // Refused before anything is allocated, so returning here leaves nothing to free.
        if (!largeFileTags()) return nullptr;
        node = new SN_IntTagCompare(kSnWideCompare);
        break;
      default:
        return nullptr;
    }
    if (node->fromBytes(stream, depth)) return node;
  } catch (const i4_err&) {
  }
  // Reached when fromBytes gave false or a read threw. The node may still be null, which delete
  // accepts; a half-read SN_Bool frees the left child it already has.
  delete node;
  return nullptr;
}

// --- SN_Bool ---

SN_Bool::SN_Bool(SearchNode* left, SearchNode* right, uint32_t op)
    : SearchNode(kSnBool), left_(left), right_(right), op_(op) {}

SN_Bool::~SN_Bool() {
  delete left_;
  delete right_;
}

// Clearing the field hands ownership to the caller: the destructor would otherwise delete the
// child as well.
SearchNode* SN_Bool::detachLeft() {
  SearchNode* node = left_;
  left_ = nullptr;
  return node;
}

SearchNode* SN_Bool::detachRight() {
  SearchNode* node = right_;
  right_ = nullptr;
  return node;
}

// Copies the whole subtree; a missing child stays missing.
SearchNode* SN_Bool::clone() const {
  return new SN_Bool(left_ ? left_->clone() : nullptr, right_ ? right_->clone() : nullptr, op_);
}

template <class Record>
bool SN_Bool::judge(Record& record) {
  // fromBytes accepts any byte as the operator, so an unknown one is caught here, before a child
  // is judged.
  if (op_ > kBoolNotAnd) {
    currentChannel()->printMessage("Unknown Operation in Search");
    return false;
  }
  // A tree built by hand may lack a child; a missing child judges false.
  auto judge = [&record](SearchNode* node) { return judgeChild(node, record); };
  switch (op_) {
    case kBoolAnd:
      return judge(left_) && judge(right_);
    case kBoolOr:
      return judge(left_) || judge(right_);
    case kBoolAndNot:
      return judge(left_) && !judge(right_);
    case kBoolXor: {
      // Both sides are needed for an exclusive or; the other operators can skip the right child
      // once the left has decided.
      bool left = judge(left_);
      bool right = judge(right_);
      return left != right;
    }
    default:
      return !judge(left_) && judge(right_);
  }
}

bool SN_Bool::matches(Meta& record) { return judge(record); }
bool SN_Bool::matchesPacked(const PackedTags& record) { return judge(record); }

// Only and-nodes are searched, because a word below one must hold for every match; under another
// operator, looking up that word alone could miss records. Returns the node that now stands in
// this one's place, or this node unchanged.
SearchNode* SN_Bool::takeKeyword(i4_string& keyword) {
  if (op_ != kBoolAnd || !left_ || !right_) return this;
  left_ = left_->takeKeyword(keyword);
  if (!left_) {
    // The surviving child replaces this node and must be detached first, or deleting this node
    // would destroy it too.
    SearchNode* right = detachRight();
    delete this;
    return right;
  }
  // One keyword is enough: the right side then stays whole as a condition.
  if (keyword.length() > 0) return this;
  right_ = right_->takeKeyword(keyword);
  if (!right_) {
    SearchNode* left = detachLeft();
    delete this;
    return left;
  }
  return this;
}

// Writes the kind, the operator, then the left and right subtrees, the order in which they are
// read back. A failure part of the way leaves the bytes already written in the stream.
bool SN_Bool::toBytes(i4_file& stream) {
  if (!left_ || !right_) return false;
  try {
    write_8(stream, kSnBool);
    write_8(stream, static_cast<uint8_t>(op_));
  } catch (const i4_err&) {
    return false;
  }
  return left_->toBytes(stream) && right_->toBytes(stream);
}

// The kind byte has already been consumed by readSearchNode, which also catches what read_8 throws
// here and deletes this node.
bool SN_Bool::fromBytes(i4_file& stream, int depth) {
  op_ = read_8(stream);
  left_ = readSearchNode(stream, depth + 1);
  if (!left_) return false;
  right_ = readSearchNode(stream, depth + 1);
  return right_ != nullptr;
}

// The 2 stands for the kind and operator bytes.
uint32_t SN_Bool::byteSize() const {
  return 2 + (left_ ? left_->byteSize() : 0) + (right_ ? right_->byteSize() : 0);
}

uint32_t SN_Bool::weight() const { return (left_ ? left_->weight() : 0) + (right_ ? right_->weight() : 0); }

void SN_Bool::print(char* buffer, uint32_t size) const {
  static const char kSymbols[] = "&|!x";
  append(buffer, size, " ( ");
  if (left_) left_->print(buffer, size);
  // The symbols are indexed by operator up to kBoolXor; a higher one prints as a single space.
  // Words a and b under kBoolAnd give " ( a & b ) ".
  if (op_ <= kBoolXor) {
    char symbol[4] = {' ', kSymbols[op_], ' ', 0};
    append(buffer, size, symbol);
  } else {
    append(buffer, size, " ");
  }
  if (right_) right_->print(buffer, size);
  append(buffer, size, " ) ");
}

// --- SN_AnyString ---

SN_AnyString::SN_AnyString(const char* text) : SearchNode(kSnAnyString), text_(text) {}

SearchNode* SN_AnyString::clone() const { return new SN_AnyString(text_.c_str()); }

// Any string tag will do, whatever its name.
template <class Record>
bool SN_AnyString::judge(Record& record) {
  const char* text = text_.c_str();
  return anyTagOf(record, [text](const PackedTag& tag) {
    return tag.kind == kTagKindString && tag.text && i4_find_lowercase_n(tag.text, tag.textLength, text);
  });
}

bool SN_AnyString::matches(Meta& record) { return judge(record); }
bool SN_AnyString::matchesPacked(const PackedTags& record) { return judge(record); }

// Splits the text at spaces: the first word becomes the keyword and the others become nodes joined
// by and. They are then looked for separately, so they may match in any order and in different
// tags.
SearchNode* SN_AnyString::takeKeyword(i4_string& keyword) {
  const char* text = text_.c_str() ? text_.c_str() : "";
  char word[256] = {0};
  int position = i4_strtok(text, " ", 0, word, sizeof word);
  keyword = word;
  // The remaining words, each its own node; when no further word is found the buffer
  // still holds the previous one, which then stands once more.
  std::vector<SearchNode*> words;
  while (position >= 1) {
    position = i4_strtok(text, " ", position, word, sizeof word);
    words.push_back(new SN_AnyString(word));
  }
  SearchNode* chain = nullptr;
  // An empty list also goes this way and leaves chain null, which tells the caller that this node
  // is gone without a replacement; joinBalanced could not take it.
  if (words.size() <= kMaxWordChain) {
    for (SearchNode* node : words) chain = chain ? new SN_Bool(node, chain, kBoolAnd) : node;
  } else {
    chain = joinBalanced(words, 0, words.size());
  }
  // Only now, since text may point into this node's own text_ and was read by the loop above.
  delete this;
  return chain;
}

bool SN_AnyString::toBytes(i4_file& stream) {
  try {
    write_8(stream, kSnAnyString);
    text_.write(stream);
  } catch (const i4_err&) {
    return false;
  }
  return true;
}

bool SN_AnyString::fromBytes(i4_file& stream, int) {
  try {
    text_.read(stream);
  } catch (const i4_err&) {
    return false;
  }
  // Lowered once on reading rather than for each record. The constructor and setOperand do no
  // lowering of their own.
  text_.to_lower();
  return true;
}

// The 3 is the kind byte and two bytes that go with the written string.
uint32_t SN_AnyString::byteSize() const { return 3 + text_.length(); }

// The operand here is terminated text, while SN_IntTagCompare takes a pointer to a number.
void SN_AnyString::setOperand(const void* operand) { text_ = static_cast<const char*>(operand); }

void SN_AnyString::print(char* buffer, uint32_t size) const { append(buffer, size, text_.c_str()); }

// --- SN_StringTag ---

SN_StringTag::SN_StringTag(const char* text, const char* tagName)
    : SearchNode(kSnStringTag), text_(text), tagName_(tagName) {}

SearchNode* SN_StringTag::clone() const { return new SN_StringTag(text_.c_str(), tagName_.c_str()); }

// Name and text must both fit the same tag.
template <class Record>
bool SN_StringTag::judge(Record& record) {
  const char* text = text_.c_str();
  const char* name = tagName_.c_str();
  return anyTagOf(record, [text, name](const PackedTag& tag) {
    return tag.kind == kTagKindString && tag.hasName(name) && tag.text &&
           i4_find_lowercase_n(tag.text, tag.textLength, text);
  });
}

bool SN_StringTag::matches(Meta& record) { return judge(record); }
bool SN_StringTag::matchesPacked(const PackedTags& record) { return judge(record); }

bool SN_StringTag::toBytes(i4_file& stream) {
  try {
    write_8(stream, kSnStringTag);
    text_.write(stream);
    tagName_.write(stream);
  } catch (const i4_err&) {
    return false;
  }
  return true;
}

// The text comes before the tag name, as toBytes writes them. Only the text is lowered; the name
// is kept as read.
bool SN_StringTag::fromBytes(i4_file& stream, int) {
  try {
    text_.read(stream);
    text_.to_lower();
    tagName_.read(stream);
  } catch (const i4_err&) {
    return false;
  }
  return true;
}

uint32_t SN_StringTag::byteSize() const { return 5 + text_.length() + tagName_.length(); }

void SN_StringTag::setOperand(const void* operand) { text_ = static_cast<const char*>(operand); }

void SN_StringTag::print(char* buffer, uint32_t size) const {
  append(buffer, size, tagName_.c_str());
  append(buffer, size, "=");
  append(buffer, size, text_.c_str());
}

// --- SN_IntTagCompare ---

SN_IntTagCompare::SN_IntTagCompare(int32_t value, const char* tagName, uint32_t op)
    : SearchNode(kSnIntTagCompare), value_(value), tagName_(tagName), op_(op) {}

// The kind decides which value field counts, so a 64-bit compare is made with its own kind and
// then filled in.
SN_IntTagCompare* SN_IntTagCompare::wide(uint64_t value, const char* tagName, uint32_t op) {
  auto* node = new SN_IntTagCompare(kSnWideCompare);
  node->wideValue_ = value;
  node->tagName_ = tagName;
  node->op_ = op;
  return node;
}

// Each width is copied through its own route, or a wide operand would be lost.
SearchNode* SN_IntTagCompare::clone() const {
  if (isWide()) return wide(wideValue_, tagName_.c_str(), op_);
  return new SN_IntTagCompare(value_, tagName_.c_str(), op_);
}

namespace {

// The operator's rule over a tag's value (left) and the operand (right); an unknown
// operator says so and is never true.
template <class T>
bool compareBy(uint32_t op, T value, T operand) {
  switch (op) {
    case kCmpEqual:
      return value == operand;
    case kCmpGreater:
      return value > operand;
    case kCmpLess:
      return value < operand;
    case kCmpGreaterEqual:
      return value >= operand;
    case kCmpLessEqual:
      return value <= operand;
    case kCmpNotEqual:
      return value != operand;
    default:
      currentChannel()->printMessage("Unknown Operation in SN_IntTagCompare");
      return false;
  }
}

// True only for the one-byte name kTagSize.
bool isSizeName(const char* name) { return name && name[0] == static_cast<char>(kTagSize) && name[1] == 0; }

}  // namespace

// Gathers the size from up to two tags before comparing once. A 32-bit size of 1 with a high half
// of 2 becomes 1 | 2 << 32, which is 8589934593.
template <class Record>
bool SN_IntTagCompare::judgeSize(Record& record) {
  // The first Size tag gives the size; the first high half, when the size is 32 bits.
  bool found = false;
  bool wideSize = false;
  uint64_t size = 0;
  uint64_t high = 0;
  bool highFound = false;
  anyTagOf(record, [&](const PackedTag& tag) {
    if (!tag.name || tag.nameLength != 1) return false;
    if (!found && tag.name[0] == static_cast<char>(kTagSize)) {
      if (tag.kind == kTagKindInt64) {
        found = wideSize = true;
        size = tag.wide;
      } else if (tag.kind == kTagKindInt) {
        found = true;
        // Going through uint32_t stops sign extension: a stored -1 counts as 4294967295, not as a
        // huge 64-bit number.
        size = static_cast<uint32_t>(tag.number);
      }
    } else if (!highFound && tag.name[0] == kSizeHighTagName[0] && tag.kind == kTagKindInt) {
      highFound = true;
      high = static_cast<uint32_t>(tag.number);
    }
    // True merely ends the walk early; its result is not used. The high half may come before or
    // after the size, so a 32-bit size alone does not end it.
    return found && (wideSize || highFound);
  });
  // Without a size no operator holds, not even kCmpNotEqual.
  if (!found) return false;
  if (!wideSize) size |= high << 32;
  // A 32-bit operand is widened as unsigned too, to match the size.
  const uint64_t operand = isWide() ? wideValue_ : static_cast<uint32_t>(value_);
  return compareBy<uint64_t>(op_, size, operand);
}

template <class Record>
bool SN_IntTagCompare::judge(Record& record) {
  const char* name = tagName_.c_str();
  // With large file tags on, Size is judged by its combined value; otherwise it is compared like
  // any other number below.
  if (largeFileTags() && isSizeName(name)) return judgeSize(record);
  if (isWide()) {
    // One fitting tag is enough, even for kCmpNotEqual. A 32-bit tag is read as unsigned here to
    // compare with the 64-bit operand.
    return anyTagOf(record, [this, name](const PackedTag& tag) {
      if (!tag.hasName(name)) return false;
      if (tag.kind == kTagKindInt64) return compareBy<uint64_t>(op_, tag.wide, wideValue_);
      if (tag.kind == kTagKindInt)
        return compareBy<uint64_t>(op_, static_cast<uint32_t>(tag.number), wideValue_);
      return false;
    });
  }
  // A 32-bit operand is compared signed, so -1 is less than 5, and 64-bit tags are passed over.
  return anyTagOf(record, [this, name](const PackedTag& tag) {
    if (tag.kind != kTagKindInt || !tag.hasName(name)) return false;
    return compareBy<int32_t>(op_, tag.number, value_);
  });
}

bool SN_IntTagCompare::matches(Meta& record) { return judge(record); }
bool SN_IntTagCompare::matchesPacked(const PackedTags& record) { return judge(record); }

bool SN_IntTagCompare::toBytes(i4_file& stream) {
  try {
    // The node's own kind goes out, since it tells the reader whether 4 or 8 value bytes follow.
    write_8(stream, static_cast<uint8_t>(kind_));
    if (isWide()) {
      write_32(stream, static_cast<uint32_t>(wideValue_));
      write_32(stream, static_cast<uint32_t>(wideValue_ >> 32));
    } else {
      write_32(stream, static_cast<uint32_t>(value_));
    }
    write_8(stream, static_cast<uint8_t>(op_));
    tagName_.write(stream);
  } catch (const i4_err&) {
    return false;
  }
  return true;
}

bool SN_IntTagCompare::fromBytes(i4_file& stream, int) {
  try {
    if (isWide()) {
      // The low half comes first. Both halves are held in 64 bits so that the shift has room: low
      // 0 and high 1 give 4294967296.
      const uint64_t low = read_32(stream);
      const uint64_t high = read_32(stream);
      wideValue_ = low | high << 32;
    } else {
      value_ = static_cast<int32_t>(read_32(stream));
    }
    op_ = read_8(stream);
    tagName_.read(stream);
  } catch (const i4_err&) {
    return false;
  }
  return true;
}

// Kind, operator and two bytes for the string make 4, plus a value of 4 or 8 bytes.
uint32_t SN_IntTagCompare::byteSize() const { return (isWide() ? 12 : 8) + tagName_.length(); }

// The operand must point to 8 bytes for a wide node and 4 otherwise. It is copied bytewise, so it
// need not be aligned; null keeps the old value.
void SN_IntTagCompare::setOperand(const void* operand) {
  if (!operand) return;
  if (isWide())
    std::memcpy(&wideValue_, operand, 8);
  else
    std::memcpy(&value_, operand, 4);
}

void SN_IntTagCompare::print(char* buffer, uint32_t size) const {
  // Room enough for the 20 digits of the largest 64-bit value and the closing zero.
  char number[24];
  if (isWide())
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(wideValue_));
  else
    std::snprintf(number, sizeof number, "%d", value_);
  append(buffer, size, tagName_.c_str());
  append(buffer, size, compareSymbol(op_));
  append(buffer, size, number);
}

// --- SN_All ---

bool SN_All::toBytes(i4_file& stream) {
  // The kind byte is the whole form, as there is no operand to write.
  try {
    write_8(stream, kSnAll);
  } catch (const i4_err&) {
    return false;
  }
  return true;
}

void SN_All::print(char* buffer, uint32_t size) const { append(buffer, size, "*"); }
