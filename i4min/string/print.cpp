/*
 * Expands a format string onto a stream, one conversion letter at a time. The work is done in
 * i4_vprint: the variadic forms collect their arguments and pass them on, and the buffer forms
 * first wrap the caller's memory in a stream. Arguments are read by the type the letter implies,
 * so a format that disagrees with them is undefined behaviour.
 */
#include "i4min/string/print.h"

#include <cstdint>
#include <cstring>

#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "i4min/string/string.h"

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Digits come out least significant first, are turned round, and go in one write.
void printNumber(i4_file& stream, uint64_t value, unsigned base, bool negative) {
  static const char kDigits[] = "0123456789abcdef";
  char text[1 + 64];
  int n = 0;
  // Runs at least once, so zero prints as 0.
  do {
    text[n++] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  if (negative) text[n++] = '-';
  // For -120 the characters arrive as 021-, and swapping from both ends gives -120.
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
  stream.write(text, static_cast<uint32_t>(n));
}

}  // namespace

uint32_t i4_vprint(i4_file& stream, const char* format, va_list arguments) {
  va_list args;
  // Reads from a copy, so the caller's list is not advanced.
  va_copy(args, arguments);
  uint32_t start = stream.tell();
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      stream.write(p++, 1);
      continue;
    }
    ++p;
    while (*p != '\0' && *p != '%' && !isLetter(*p)) ++p;  // flags, widths, precisions
    // A format that ends inside a conversion prints nothing for it.
    if (*p == '\0') break;
    switch (*p++) {
      case '%':
        stream.write("%", 1);
        break;
      case 'd':
      case 'i': {
        int32_t value = va_arg(args, int32_t);
        // Negated as unsigned because the smallest int32_t has no positive counterpart:
        // -2147483648 gives 2147483648 without overflow.
        uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        printNumber(stream, magnitude, 10, value < 0);
        break;
      }
      case 'u':
        printNumber(stream, va_arg(args, uint32_t), 10, false);
        break;
      case 'x':
        printNumber(stream, va_arg(args, uint32_t), 16, false);
        break;
      case 'o':
        printNumber(stream, va_arg(args, uint32_t), 8, false);
        break;
      case 'p':
        printNumber(stream, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, false);
        break;
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        stream.write(&c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text != nullptr) stream.write(text, static_cast<uint32_t>(std::strlen(text)));
        break;
      }
      case 'S': {
        const i4_string* text = va_arg(args, const i4_string*);
        if (text != nullptr && text->c_str() != nullptr) stream.write(text->c_str(), text->length());
        break;
      }
      case 'I': {
        // The ellipsis converts no class pointers, so callers must pass an i4_printable pointer,
        // not one to a derived class whose base may lie at another address.
        i4_printable* object = va_arg(args, i4_printable*);
        if (object != nullptr)
          object->print(stream);
        else
          stream.write("NULL", 4);
        break;
      }
      default:  // other letters consume nothing and print nothing
        break;
    }
  }
  va_end(args);
  // Measured by position: on a stream whose tell stays 0, such as a plain i4_socket, the count is
  // 0.
  return stream.tell() - start;
}

uint32_t i4_print(i4_file& stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  uint32_t written = i4_vprint(stream, format, arguments);
  va_end(arguments);
  return written;
}

char* i4_vsnprintf(char* buffer, uint32_t n, const char* format, va_list arguments) {
  if (n == 0) return buffer;
  // Holds one byte back for the terminator: n of 8 leaves 7 characters.
  i4_buffer_file stream(buffer, n - 1, 0);
  i4_vprint(stream, format, arguments);
  buffer[stream.tell()] = '\0';
  return buffer;
}

char* i4_snprintf(char* buffer, uint32_t n, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  i4_vsnprintf(buffer, n, format, arguments);
  va_end(arguments);
  return buffer;
}
