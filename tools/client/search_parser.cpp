/*
 * Turns search text into a tree in steps: tokenize splits it into words and operators, Parser
 * builds the nodes by recursive descent, and parseSearch measures the depth before it gives out
 * the root. encodeSearch takes the same path and then writes the tree to a byte stream. The
 * parser's levels follow the binding strength: parseAnd calls parseOr, parseOr calls parsePrimary,
 * and a parenthesis leads back to parseAnd. A failure travels up as null, with its reason in the
 * one error string they share.
 */
#include "tools/client/search_parser.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "server/records/meta_tag.h"
#include "server/search/search_node.h"
#include "tools/client/byte_stream.h"

namespace {

enum class TokenKind { kWord, kOr, kAndNot, kOpen, kClose, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  bool quoted = false;  // some part was in double quotes: never a keyword or a compare
};

bool isSpecial(char c) { return c == '|' || c == '!' || c == '(' || c == ')'; }

bool equalsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return i == a.size() && b[i] == 0;
}

// Splits at blanks and operators. An operator character ends a word even without blanks, so a|b
// gives three tokens plus the end token.
bool tokenize(const std::string& text, std::vector<Token>& out, std::string& error) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    // A ! directly before = belongs to a compare: size!=5 stays one word, while a!b is split into
    // a, ! and b.
    if (isSpecial(c) && !(c == '!' && i + 1 < text.size() && text[i + 1] == '=')) {
      Token t;
      t.kind = c == '|'   ? TokenKind::kOr
               : c == '!' ? TokenKind::kAndNot
               : c == '(' ? TokenKind::kOpen
                          : TokenKind::kClose;
      out.push_back(t);
      ++i;
      continue;
    }
    Token word;
    word.kind = TokenKind::kWord;
    while (i < text.size()) {
      c = text[i];
      // Quotes may start inside a word, and their content is joined to what stands before and
      // after: @Format="mp3" becomes the single word @Format=mp3, marked as quoted. Blanks and
      // operators between the quotes are plain text.
      if (c == '"') {
        size_t end = text.find('"', i + 1);
        if (end == std::string::npos) {
          error = "missing closing quote";
          return false;
        }
        word.text.append(text, i + 1, end - i - 1);
        word.quoted = true;
        i = end + 1;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) break;
      if (isSpecial(c) && !(c == '!' && i + 1 < text.size() && text[i + 1] == '=')) break;
      word.text += c;
      ++i;
    }
    out.push_back(word);
  }
  // The parser relies on this closing kEnd token: it never steps past it, so peek needs no bounds
  // check.
  out.push_back(Token{});
  return true;
}

// Reads name, op and the number's text from a word such as size>=1000; false when the
// word is not one.
bool splitCompare(const std::string& word, std::string& name, uint32_t& op, std::string& number) {
  // For size>=1000, at is 4 and rest moves from 5 to 6, which leaves >= as the operator and 1000
  // as the number. A second = after a first one is not taken in, so size==5 has =5 as its number
  // and is no compare.
  size_t at = word.find_first_of("=<>!");
  if (at == 0 || at == std::string::npos) return false;
  std::string opText;
  size_t rest = at + 1;
  if (rest < word.size() && word[rest] == '=' && word[at] != '=') ++rest;
  opText = word.substr(at, rest - at);
  number = word.substr(rest);
  if (number.empty()) return false;
  // One leading minus is allowed, but a minus alone is no number.
  size_t digits = number[0] == '-' ? 1 : 0;
  if (digits == number.size()) return false;
  for (size_t k = digits; k < number.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(number[k]))) return false;
  if (opText == "=")
    op = kCmpEqual;
  else if (opText == ">")
    op = kCmpGreater;
  else if (opText == "<")
    op = kCmpLess;
  else if (opText == ">=")
    op = kCmpGreaterEqual;
  else if (opText == "<=")
    op = kCmpLessEqual;
  else if (opText == "!=")
    op = kCmpNotEqual;
  else
    return false;
  name = word.substr(0, at);
  return true;
}

// The compare node: a signed 32-bit operand, or for the Size tag a 64-bit one when the
// number is above 2^32-1 (files of 4 GiB and more). Null with a reason when out of range.
SearchNode* makeCompare(const std::string& name, uint32_t op, const std::string& number, std::string& error) {
  const std::string stored = storedTagName(name);
  if (number[0] != '-' && stored == tagIdText(kTagSize)) {
    // strtoull does not reset errno on success, so an old error has to be cleared first. A value
    // above 2^64-1 sets errno here and is then refused by the signed path below. splitCompare has
    // already checked that the text is all digits after an optional minus, so no end pointer is
    // needed.
    errno = 0;
    const unsigned long long v = std::strtoull(number.c_str(), nullptr, 10);
    if (errno == 0 && v > UINT32_MAX) return SN_IntTagCompare::wide(v, stored.c_str(), op);
  }
  errno = 0;
  const long long v = std::strtoll(number.c_str(), nullptr, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) {
    error = "number out of range: " + number;
    return nullptr;
  }
  return new SN_IntTagCompare(static_cast<int32_t>(v), stored.c_str(), op);
}

// Walks the token list with one token of lookahead; next_ moves forward only. Its methods give
// back a tree that the caller must own, or null after a reason was set. Half-built trees sit in
// unique_ptr, so an early return frees them.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string& error) : tokens_(std::move(tokens)), error_(error) {}

  SearchNode* parseAll() {
    std::unique_ptr<SearchNode> root(parseAnd());
    if (!root) return nullptr;
    // parseAnd stops at a parenthesis it did not open, so the rest of a search such as a ) is
    // caught here.
    if (peek().kind != TokenKind::kEnd)
      return fail(peek().kind == TokenKind::kClose ? "unmatched )" : "unexpected input");
    return root.release();
  }

 private:
  const Token& peek() const { return tokens_[next_]; }
  bool atAndKeyword() const {
    return peek().kind == TokenKind::kWord && !peek().quoted && equalsNoCase(peek().text, "and");
  }
  bool startsPrimary() const { return peek().kind == TokenKind::kWord || peek().kind == TokenKind::kOpen; }
  SearchNode* fail(const std::string& reason) {
    // The first reason wins, as it is the one closest to the cause. This needs an empty error at
    // the start, which parseSearch sees to.
    if (error_.empty()) error_ = reason;
    return nullptr;
  }

  // Joins terms from left to right, with or without the keyword: a b|c and d becomes ((a and
  // (b|c)) and d), because parseOr takes b|c whole before this loop goes on.
  SearchNode* parseAnd() {
    std::unique_ptr<SearchNode> left(parseOr());
    if (!left) return nullptr;
    for (;;) {
      if (atAndKeyword()) {
        ++next_;
        // The keyword is already consumed here, so both a search ending in and, and one with two
        // of them in a row, stop with this reason.
        if (!startsPrimary() || atAndKeyword()) return fail("'and' needs a term after it");
      } else if (!startsPrimary()) {
        return left.release();
      }
      SearchNode* right = parseOr();
      if (!right) return nullptr;
      // release runs before reset, so the old left side is not deleted but becomes a child of the
      // new node.
      left.reset(new SN_Bool(left.release(), right, kBoolAnd));
    }
  }

  // Both operators have the same rank and group to the left: a|b!c means (a or b) and not c.
  SearchNode* parseOr() {
    std::unique_ptr<SearchNode> left(parsePrimary());
    if (!left) return nullptr;
    while (peek().kind == TokenKind::kOr || peek().kind == TokenKind::kAndNot) {
      uint32_t op = peek().kind == TokenKind::kOr ? kBoolOr : kBoolAndNot;
      ++next_;
      if (!startsPrimary() || atAndKeyword())
        return fail(op == kBoolOr ? "'|' needs a term on both sides" : "'!' needs a term on both sides");
      SearchNode* right = parsePrimary();
      if (!right) return nullptr;
      left.reset(new SN_Bool(left.release(), right, op));
    }
    return left.release();
  }

  SearchNode* parsePrimary() {
    const Token& t = peek();
    if (t.kind == TokenKind::kOpen) {
      ++next_;
      std::unique_ptr<SearchNode> inner(parseAnd());
      if (!inner) return nullptr;
      if (peek().kind != TokenKind::kClose) return fail("missing )");
      ++next_;
      return inner.release();
    }
    // Reached when a term must start but none does, for example with a leading | or an unquoted
    // and.
    if (t.kind != TokenKind::kWord || atAndKeyword()) {
      if (t.kind == TokenKind::kEnd) return fail(next_ == 0 ? "empty search" : "search ends too early");
      return fail(t.kind == TokenKind::kClose ? "unexpected )" : "an operator needs a term on its left");
    }
    // t refers into tokens_, which does not change while parsing, so it stays valid after next_
    // moves on.
    ++next_;
    return leaf(t);
  }

  // The order of the tests decides what a word means. Quotes switch off * and the number compare,
  // but not the @ form, so that a tag text can hold blanks, as in @Type="two words".
  SearchNode* leaf(const Token& t) {
    const std::string& w = t.text;
    if (!t.quoted && w == "*") return new SN_All;
    if (!w.empty() && w[0] == '@') {
      size_t eq = w.find('=');
      if (eq == std::string::npos) return fail("tag test needs =: " + w);
      // In @Type=Audio eq is 5, so the name is the 4 characters after the @. Later = signs stay in
      // the text.
      std::string name = w.substr(1, eq - 1);
      if (name.empty()) return fail("tag test needs a tag name: " + w);
      return new SN_StringTag(w.substr(eq + 1).c_str(), storedTagName(name).c_str());
    }
    if (!t.quoted) {
      std::string name, number;
      uint32_t op = 0;
      // A word such as a=b has no number after the sign, so it falls through and is searched as
      // text.
      if (splitCompare(w, name, op, number)) return makeCompare(name, op, number, error_);
    }
    // Only an empty pair of quotes gets here, since an unquoted word has at least one character.
    if (w.empty()) return fail("empty text");
    return new SN_AnyString(w.c_str());
  }

  std::vector<Token> tokens_;
  size_t next_ = 0;
  std::string& error_;
};

// A leaf counts as 1. Chains lean to the left, so a b c has depth 3 and each further word adds a
// level: a long flat search can reach the limit without any parentheses.
int depthOf(const SearchNode* node) {
  if (node == nullptr || node->kind() != kSnBool) return 1;
  const SN_Bool* b = static_cast<const SN_Bool*>(node);
  int l = depthOf(b->left()), r = depthOf(b->right());
  return 1 + (l > r ? l : r);
}

}  // namespace

std::string storedTagName(const std::string& name) {
  fillTagTable();
  // Id 0 is left out: as a one-character name it would read as empty through c_str(), which is how
  // the nodes receive the name.
  for (int32_t id = 1; id < kTagTableSize; ++id) {
    const TagTableEntry& entry = tagTableEntry(id);
    if (entry.displayName && equalsNoCase(name, entry.displayName))
      return std::string(1, static_cast<char>(id));
  }
  return name;
}

SearchNode* parseSearch(const std::string& text, std::string& error) {
  error.clear();
  std::vector<Token> tokens;
  if (!tokenize(text, tokens, error)) return nullptr;
  Parser parser(std::move(tokens), error);
  std::unique_ptr<SearchNode> root(parser.parseAll());
  if (root && depthOf(root.get()) > kMaxSearchDepth) {
    error = "search nested too deeply (more than " + std::to_string(kMaxSearchDepth) + " levels)";
    return nullptr;
  }
  return root.release();
}

bool encodeSearch(const std::string& text, std::vector<uint8_t>& bytes, std::string& error) {
  std::unique_ptr<SearchNode> root(parseSearch(text, error));
  if (!root) return false;
  ByteStream stream;
  if (!root->toBytes(stream)) {
    error = "search could not be written";
    return false;
  }
  // Set on success only; after a failure the caller's bytes are unchanged.
  bytes = stream.take();
  return true;
}
