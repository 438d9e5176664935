// Filters: operator-configured expressions that keep unwanted files out of the index,
// parsed from filter texts at start-up into search trees. A Filter owns its Search.
// Built on the start-up thread, read afterwards under the file index's lock.
#pragma once
#include <cstdint>

#include "server/search/search.h"

class Meta;
struct PackedTags;

class Filter {
 public:
  explicit Filter(Search* search) : search_(search) {}  // takes ownership
  // The virtual operations in their fixed order; the destructor comes after them.
  virtual bool matches(Meta& record);
  virtual void print(char* buffer, uint32_t size) const;
  virtual ~Filter();
  Search* search() const { return search_; }
  // The same judgement of tags in the index's packed form (not a virtual operation).
  bool matchesPacked(const PackedTags& tags);

  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

 private:
  Search* search_;
};

// Parses a whole filter text; null for a bad filter. The caller owns the result.
Search* parseFilter(const char* text);
// Parses one term; null when it cannot be read. The caller owns the result.
SearchNode* parseTerm(const char* text);
