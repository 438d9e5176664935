// AdminClient: the remote administrator's side of the admin port. It logs in with a
// name and password, sends console command lines (or the request that stops the
// server) and receives the server's printed messages as texts. The password is only
// sent, never kept or printed. Owned and used by one thread.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/client/frame_socket.h"

// How a login ended.
enum class AdminLogin {
  kValid,     // the server confirmed it with "Valid"
  kRefused,   // the server closed the connection on it
  kTooSoon,   // the server said it came too soon after a failed one from this address
  kNoAnswer,  // nothing came in time, or the login could not be sent
};

// The start of the text with which a server says that it refused a login unheard, too
// soon after a failed one from the same address.
constexpr const char* kAdminTooSoonText = "Not Valid: too soon after a failed login";

class AdminClient {
 public:
  explicit AdminClient(int timeoutMs = 5000) : timeoutMs_(timeoutMs) {}

  bool connect(const std::string& host, uint16_t port);
  void close() { socket_.close(); }
  bool isOpen() const { return socket_.isOpen(); }
  int fd() const { return socket_.fd(); }
  const std::string& error() const { return error_; }

  // kValid once the server confirmed the login with "Valid". The server closes the
  // connection on a login it refuses: bad credentials, remote administration off,
  // another administrator logged in, or one too soon after a failed login from this
  // address (refused unheard); a text it sent before closing is kept in error().
  AdminLogin login(const std::string& name, const std::string& password);
  bool command(const std::string& line);
  // Stops the server (no answer comes).
  bool quit();
  // The next text the server sent, waiting up to timeoutMs.
  ReceiveStatus receiveText(std::string& text, int timeoutMs);
  // Texts until quietMs pass without one, maxMs in all, or the connection ends.
  std::vector<std::string> collectTexts(int quietMs, int maxMs);

 private:
  bool fail(const std::string& reason);

  FrameSocket socket_;
  std::deque<std::string> kept_;
  std::string error_;
  int timeoutMs_;
};
