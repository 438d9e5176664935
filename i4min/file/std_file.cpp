/*
 * Passes bytes directly between the caller and the standard descriptors, retrying calls that a
 * signal interrupted.
 */
#include "i4min/file/std_file.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

uint32_t i4_std_file::read(void* destination, uint32_t count) {
  for (;;) {
    ssize_t n = ::read(0, destination, count);
    if (n >= 0) return static_cast<uint32_t>(n);
    if (errno != EINTR) return 0;
  }
}

uint32_t i4_std_file::write(const void* source, uint32_t count) {
  const char* bytes = static_cast<const char*>(source);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(1, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // Partial writes resume at done; another error ends the loop, so the result may be below
    // count.
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

bool i4_wait_input(std::FILE* input, int timeout_ms) {
  const int fd = input ? ::fileno(input) : -1;
  if (fd < 0) return true;
  pollfd request{fd, POLLIN, 0};
  const int result = ::poll(&request, 1, timeout_ms);
  // A hang-up or error also counts as ready, since the read that follows will report it.
  if (result > 0) return true;
  return result < 0 && errno != EINTR;  // other failures: let the read report them
}
