/*
 * Talks to the service manager through the environment variables it set for this process. The
 * functions share no state and read their variables on each call; a notification opens its own
 * socket, sends one datagram and closes it again.
 */
#include "i4min/network/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

bool i4_service_notify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0' || state == nullptr) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // A path that would fill sun_path or overrun it is refused, not cut short.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  // A name starting with '@' is in the abstract namespace: its first byte is a zero.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Counts only the bytes in use: in an abstract name every byte counts, so trailing zeros would
  // name a different socket.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent =
      ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
  ::close(fd);
  return sent >= 0;
}

uint64_t i4_service_watchdog_usec() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return 0;
  // The interval is this process's only when WATCHDOG_PID is absent or names it.
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) return 0;
  // Text that does not start with a number gives 0, the same as no watchdog.
  return std::strtoull(usec, nullptr, 10);
}

bool i4_service_manager_present() {
  const char* journal = std::getenv("JOURNAL_STREAM");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return (journal != nullptr && journal[0] != '\0') || (notify != nullptr && notify[0] != '\0');
}
