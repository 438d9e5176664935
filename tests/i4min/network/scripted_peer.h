// A loopback peer that plays a fixed script against the one connection it accepts:
// expect bytes, send bytes, pause, echo, close. It stands in for a proxy in the tunnel
// tests. Every wait of the peer is bounded; the peer thread ends by itself.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

class scripted_peer {
 public:
  struct step {
    enum kind { expect, expect_head, send, pause, echo, close_now } what;
    std::string bytes;  // send: what to send
    size_t count = 0;   // expect / echo: how many bytes
    int ms = 0;         // pause
  };
  static step expect(size_t n) { return {step::expect, "", n, 0}; }
  static step expect_head() { return {step::expect_head, "", 0, 0}; }  // up to an empty line
  static step send(std::string bytes) { return {step::send, std::move(bytes), 0, 0}; }
  static step pause(int ms) { return {step::pause, "", 0, ms}; }
  static step echo(size_t n) { return {step::echo, "", n, 0}; }
  static step close_now() { return {step::close_now, "", 0, 0}; }

  explicit scripted_peer(std::vector<step> script) : script_(std::move(script)) {
    listener_ = loopback::bound(1);
    if (listener_ != nullptr) port_ = loopback::port_of(*listener_);
    thread_ = std::thread([this] { run(); });
  }

  ~scripted_peer() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return port_; }

  // What the peer received, once its script has run (or after 10 seconds).
  std::string received() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
    return received_;
  }

 private:
  static constexpr int kWaitMs = 5000;

  bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    for (int waited = 0; waited < kWaitMs && !stop_; waited += 50) {
      if (::poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }

  bool read_some(int fd, std::string& into, size_t most) {
    if (!readable(fd)) return false;
    char buffer[2048];
    ssize_t n = ::recv(fd, buffer, std::min(most, sizeof(buffer)), 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }

  void run() {
    int fd = -1;
    if (listener_ != nullptr && readable(listener_->handle()))
      fd = ::accept(listener_->handle(), nullptr, nullptr);
    if (fd >= 0) play(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // Keep the connection open until the test is over (bounded), unless closed.
    for (int i = 0; i < 200 && !stop_ && fd >= 0 && !closed_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fd >= 0 && !closed_) ::close(fd);
  }

  void play(int fd) {
    for (const step& s : script_) {
      std::string got;
      switch (s.what) {
        case step::expect:
          while (got.size() < s.count && read_some(fd, got, s.count - got.size())) {
          }
          append(got);
          if (got.size() < s.count) return;
          break;
        case step::expect_head:
          while (got.find("\r\n\r\n") == std::string::npos && got.size() < 8192 && read_some(fd, got, 1)) {
          }
          append(got);
          break;
        case step::send:
          if (::send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(s.bytes.size()))
            return;
          break;
        case step::pause:
          std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
          break;
        case step::echo:
          while (got.size() < s.count && read_some(fd, got, s.count - got.size())) {
          }
          append(got);
          ::send(fd, got.data(), got.size(), MSG_NOSIGNAL);
          break;
        case step::close_now:
          ::close(fd);
          closed_ = true;
          return;
      }
    }
  }

  void append(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ += bytes;
  }

  std::vector<step> script_;
  std::unique_ptr<i4_socket> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool closed_ = false;  // the peer thread's own
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::string received_;
};
