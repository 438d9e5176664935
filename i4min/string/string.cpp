#include "i4min/string/string.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/print.h"

namespace {

char toCapital(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char toSmall(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Null is below every text; a text that ends first is smaller; bytes are signed.
template <class Fold>
int compareTexts(const char* a, const char* b, Fold fold) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (;; ++a, ++b) {
    if (*a == '\0') return *b == '\0' ? 0 : -1;
    if (*b == '\0') return 1;
    signed char x = static_cast<signed char>(fold(*a)), y = static_cast<signed char>(fold(*b));
    if (x != y) return x < y ? -1 : 1;
  }
}

// Frees a block that an exception would otherwise leak.
struct BlockGuard {
  void* block;
  ~BlockGuard() { free4(block); }
};

}  // namespace

// ---- i4_string

i4_string::i4_string(const char* text) : text_(i4_dup(text)) {}
i4_string::i4_string(i4_file& stream) { read(stream); }
i4_string::i4_string(const i4_string& other) : text_(i4_dup(other.text_)) {}
i4_string::i4_string(i4_string&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }

i4_string& i4_string::operator=(const i4_string& other) {
  if (this != &other) *this = other.text_;
  return *this;
}

i4_string& i4_string::operator=(i4_string&& other) noexcept {
  if (this != &other) {
    free4(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

i4_string& i4_string::operator=(const char* text) {
  char* copy = i4_dup(text);  // before the release: text may be our own
  free4(text_);
  text_ = copy;
  return *this;
}

i4_string::~i4_string() { free4(text_); }

void i4_string::read(i4_file& stream) {
  clear();
  uint16_t length = read_16(stream);
  if (length == 0xFFFF) I4_RAISE("i4min\\string\\string", 47, "read string error");
  BlockGuard guard{malloc4(static_cast<size_t>(length) + 1)};
  char* block = static_cast<char*>(guard.block);
  readAll(stream, block, length);
  block[length] = '\0';
  guard.block = nullptr;
  text_ = block;
}

void i4_string::write(i4_file& stream) const { i4_write_string(stream, text_); }

uint32_t i4_string::length() const { return i4_strlen(text_); }

void i4_string::clear() {
  free4(text_);
  text_ = nullptr;
}

void i4_string::to_lower() {
  if (text_ == nullptr) return;
  for (char* p = text_; *p != '\0'; ++p) *p = toSmall(*p);
}

void i4_string::adopt(char* block) {
  if (block == text_) return;
  free4(text_);
  text_ = block;
}

bool operator==(const i4_string& a, const i4_string& b) { return i4_strcmp(a.text_, b.text_) == 0; }

// A text of 65535 bytes or more has no serialised form: it is refused, not cut.
void i4_write_string(i4_file& stream, const char* text) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length >= 0xFFFF) I4_RAISE("i4min\\string\\string", 75, "write string error");
  uint8_t prefix[2] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  if (stream.write(prefix, 2) != 2) I4_RAISE("i4min\\string\\string", 75, "write string error");
  if (length > 0 && stream.write(text, static_cast<uint32_t>(length)) != length)
    I4_RAISE("i4min\\string\\string", 75, "write string error");
}

void i4_string_printf(i4_string& out, const char* format, ...) {
  i4_buffer_file stream(nullptr, 0, 512);
  struct Release {
    i4_buffer_file& stream;
    ~Release() { free4(stream.buffer()); }
  } release{stream};
  va_list arguments;
  va_start(arguments, format);
  try {
    i4_vprint(stream, format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
  stream.write("", 1);
  out = reinterpret_cast<const char*>(stream.buffer());
}

// ---- text utilities

char* i4_dup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(malloc4(n));
  std::memcpy(copy, text, n);
  return copy;
}

uint32_t i4_strlen(const char* text) {
  return text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
}

int i4_strcmp(const char* a, const char* b) {
  return compareTexts(a, b, [](char c) { return c; });
}

int i4_stricmp(const char* a, const char* b) { return compareTexts(a, b, toCapital); }

char* i4_strcpy(char* destination, const char* source) {
  if (source == nullptr) source = "";
  std::memmove(destination, source, std::strlen(source) + 1);
  return destination;
}

char* i4_strncpy(char* destination, const char* source, uint32_t n) {
  if (n == 0) return destination;
  if (source == nullptr) source = "";
  uint32_t i = 0;
  for (; i + 1 < n && source[i] != '\0'; ++i) destination[i] = source[i];
  destination[i] = '\0';
  return destination;
}

// Wrapping arithmetic: the value is taken modulo 2^32, with no overflow check.
int32_t i4_to_int(const char* text) {
  if (text == nullptr) return 0;
  bool negative = *text == '-';
  if (negative) ++text;
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint32_t>(*text - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

// Out-of-range values saturate at the 32-bit limits.
int32_t i4_atoi(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > limit) {
      value = limit;
      while (*text >= '0' && *text <= '9') ++text;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

const char* stristr(const char* text, const char* needle) {
  if (text == nullptr || *text == '\0') return nullptr;
  if (needle == nullptr || *needle == '\0') return text;
  for (const char* start = text; *start != '\0'; ++start) {
    const char* t = start;
    const char* n = needle;
    while (*t != '\0' && *n != '\0' && toCapital(*t) == toCapital(*n)) ++t, ++n;
    if (*n == '\0') return start;
    if (*t == '\0') return nullptr;
  }
  return nullptr;
}

namespace {

// Needles up to this long are compared at each position of the text (at most this many
// comparisons a text byte); longer ones are found in one pass, so a long needle that
// nearly matches everywhere cannot make a search take quadratic time.
constexpr size_t kDirectNeedle = 32;

// Knuth-Morris-Pratt over text[0, size), folded to small letters as it is read.
const char* findFoldedLong(const char* text, size_t size, const char* needle, size_t length) {
  BlockGuard guard{malloc4(length * sizeof(size_t))};
  size_t* border = static_cast<size_t*>(guard.block);  // longest proper border of needle[0..i]
  border[0] = 0;
  for (size_t i = 1, k = 0; i < length; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  size_t matched = 0;
  for (const char* t = text; t != text + size; ++t) {
    const char c = toSmall(*t);
    while (matched > 0 && c != needle[matched]) matched = border[matched - 1];
    if (c == needle[matched] && ++matched == length) return t + 1 - length;
  }
  return nullptr;
}

}  // namespace

const char* i4_find_lowercase(const char* text, const char* needle) {
  if (needle == nullptr || *needle == '\0') return text;
  if (text == nullptr) return nullptr;
  return i4_find_lowercase_n(text, static_cast<uint32_t>(std::strlen(text)), needle);
}

const char* i4_find_lowercase_n(const char* text, uint32_t size, const char* needle) {
  if (needle == nullptr || *needle == '\0') return text;
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(needle);
  if (length > size) return nullptr;
  if (length > kDirectNeedle) return findFoldedLong(text, size, needle, length);
  const char first = needle[0];
  for (const char *start = text, *last = text + (size - length); start <= last; ++start) {
    if (toSmall(*start) != first) continue;
    size_t i = 1;
    while (i < length && toSmall(start[i]) == needle[i]) ++i;
    if (i == length) return start;
  }
  return nullptr;
}

int i4_strtok(const char* text, const char* delimiters, int position, char* buffer, int size) {
  if (position < 0 || text == nullptr) return 0;
  if (delimiters == nullptr) delimiters = "";
  // One bit per byte value: a token's bytes are tested in a table, not by a walk of
  // the delimiters each.
  uint64_t set[4] = {0, 0, 0, 0};
  for (const char* d = delimiters; *d != '\0'; ++d) {
    const auto b = static_cast<uint8_t>(*d);
    set[b >> 6] |= uint64_t{1} << (b & 63);
  }
  auto isDelimiter = [&set](char c) {
    const auto b = static_cast<uint8_t>(c);
    return (set[b >> 6] >> (b & 63)) & 1;
  };
  // A buffer without room for one byte and its terminator could never make progress;
  // a caller looping on the returned position would spin forever.
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }

  int p = position;
  bool skipped = false;
  while (isDelimiter(text[p])) {
    ++p;
    skipped = true;
  }
  if (skipped && text[p] == '\0') return 0;

  int copied = 0;
  while (copied < size - 1 && text[p] != '\0' && !isDelimiter(text[p])) buffer[copied++] = text[p++];
  buffer[copied] = '\0';
  if (copied == size - 1) return p;
  if (text[p] == '\0') return -1;
  return p;
}
