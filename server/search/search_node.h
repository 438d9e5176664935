// Search expression trees: boolean expressions over a record's tags, read from search
// requests or built from filter texts. A node owns its children. Trees have no locks:
// a tree is used by one thread at a time (its connection's worker, or readers of the
// filters under the file index's lock). Nesting is bounded by kMaxSearchDepth when
// read, so reading, judging, printing, cloning and destroying stay within a small stack.
#pragma once
#include <cstdint>

#include "i4min/string/string.h"

class i4_file;
class Meta;
struct PackedTags;

// Node kinds, one byte on the wire. kSnWideCompare (an integer compare with a 64-bit
// operand) is read only while large files are on (setLargeFileTags).
enum : uint32_t {
  kSnBool = 0,
  kSnAnyString = 1,
  kSnStringTag = 2,
  kSnIntTagCompare = 3,
  kSnAll = 4,
  kSnWideCompare = 8,
};
// SN_Bool operators.
enum : uint32_t { kBoolAnd = 0, kBoolOr = 1, kBoolAndNot = 2, kBoolXor = 3, kBoolNotAnd = 4 };
// SN_IntTagCompare operators (tag value on the left).
enum : uint32_t {
  kCmpEqual = 0,
  kCmpGreater = 1,
  kCmpLess = 2,
  kCmpGreaterEqual = 3,
  kCmpLessEqual = 4,
  kCmpNotEqual = 5
};

// Deepest nesting a read tree may have (the root is at depth 1).
constexpr int kMaxSearchDepth = 64;

class SearchNode {
 public:
  explicit SearchNode(uint32_t kind) : kind_(kind) {}
  virtual ~SearchNode() = default;
  virtual SearchNode* clone() const = 0;
  virtual bool matches(Meta& record) = 0;
  // The same judgement of a record as the file index holds it.
  virtual bool matchesPacked(const PackedTags& record) = 0;
  // Takes one search word out of the tree into keyword and gives the node that
  // replaces this one (possibly null, this node then destroyed). Base: this, unchanged.
  virtual SearchNode* takeKeyword(i4_string& keyword);
  // Writes the kind byte and the body; false on a stream error or a missing child.
  virtual bool toBytes(i4_file& stream) = 0;
  // Reads the body (the kind byte was read). depth is this node's nesting depth.
  virtual bool fromBytes(i4_file& stream, int depth) = 0;
  virtual uint32_t byteSize() const = 0;
  // Text nodes: a copy of the const char* given (not folded); int compare: the int32_t
  // at the pointer; others ignore it.
  virtual void setOperand(const void* operand);
  virtual uint32_t weight() const = 0;
  // Appends the text form to the terminated text in buffer, never past size-1 chars.
  virtual void print(char* buffer, uint32_t size) const = 0;

  uint32_t kind() const { return kind_; }

  SearchNode(const SearchNode&) = delete;
  SearchNode& operator=(const SearchNode&) = delete;

 protected:
  uint32_t kind_;
};

class SN_Bool : public SearchNode {
 public:
  SN_Bool() : SearchNode(kSnBool) {}
  // Takes ownership of left and right.
  SN_Bool(SearchNode* left, SearchNode* right, uint32_t op);
  ~SN_Bool() override;
  SearchNode* clone() const override;
  bool matches(Meta& record) override;
  bool matchesPacked(const PackedTags& record) override;
  SearchNode* takeKeyword(i4_string& keyword) override;
  bool toBytes(i4_file& stream) override;
  bool fromBytes(i4_file& stream, int depth) override;
  uint32_t byteSize() const override;
  uint32_t weight() const override;
  void print(char* buffer, uint32_t size) const override;

  SearchNode* left() const { return left_; }
  SearchNode* right() const { return right_; }
  uint32_t op() const { return op_; }
  // Give up ownership of a child (the slot becomes null).
  SearchNode* detachLeft();
  SearchNode* detachRight();

 private:
  template <class Record>
  bool judge(Record& record);
  SearchNode* left_ = nullptr;
  SearchNode* right_ = nullptr;
  uint32_t op_ = kBoolAnd;
};

class SN_AnyString : public SearchNode {
 public:
  SN_AnyString() : SearchNode(kSnAnyString) {}
  explicit SN_AnyString(const char* text);  // kept as given
  SearchNode* clone() const override;
  bool matches(Meta& record) override;
  bool matchesPacked(const PackedTags& record) override;
  SearchNode* takeKeyword(i4_string& keyword) override;
  bool toBytes(i4_file& stream) override;
  bool fromBytes(i4_file& stream, int depth) override;
  uint32_t byteSize() const override;
  void setOperand(const void* operand) override;
  uint32_t weight() const override { return 10; }
  void print(char* buffer, uint32_t size) const override;

  const i4_string& text() const { return text_; }

 private:
  template <class Record>
  bool judge(Record& record);
  i4_string text_;
};

class SN_StringTag : public SearchNode {
 public:
  SN_StringTag() : SearchNode(kSnStringTag) {}
  SN_StringTag(const char* text, const char* tagName);  // both kept as given
  SearchNode* clone() const override;
  bool matches(Meta& record) override;
  bool matchesPacked(const PackedTags& record) override;
  bool toBytes(i4_file& stream) override;
  bool fromBytes(i4_file& stream, int depth) override;
  uint32_t byteSize() const override;
  void setOperand(const void* operand) override;
  uint32_t weight() const override { return 3; }
  void print(char* buffer, uint32_t size) const override;

  const i4_string& text() const { return text_; }
  const i4_string& tagName() const { return tagName_; }

 private:
  template <class Record>
  bool judge(Record& record);
  i4_string text_;
  i4_string tagName_;
};

// An integer compare, with a 32-bit operand (kind kSnIntTagCompare, compared signed with
// 32-bit tags) or a 64-bit one (kSnWideCompare, compared unsigned in 64 bits with 32- and
// 64-bit tags). While large files are on, a compare of the Size tag judges the file's
// 64-bit size (a 64-bit Size tag, or the 32-bit one and its high half in the tag
// kSizeHighTagName), unsigned, against either operand.
class SN_IntTagCompare : public SearchNode {
 public:
  explicit SN_IntTagCompare(uint32_t kind = kSnIntTagCompare) : SearchNode(kind) {}
  SN_IntTagCompare(int32_t value, const char* tagName, uint32_t op);
  // A compare with a 64-bit operand.
  static SN_IntTagCompare* wide(uint64_t value, const char* tagName, uint32_t op);
  SearchNode* clone() const override;
  bool matches(Meta& record) override;
  bool matchesPacked(const PackedTags& record) override;
  bool toBytes(i4_file& stream) override;
  bool fromBytes(i4_file& stream, int depth) override;
  uint32_t byteSize() const override;
  // The int32_t at the pointer; a uint64_t for a 64-bit operand.
  void setOperand(const void* operand) override;
  uint32_t weight() const override { return 1; }
  void print(char* buffer, uint32_t size) const override;

  bool isWide() const { return kind_ == kSnWideCompare; }
  int32_t value() const { return value_; }
  uint64_t wideValue() const { return wideValue_; }
  const i4_string& tagName() const { return tagName_; }
  uint32_t op() const { return op_; }

 private:
  template <class Record>
  bool judge(Record& record);
  template <class Record>
  bool judgeSize(Record& record);
  int32_t value_ = 0;
  uint64_t wideValue_ = 0;  // the 64-bit operand
  i4_string tagName_;
  uint32_t op_ = kCmpEqual;
};

class SN_All : public SearchNode {
 public:
  SN_All() : SearchNode(kSnAll) {}
  SearchNode* clone() const override { return new SN_All; }
  bool matches(Meta&) override { return true; }
  bool matchesPacked(const PackedTags&) override { return true; }
  bool toBytes(i4_file& stream) override;
  bool fromBytes(i4_file&, int) override { return true; }
  uint32_t byteSize() const override { return 1; }
  uint32_t weight() const override { return 0; }
  void print(char* buffer, uint32_t size) const override;
};

// Reads one node (kind byte and body); null for an unknown kind, a short stream, or a
// tree nested deeper than kMaxSearchDepth. Never raises.
SearchNode* readSearchNode(i4_file& stream);
// The same for a node at nesting depth `depth` (used by SN_Bool for its children).
SearchNode* readSearchNode(i4_file& stream, int depth);
