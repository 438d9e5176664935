/*
 * Appends the document to one string, front to back, and never goes back over what is written.
 * Keys and values first pass through separate(), which settles the comma from two pieces of shared
 * state: filled_, a stack with one entry per open container, and afterKey_, set between a key and
 * its value. Quoting is kept apart in appendQuoted, so jsonQuoted gives the same escaping without
 * a writer.
 */
#include "tools/client/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace {

// The length of the valid UTF-8 sequence that starts at text[i]; 0 when none does (a
// stray continuation byte, a cut sequence, an overlong form, a surrogate, or a code
// point above U+10FFFF).
size_t utf8Length(std::string_view text, size_t i) {
  const unsigned char first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) return 1;
  size_t length = 0;
  uint32_t point = 0, least = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2, point = first & 0x1F, least = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, point = first & 0x0F, least = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, point = first & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop reads past it.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    point = point << 6 | (next & 0x3F);
  }
  // The bytes C0 AF decode to 0x2F, below the least 0x80 for two bytes, so that overlong form is
  // refused.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

void appendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8Length(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        // Only one byte is skipped, so the next is judged afresh: C3 followed by 'A' gives U+FFFD
        // and then A.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

// A value right after its key takes no comma and only clears afterKey_, since key() already marked
// the container as filled.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
  }
}

void JsonWriter::beginObject() {
  // Must come before the push: the comma belongs to the enclosing container's entry.
  separate();
  out_ += '{';
  filled_.push_back(false);
}

void JsonWriter::endObject() {
  assert(!filled_.empty() && !afterKey_);
  filled_.pop_back();
  out_ += '}';
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  filled_.push_back(false);
}

void JsonWriter::endArray() {
  assert(!filled_.empty() && !afterKey_);
  filled_.pop_back();
  out_ += ']';
}

void JsonWriter::key(std::string_view name) {
  assert(!afterKey_);
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  appendQuoted(out_, text);
}

void JsonWriter::number(int64_t value) {
  separate();
  out_ += std::to_string(value);
}

void JsonWriter::number(uint64_t value) {
  separate();
  out_ += std::to_string(value);
}

void JsonWriter::number(double value) {
  // null() calls separate() itself; calling it here too would put a comma between a key and its
  // null.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  separate();
  // The shortest text that reads back as the same double; always a JSON number.
  char text[32];
  // to_chars writes no terminating zero, so the end comes from written.ptr.
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  out_.append(text, written.ptr);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}
