/*
 * Takes the password from the environment or from the controlling terminal, saving the terminal
 * mode before echo goes off and putting it back after the read.
 */
#include "tools/client/password_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

bool readAdminPassword(const std::string& prompt, std::string& password, std::string& error) {
  if (const char* fromEnvironment = std::getenv(kAdminPasswordVariable)) {
    password = fromEnvironment;
    return true;
  }
  // /dev/tty reaches the terminal even when standard input and output are redirected.
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    error = std::string("no password: set ") + kAdminPasswordVariable + " or run from a terminal";
    return false;
  }
  termios saved{};
  bool restore = ::tcgetattr(tty, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so later output starts on a fresh line after Enter.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  ssize_t ignored = ::write(tty, prompt.data(), prompt.size());
  (void)ignored;
  password.clear();
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') password += c;
  if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}
