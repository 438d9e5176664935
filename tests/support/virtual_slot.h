// virtualSlot: the place of a virtual operation in its class's table of virtual
// operations, for tests of the fixed slot order of the record, search and console
// classes. Under the Itanium C++ ABI (g++ and clang on Linux) a pointer to a virtual
// member holds 1 plus the slot's byte offset; a pointer to any other member holds the
// function's (even) address. A virtual destructor takes two slots (complete and
// deleting object). Header only; any thread.
#pragma once
#include <cstddef>
#include <cstring>

// The slot of a virtual member function, or -1 when the member is not virtual.
template <class Member>
std::ptrdiff_t virtualSlot(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "Itanium pointer to member function");
  std::ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0) return -1;
  return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}
