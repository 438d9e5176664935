// JsonWriter: builds one JSON document (RFC 8259) in a string, value by value, with the
// commas and nesting kept right. Strings are written as valid UTF-8 whatever bytes they
// hold: quotes, backslashes and control characters are escaped, and a byte that starts
// no valid UTF-8 sequence becomes U+FFFD. Numbers are written as JSON numbers; a double
// that is not finite has no JSON form and is written as null. Used by one thread; the
// caller keeps beginX/endX paired (checked only by assert).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next member of the object being written.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(int64_t value);
  void number(uint64_t value);
  void number(int32_t value) { number(static_cast<int64_t>(value)); }
  void number(uint32_t value) { number(static_cast<uint64_t>(value)); }
  void number(double value);
  void boolean(bool value);
  void null();

  // The document so far (whole once every begin has its end).
  const std::string& text() const { return out_; }

 private:
  // Writes the comma before a value or key when one is due.
  void separate();
  void quoted(std::string_view text);

  std::string out_;
  // One entry per open object or array: whether it holds a value yet.
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

// text as a JSON string literal, quotes included (the writer's escaping).
std::string jsonQuoted(std::string_view text);
