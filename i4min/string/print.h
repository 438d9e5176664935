// The library's own formatted printing onto any stream. Flags, widths and precisions
// are skipped; conversions d i u x p o c s S I and %%; %S takes a const i4_string*,
// %I a pointer to an i4_printable (null prints "NULL"), %p a pointer.
#pragma once
#include <cstdarg>
#include <cstdint>

class i4_file;

// Objects %I can print (the addresses of the network layer).
class i4_printable {
 public:
  virtual uint32_t print(i4_file& stream) = 0;

 protected:
  ~i4_printable() = default;
};

uint32_t i4_print(i4_file& stream, const char* format, ...);
uint32_t i4_vprint(i4_file& stream, const char* format, va_list arguments);
// Prints into buffer, cut to n-1 characters and terminated; gives the buffer.
char* i4_vsnprintf(char* buffer, uint32_t n, const char* format, va_list arguments);
char* i4_snprintf(char* buffer, uint32_t n, const char* format, ...);
