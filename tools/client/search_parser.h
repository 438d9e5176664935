// The client's text form of a search, turned into a search tree and its byte form.
//
//   words          every word must occur in some string tag: `abba gold` (and-ed)
//   a and b        the same as `a b`
//   a|b            either one          a!b   a and not b   (| and ! bind tighter
//                                                          than and, left to right)
//   ( ... )        grouping            "two words"         one text, blanks kept
//   @Type=Audio    the text occurs in the named string tag (`@Format="mp3"`)
//   size>1000      integer tag compare: = > < >= <= != with a signed 32-bit value; a
//                  Size value above 2^32-1 (up to 2^64-1) makes a 64-bit compare
//   *              every record
//
// Tag names are the display names of the well-known tags, in any case (Name, Size,
// Type, Format, Availability, ...); any other name is sent as it is written. Texts
// are sent as typed; the server compares them in small letters. Stateless: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class SearchNode;

// The tree of text, owned by the caller; null with a reason in error.
SearchNode* parseSearch(const std::string& text, std::string& error);
// The byte form of the tree of text; false with a reason in error.
bool encodeSearch(const std::string& text, std::vector<uint8_t>& bytes, std::string& error);
// The stored name for a tag name typed by the user: the one-character id text of a
// well-known tag whose display name matches (any case), else the name itself.
std::string storedTagName(const std::string& name);
