#include "tools/client/admin_client.h"

#include <chrono>

#include "tools/client/server_messages.h"

namespace {

void putString(std::vector<uint8_t>& out, const std::string& text) {
  // Low byte first: a text of 300 bytes starts with 44 and 1. Callers refuse 65535 bytes or more
  // beforehand.
  out.push_back(static_cast<uint8_t>(text.size()));
  out.push_back(static_cast<uint8_t>(text.size() >> 8));
  out.insert(out.end(), text.begin(), text.end());
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool AdminClient::fail(const std::string& reason) {
  error_ = reason;
  return false;
}

bool AdminClient::connect(const std::string& host, uint16_t port) {
  // Texts left from an earlier connection must not appear as answers on the new one.
  kept_.clear();
  if (!socket_.connect(host, port, timeoutMs_)) return fail(socket_.lastError());
  return true;
}

AdminLogin AdminClient::login(const std::string& name, const std::string& password) {
  if (name.size() >= 65535 || password.size() >= 65535) {
    fail("name or password too long");
    return AdminLogin::kNoAnswer;
  }
  std::vector<uint8_t> fields;
  putString(fields, name);
  putString(fields, password);
  if (!socket_.sendFrame(kOpAdminLogin, fields, timeoutMs_)) {
    fail(socket_.lastError());
    return AdminLogin::kNoAnswer;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    Frame frame;
    ReceiveStatus status = socket_.receive(frame, left > 0 ? static_cast<int>(left) : 0);
    if (status == ReceiveStatus::kTimeout) {
      fail("no answer to the login");
      return AdminLogin::kNoAnswer;
    }
    if (status != ReceiveStatus::kMessage) {
      // What the server said before closing, if anything, is its reason.
      const std::string reason = kept_.empty() ? std::string() : trimmed(kept_.back());
      kept_.clear();
      if (reason.rfind(kAdminTooSoonText, 0) == 0) {
        fail(reason);
        return AdminLogin::kTooSoon;
      }
      fail(reason.empty() ? "the server closed the connection" : reason);
      return AdminLogin::kRefused;
    }
    std::string text;
    if (frame.opcode != kOpText || !readText(frame.body, text)) continue;
    if (trimmed(text) == "Valid") return AdminLogin::kValid;
    kept_.push_back(text);  // printed by the server just before the confirmation
  }
}

bool AdminClient::command(const std::string& line) {
  if (line.size() >= 65535) return fail("command too long");
  std::vector<uint8_t> fields;
  putString(fields, line);
  if (!socket_.sendFrame(kOpAdminCommand, fields, timeoutMs_)) return fail(socket_.lastError());
  return true;
}

bool AdminClient::quit() {
  if (!socket_.sendFrame(kOpAdminQuit, {}, timeoutMs_)) return fail(socket_.lastError());
  return true;
}

ReceiveStatus AdminClient::receiveText(std::string& text, int timeoutMs) {
  // Kept texts are given at once, whatever the timeout and even if the connection has since
  // closed.
  if (!kept_.empty()) {
    text = kept_.front();
    kept_.pop_front();
    return ReceiveStatus::kMessage;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    Frame frame;
    ReceiveStatus status = socket_.receive(frame, left > 0 ? static_cast<int>(left) : 0);
    if (status != ReceiveStatus::kMessage) {
      // A timeout is an ordinary outcome here and leaves error_ as it was.
      if (status != ReceiveStatus::kTimeout) error_ = socket_.lastError();
      return status;
    }
    if (frame.opcode == kOpText && readText(frame.body, text)) return ReceiveStatus::kMessage;
  }
}

std::vector<std::string> AdminClient::collectTexts(int quietMs, int maxMs) {
  std::vector<std::string> texts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    std::string text;
    // Waits for the shorter of the two limits: with quietMs 200 and maxMs 1000, after 900 ms it
    // waits only 100. A lost connection also ends the loop, and the texts gathered so far are
    // returned.
    if (receiveText(text, static_cast<int>(left < quietMs ? left : quietMs)) != ReceiveStatus::kMessage)
      break;
    texts.push_back(text);
  }
  return texts;
}
