// Search: one search request or filter: its tree, the keyword taken out of it for the
// keyword index, and the resume position of a paged search (kept by the index that
// runs it). Used by one thread at a time; owns its root.
#pragma once
#include <cstdint>

#include "i4min/string/string.h"
#include "server/search/search_node.h"

class i4_file;
class Meta;
struct PackedTags;

// Longest search expression a request may carry. Every candidate record is judged
// against the whole tree while the index is locked, so the tree's size is bounded as
// well as its nesting (a UDP query cannot carry more than 3070 bytes anyway).
constexpr uint32_t kMaxSearchBytes = 4096;

class Search {
 public:
  Search() = default;
  ~Search();

  // Empties the keyword, resets the resume position and reads a new root; true when
  // a root was read. A stream with more than kMaxSearchBytes left is not read.
  bool readFromBytes(i4_file& stream);
  // Writes the root's byte form; false without a root.
  bool toBytes(i4_file& stream);
  // With no root the node becomes the root; otherwise the root becomes
  // SN_Bool(root, node, op). Takes ownership of node.
  void addCondition(SearchNode* node, uint32_t op);
  // The keyword; the first call takes it out of the tree (see SearchNode::takeKeyword).
  const char* getKeyword();
  // The root's judgement; false without a root.
  bool matches(Meta& record);
  bool matchesPacked(const PackedTags& record);
  // "search( " + tree + " )" into buffer (replacing it), cut to size-1 characters.
  void print(char* buffer, uint32_t size) const;

  // Whether the asker reads records that only clients taking large files can (see
  // PackedRecord::wide); an index leaves the others out of its results. Off at first.
  bool takesLargeFiles() const { return takesLargeFiles_; }
  void setTakesLargeFiles(bool on) { takesLargeFiles_ = on; }
  // True when the tree last read holds a compare with a 64-bit operand, which only a
  // client that takes large files sends.
  bool usesWideOperand() const;

  SearchNode* root() const { return root_; }
  void setRoot(SearchNode* root);  // destroys the old root
  const i4_string& keyword() const { return keyword_; }
  int32_t resumeBucket() const { return resumeBucket_; }
  uint32_t resumeEntry() const { return resumeEntry_; }
  void setResume(int32_t bucket, uint32_t entry) {
    resumeBucket_ = bucket;
    resumeEntry_ = entry;
    resumeOrder_ = 0;
  }
  // The index's own resume key: the order number of the last file returned, so that
  // files entering or leaving between pages cause neither repeats nor gaps.
  uint64_t resumeOrder() const { return resumeOrder_; }
  void setResumeOrder(int32_t bucket, uint64_t order) {
    resumeBucket_ = bucket;
    resumeEntry_ = 0;
    resumeOrder_ = order;
  }

  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

 private:
  i4_string keyword_;
  SearchNode* root_ = nullptr;
  int32_t resumeBucket_ = -1;  // -1: nothing pending, start from the beginning
  uint32_t resumeEntry_ = 0;
  uint64_t resumeOrder_ = 0;
  bool takesLargeFiles_ = false;
};
