// The owned, possibly null heap text of the base library and the text utilities.
// Case folding is ASCII only. Copies are deep.
#pragma once
#include <cstdint>

class i4_file;

class i4_string {
 public:
  i4_string() = default;
  i4_string(const char* text);  // NOLINT: implicit, a text is a string
  // Reads the serialised form (u16 length, bytes); raises "read string error".
  explicit i4_string(i4_file& stream);
  i4_string(const i4_string& other);
  i4_string(i4_string&& other) noexcept;
  i4_string& operator=(const i4_string& other);
  i4_string& operator=(i4_string&& other) noexcept;
  i4_string& operator=(const char* text);
  ~i4_string();

  // Replaces the value from the stream's serialised form.
  void read(i4_file& stream);
  // Writes the serialised form; raises "write string error" on a short write.
  void write(i4_file& stream) const;

  const char* c_str() const { return text_; }  // may be null
  char* text() { return text_; }
  bool is_null() const { return text_ == nullptr; }
  uint32_t length() const;
  void clear();
  void to_lower();
  // Takes ownership of a malloc4 block.
  void adopt(char* block);

  friend bool operator==(const i4_string& a, const i4_string& b);

 private:
  char* text_ = nullptr;
};

// Writes a text in the serialised form (null writes length 0); raises "write string error".
void i4_write_string(i4_file& stream, const char* text);

// Formats with i4_print into a fresh string.
void i4_string_printf(i4_string& out, const char* format, ...);

char* i4_dup(const char* text);  // heap copy (free4); null gives null
uint32_t i4_strlen(const char* text);
int i4_strcmp(const char* a, const char* b);   // -1/0/1, null lowest, signed bytes
int i4_stricmp(const char* a, const char* b);  // the same after folding to capitals
char* i4_strcpy(char* destination, const char* source);
char* i4_strncpy(char* destination, const char* source, uint32_t n);  // at most n-1, terminated
int32_t i4_to_int(const char* text);
int32_t i4_atoi(const char* text);  // the C library's atoi rules: blanks, sign, digits
const char* stristr(const char* text, const char* needle);
const char* i4_find_lowercase(const char* text, const char* needle);
// The same over the first size bytes of text (which need not be terminated).
const char* i4_find_lowercase_n(const char* text, uint32_t size, const char* needle);
// Next token from position; gives the position to go on from, 0 when no token is
// left, or -1 when the token in the buffer is the last.
int i4_strtok(const char* text, const char* delimiters, int position, char* buffer, int size);
