/*
 * Fetches the metrics page over a nonblocking socket and reads its text into samples. In
 * fetchMetrics a single deadline covers connecting, sending and receiving, with waitFor in front
 * of each step that would block. Its body text is what parseMetrics takes, line by line, with
 * readLabels for the part in braces; metricsSamples runs that parser and joins each key and value.
 * The functions share no state, so the parsing half works on text from elsewhere too.
 */
#include "tools/client/metrics_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tools/client/frame_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline (EINTR retried); false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each round, so repeated signals cannot stretch the wait.
  // An error or hang-up on the socket also makes poll return above 0; the caller's next socket
  // call then reports it.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// The cast matters: isalpha is undefined for a negative char, which bytes from 0x80 up can be.
bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool nameChar(char c) { return nameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Unlike metric names, label names may not hold a colon.
bool labelStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool labelChar(char c) { return labelStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

void skipBlanks(const std::string& line, size_t& i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
}

// The labels from the '{' at i up to and with its '}': name="value" pairs separated by
// commas, values unescaped (\\, \" and \n); i is left after the '}'. False when they do
// not read so.
bool readLabels(const std::string& line, size_t& i, std::vector<std::pair<std::string, std::string>>& out) {
  for (++i;;) {
    skipBlanks(line, i);
    // Tested at the start of each round, so both {} and a comma before the closing brace, as in
    // {a="1",}, are accepted.
    if (i < line.size() && line[i] == '}') break;
    const size_t from = i;
    if (i >= line.size() || !labelStart(line[i])) return false;
    while (i < line.size() && labelChar(line[i])) ++i;
    std::string name = line.substr(from, i - from);
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != '=') return false;
    ++i;
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != '"') return false;
    std::string value;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      // Stepping over the backslash here keeps an escaped quote from ending the value: a\"b reads
      // as a"b. A character other than n stands for itself.
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        value += line[i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    // The line ended before the closing quote.
    if (i >= line.size()) return false;
    ++i;  // the closing quote
    out.emplace_back(std::move(name), std::move(value));
    skipBlanks(line, i);
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    if (i >= line.size() || line[i] != '}') return false;
    break;
  }
  ++i;
  return true;
}

}  // namespace

bool fetchMetrics(const std::string& host, uint16_t port, int timeoutMs, std::string& text,
                  std::string& error) {
  const std::string where = host + ":" + std::to_string(port);
  sockaddr_in to{};
  if (!resolveIpv4(host, port, to, error)) return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Once the socket is open, failures leave through here so that it is closed. The reason is built
  // before the call, so close cannot disturb the errno it quotes.
  auto fail = [&](const std::string& reason) {
    ::close(fd);
    error = reason;
    return false;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return fail("cannot connect to " + where + ": " + std::strerror(errno));
  if (!waitFor(fd, POLLOUT, deadline)) return fail("cannot connect to " + where + ": no answer in time");
  // Being writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or,
  // for example, was refused.
  int soError = 0;
  socklen_t length = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0)
    return fail("cannot connect to " + where + ": " + std::strerror(soError != 0 ? soError : errno));

  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: " + where + "\r\nAccept: text/plain\r\nConnection: close\r\n\r\n";
  // send may take only part of the request, so the loop goes on from sent. MSG_NOSIGNAL turns a
  // closed connection into an error return instead of a SIGPIPE that would end the process.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return fail("no answer from " + where + " in time");
    } else {
      return fail("send to " + where + ": " + std::strerror(errno));
    }
  }

  // The answer ends when the endpoint closes (it serves one request a connection) or
  // when Content-Length bytes of body are in.
  std::string answer;
  size_t headEnd = std::string::npos;
  // Stays npos without a Content-Length, and then only the closing of the connection ends the
  // loop.
  size_t wanted = std::string::npos;
  for (;;) {
    // With a head of 100 bytes and a Content-Length of 50, reading stops at 150 bytes.
    if (headEnd != std::string::npos && wanted != std::string::npos && answer.size() >= headEnd + wanted)
      break;
    if (!waitFor(fd, POLLIN, deadline)) return fail("no whole answer from " + where + " in time");
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail("receive from " + where + ": " + std::strerror(errno));
    if (n == 0) break;
    answer.append(chunk, static_cast<size_t>(n));
    // The limit counts the head as well as the body.
    if (answer.size() > kMaxMetricsBytes) return fail("the answer from " + where + " is too large");
    if (headEnd == std::string::npos) {
      // Searches the whole answer, since the blank line may be split between two chunks.
      const size_t end = answer.find("\r\n\r\n");
      if (end != std::string::npos) {
        headEnd = end + 4;
        std::string head = answer.substr(0, end);
        // Header names are case-insensitive, so the search is made in a lower-case copy.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("\r\ncontent-length:");
        // 17 is the length of the search text, line break and colon included; strtoull skips the
        // blank after it.
        if (at != std::string::npos) wanted = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      }
    }
  }
  ::close(fd);
  if (headEnd == std::string::npos) {
    error = "no HTTP answer from " + where;
    return false;
  }
  const std::string status = answer.substr(0, answer.find("\r\n"));
  // In "HTTP/1.1 200 OK" the status code takes positions 9 to 11, hence the least size of 12.
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12 || status.compare(9, 3, "200") != 0) {
    error = where + " answered: " + status;
    return false;
  }
  // Bytes beyond Content-Length are cut off; with npos the rest is taken whole.
  text = answer.substr(headEnd, wanted);
  return true;
}

// Samples are appended as they are read, so those before a bad line stay in the vector when this
// returns false.
bool parseMetrics(const std::string& text, std::vector<MetricSample>& samples, std::string& error) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = 0;
    skipBlanks(line, i);
    // Also ensures that line[i] exists for the name test below.
    if (i == line.size() || line[i] == '#') continue;
    MetricSample sample;
    const size_t keyStart = i;
    bool good = nameStart(line[i]);
    while (good && i < line.size() && nameChar(line[i])) ++i;
    sample.name = line.substr(keyStart, i - keyStart);
    if (good && i < line.size() && line[i] == '{') good = readLabels(line, i, sample.labels);
    const size_t keyEnd = i;
    // A blank must follow the key directly, so "a-b 1" fails at the dash.
    if (good) good = i < line.size() && (line[i] == ' ' || line[i] == '\t');
    skipBlanks(line, i);
    const size_t valueStart = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // For "up 1 1700" the key is "up" and the value "1"; what follows the value is not looked at.
    if (!good || i == valueStart) {
      error = "not a sample: " + line;
      return false;
    }
    sample.key = line.substr(keyStart, keyEnd - keyStart);
    sample.value = line.substr(valueStart, i - valueStart);
    samples.push_back(std::move(sample));
  }
  return true;
}

// Lines are added only after the whole text has parsed, so a failure leaves the caller's vector as
// it was.
bool metricsSamples(const std::string& text, std::vector<std::string>& lines, std::string& error) {
  std::vector<MetricSample> samples;
  if (!parseMetrics(text, samples, error)) return false;
  for (const MetricSample& sample : samples) lines.push_back(sample.key + ": " + sample.value);
  return true;
}
