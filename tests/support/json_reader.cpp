#include "support/json_reader.h"

#include <cstdint>
#include <cstdlib>

namespace {

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool document(JsonValue& out, std::string& error) {
    blanks();
    bool ok = value(out, 0);
    if (ok) {
      blanks();
      if (at_ != text_.size()) ok = fault("text after the document");
    }
    if (!ok) error = "at byte " + std::to_string(at_) + ": " + error_;
    return ok;
  }

 private:
  static constexpr int kDeepest = 200;

  bool fault(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  bool more() const { return at_ < text_.size(); }
  char peek() const { return more() ? text_[at_] : '\0'; }
  void blanks() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool word(const char* w) {
    const std::string s(w);
    if (text_.compare(at_, s.size(), s) != 0) return fault("unknown word");
    at_ += s.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    if (depth > kDeepest) return fault("nested too deep");
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = JsonValue::Kind::kString;
        return string(out.text);
      case 't':
        out.kind = JsonValue::Kind::kBoolean;
        out.boolean = true;
        return word("true");
      case 'f':
        out.kind = JsonValue::Kind::kBoolean;
        return word("false");
      case 'n':
        out.kind = JsonValue::Kind::kNull;
        return word("null");
      default:
        return number(out);
    }
  }

  bool object(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::kObject;
    ++at_;
    blanks();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      blanks();
      if (peek() != '"') return fault("a member name must be a string");
      std::string name;
      if (!string(name)) return false;
      blanks();
      if (peek() != ':') return fault("':' missing");
      ++at_;
      blanks();
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      out.members.push_back(JsonMember{std::move(name), std::move(member)});
      blanks();
      if (peek() == '}') {
        ++at_;
        return true;
      }
      if (peek() != ',') return fault("',' or '}' missing");
      ++at_;
    }
  }

  bool array(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::kArray;
    ++at_;
    blanks();
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      blanks();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      blanks();
      if (peek() == ']') {
        ++at_;
        return true;
      }
      if (peek() != ',') return fault("',' or ']' missing");
      ++at_;
    }
  }

  bool digits() {
    const size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  bool number(JsonValue& out) {
    const size_t start = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (peek() < '1' || peek() > '9' || !digits()) {
      return fault("not a value");
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return fault("digits missing after '.'");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return fault("digits missing in the exponent");
    }
    out.kind = JsonValue::Kind::kNumber;
    out.numberText = text_.substr(start, at_ - start);
    out.number = std::strtod(out.numberText.c_str(), nullptr);
    return true;
  }

  static void appendUtf8(std::string& out, uint32_t point) {
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | point >> 6);
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | point >> 12);
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | point >> 18);
      out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }

  bool hex4(uint32_t& out) {
    if (at_ + 4 > text_.size()) return fault("\\u needs four hex digits");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return fault("\\u needs four hex digits");
    }
    return true;
  }

  // One UTF-8 sequence from the text, checked (no overlong form, no surrogate, at most
  // U+10FFFF).
  bool utf8(std::string& out) {
    const unsigned char first = static_cast<unsigned char>(text_[at_]);
    size_t length = 0;
    uint32_t point = 0, least = 0;
    if ((first & 0xE0) == 0xC0) {
      length = 2, point = first & 0x1F, least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
      length = 3, point = first & 0x0F, least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
      length = 4, point = first & 0x07, least = 0x10000;
    } else {
      return fault("bad UTF-8");
    }
    if (at_ + length > text_.size()) return fault("cut UTF-8");
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text_[at_ + k]);
      if ((next & 0xC0) != 0x80) return fault("bad UTF-8");
      point = point << 6 | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return fault("bad UTF-8");
    out.append(text_, at_, length);
    at_ += length;
    return true;
  }

  bool string(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      if (!more()) return fault("the string does not end");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fault("a control character in a string");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      ++at_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const char e = peek();
      ++at_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t point = 0;
          if (!hex4(point)) return false;
          if (point >= 0xDC00 && point <= 0xDFFF) return fault("a lone low surrogate");
          if (point >= 0xD800 && point <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.compare(at_, 2, "\\u") != 0) return fault("a lone high surrogate");
            at_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fault("a lone high surrogate");
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, point);
          break;
        }
        default:
          return fault("an unknown escape");
      }
    }
  }

  const std::string& text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

const JsonValue* JsonValue::find(const std::string& name) const {
  for (const JsonMember& member : members)
    if (member.name == name) return &member.value;
  return nullptr;
}

const JsonValue& JsonValue::operator[](const std::string& name) const {
  static const JsonValue kNone;
  const JsonValue* found = find(name);
  return found ? *found : kNone;
}

bool readJson(const std::string& text, JsonValue& out, std::string& error) {
  out = JsonValue();
  return Reader(text).document(out, error);
}
