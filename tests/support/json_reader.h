// JsonValue and readJson: a strict reader of one JSON document (RFC 8259) for the tests
// of the client's --json output. It refuses what a lenient reader lets pass: a control
// character or bad UTF-8 inside a string, an unknown escape, a lone surrogate, a number
// outside the grammar (01, 1., .5, +1), a trailing comma, anything after the document.
// Escapes come back as UTF-8. For tests only; one thread.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string numberText;  // the number as written
  std::string text;        // a string's value
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in document order

  bool isNumber() const { return kind == Kind::kNumber; }
  bool isString() const { return kind == Kind::kString; }
  // A member of an object (the first of that name), or null when there is none.
  const JsonValue* find(const std::string& name) const;
  // The member, or a null value when there is none (so lookups chain).
  const JsonValue& operator[](const std::string& name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Reads text as exactly one document, white space around it allowed; false with the
// byte offset and the fault in error.
bool readJson(const std::string& text, JsonValue& out, std::string& error);
