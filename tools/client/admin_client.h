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

class AdminClient {
 public:
  explicit AdminClient(int timeoutMs = 5000) : timeoutMs_(timeoutMs) {}

  bool connect(const std::string& host, uint16_t port);
  void close() { socket_.close(); }
  bool isOpen() const { return socket_.isOpen(); }
  int fd() const { return socket_.fd(); }
  const std::string& error() const { return error_; }

  // True once the server confirmed the login with "Valid"; the server closes the
  // connection on bad credentials or when another administrator is logged in.
  bool login(const std::string& name, const std::string& password);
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
