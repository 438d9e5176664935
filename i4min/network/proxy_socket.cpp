#include "i4min/network/proxy_socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/string/print.h"
#include "i4min/string/string.h"
#include "i4min/thread/time.h"

namespace {

constexpr uint32_t kRequestBytes = 1024;
// One byte stays reserved for the terminating zero that the search through the head relies on.
constexpr uint32_t kMaxHead = i4_proxy_socket::kResponseBytes - 1;

// RFC 4648 Base64 with '=' fill; out needs 4 * ((n + 2) / 3) + 1 bytes.
void base64(const uint8_t* in, size_t n, char* out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    // Three bytes form 24 bits, cut into four indexes of 6 bits. The two bytes "ab" give 0x616200,
    // so indexes 24, 22 and 8, and the result is "YWI=" with one fill character.
    uint32_t chunk = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) chunk |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < n) chunk |= in[i + 2];
    out[o++] = kAlphabet[(chunk >> 18) & 63];
    out[o++] = kAlphabet[(chunk >> 12) & 63];
    out[o++] = i + 1 < n ? kAlphabet[(chunk >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kAlphabet[chunk & 63] : '=';
  }
  out[o] = 0;
}

// Clears memory that held a credential, in a way the compiler keeps.
void wipe(void* bytes, size_t n) { explicit_bzero(bytes, n); }

// With a manager of another class both strings stay null, and the callers treat that as no
// credentials.
void credentials_of(i4_network* network, i4_string& user, i4_string& password) {
  if (auto* tcpip = dynamic_cast<i4_tcpip_network*>(network)) tcpip->proxy_credentials(user, password);
}

// The head ends with a line end followed by an empty line (CR LF or a bare LF).
bool head_complete(const char* head, uint32_t n) {
  if (n >= 2 && head[n - 1] == '\n' && head[n - 2] == '\n') return true;
  return n >= 3 && head[n - 1] == '\n' && head[n - 2] == '\r' && head[n - 3] == '\n';
}

}  // namespace

// The time budget of one wait() call. All its steps share one start, so a handshake of several
// messages has a single limit in total.
struct i4_proxy_socket::pace {
  i4_time start;
  int timeout;  // 0 or less: no limit
  i4_progress* progress;

  bool limited() const { return timeout > 0; }
  int elapsed() const {
    i4_time now;
    int32_t ms = now.milli_diff(start);
    // A clock set back counts as no time passed. The cap below keeps remaining() from going
    // negative, which would mean no limit: with timeout 15000 and 15020 ms passed, elapsed() is
    // 15000 and remaining() 0.
    if (ms < 0) ms = 0;
    return limited() && ms > timeout ? timeout : ms;
  }
  int remaining() const { return limited() ? timeout - elapsed() : -1; }
};

// kFailed also serves as the answer "no tunnel for this type"; the network manager tests for it to
// choose a direct connection.
int i4_proxy_socket::start_state(int proxy_type) {
  switch (proxy_type) {
    case 1:
      return kSocks4Request;
    case 2:
      return kSocks5Greeting;
    case 3:
      return kHttpsConnect;
    default:
      return kFailed;
  }
}

// Takes over plain: its handle moves to this object first, so deleting plain afterwards does not
// close the connection. The target is cloned and stays the caller's.
i4_proxy_socket::i4_proxy_socket(i4_network* network, i4_socket* plain, int state, bool listen,
                                 i4_address* target)
    : i4_socket(plain->release_handle(), 1),
      listen_(listen),
      target_(target != nullptr ? target->clone() : nullptr),
      network_(network),
      state_(state) {
  delete plain;
  std::memset(response_, 0, sizeof(response_));
  if (handle_ < 0) state_ = kFailed;
}

i4_proxy_socket::~i4_proxy_socket() { delete target_; }

// Giving 0 until the tunnel stands keeps the caller's data from mixing with the handshake; the
// handshake steps call the i4_socket versions directly.
uint32_t i4_proxy_socket::read(void* buffer, uint32_t count) {
  return state_ == kEstablished ? i4_socket::read(buffer, count) : 0;
}

uint32_t i4_proxy_socket::write(const void* buffer, uint32_t count) {
  return state_ == kEstablished ? i4_socket::write(buffer, count) : 0;
}

uint32_t i4_proxy_socket::write_pair(const void* first, uint32_t first_count, const void* second,
                                     uint32_t second_count) {
  return state_ == kEstablished ? i4_socket::write_pair(first, first_count, second, second_count) : 0;
}

bool i4_proxy_socket::await(uint32_t condition, pace& limit) {
  if (limit.progress == nullptr) return test_ready(condition, limit.remaining()) != 0;
  for (;;) {
    int step = limit.limited() ? std::min(100, limit.remaining()) : 100;
    if (test_ready(condition, step) != 0) return true;
    const int elapsed = limit.elapsed();
    float done =
        limit.limited() ? static_cast<float>(elapsed + 1) / static_cast<float>(limit.timeout + 1) : 0.0f;
    if (!limit.progress->progress(done)) return false;
    if (limit.limited() && elapsed >= limit.timeout) return false;
  }
}

// A partial write counts as failure; the rest is not sent later.
bool i4_proxy_socket::send_all(const void* bytes, uint32_t count) {
  return i4_socket::write(bytes, count) == count;
}

// Reads exactly count bytes, waiting out pauses within the time limit; the first
// readiness test is the caller's. A closed peer, an error or silence fails.
bool i4_proxy_socket::receive_all(uint8_t* bytes, uint32_t count, pace& limit) {
  uint32_t got = 0;
  for (;;) {
    // Asking for no more than is missing leaves the bytes after this message in the socket for the
    // next step or the caller.
    uint32_t n = i4_socket::read(bytes + got, count - got);
    if (n == I4_SOCKET_ERROR) return false;
    got += n;
    if (got == count) return true;
    if (!await(I4_READABLE, limit)) return false;
  }
}

// Not null just for a target known by name. The request steps then send the name, so that the
// proxy resolves it.
const char* i4_proxy_socket::target_name() const {
  auto* ip = dynamic_cast<const i4_ip_address*>(target_);
  return ip != nullptr ? ip->host_name() : nullptr;
}

void i4_proxy_socket::store_reply_address(const uint8_t* ip, const uint8_t* port) {
  if (target_ == nullptr) target_ = new i4_ip_address();
  auto* address = dynamic_cast<i4_ip_address*>(target_);
  if (address == nullptr) return;
  // The four bytes are copied unchanged because set_ip() takes network order, while the port is
  // put together in host order: bytes 4 and 56 give 4 * 256 + 56 = 1080.
  uint32_t raw_ip;
  std::memcpy(&raw_ip, ip, 4);
  address->set_ip(raw_ip);
  address->set_port(static_cast<uint16_t>((port[0] << 8) | port[1]));
}

int i4_proxy_socket::send_connect_request() {
  if (target_ == nullptr) return kFailed;
  char request[kRequestBytes];
  i4_buffer_file stream(request, sizeof(request), 0);
  const char* name = target_name();
  i4_print(stream, "CONNECT ");
  target_->print(stream);
  i4_print(stream,
           ":%d HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\nHost: %s\r\n"
           "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n",
           static_cast<int>(target_->port()), name != nullptr ? name : "");
  i4_string user;
  i4_string password;
  credentials_of(network_, user, password);
  if (user.c_str() != nullptr && user.c_str()[0] != 0) {
    char pair[256];
    char encoded[4 * ((sizeof(pair) + 2) / 3) + 1];
    i4_snprintf(pair, sizeof(pair), "%s:%s", user.c_str(),
                password.c_str() != nullptr ? password.c_str() : "");
    base64(reinterpret_cast<const uint8_t*>(pair), std::strlen(pair), encoded);
    i4_print(stream, "Proxy-authorization: Basic ");
    stream.write(encoded, static_cast<uint32_t>(std::strlen(encoded)));
    i4_print(stream, "\r\n");
    wipe(pair, sizeof(pair));
    wipe(encoded, sizeof(encoded));
  }
  if (password.text() != nullptr) wipe(password.text(), password.length());
  i4_print(stream, "\r\n");
  const uint32_t length = stream.tell();
  // A request that filled the buffer was cut short; the proxy would wait for the rest.
  const bool sent = length < sizeof(request) && send_all(request, length);
  wipe(request, sizeof(request));
  return sent ? kHttpsResponse : kFailed;
}

// Reads byte by byte, so that it stops right at the empty line and data the target sends behind
// the head stays in the socket.
int i4_proxy_socket::read_response_head(pace& limit) {
  if (!await(I4_READABLE, limit)) return kFailed;
  responseCount_ = 0;
  for (;;) {
    if (test_ready(I4_READABLE, 0) == 0 && !await(I4_READABLE, limit)) return kFailed;
    char byte;
    uint32_t n = i4_socket::read(&byte, 1);
    if (n == I4_SOCKET_ERROR) return kFailed;
    if (n == 0) continue;
    response_[responseCount_++] = byte;
    response_[responseCount_] = 0;
    if (head_complete(response_, responseCount_)) break;
    if (responseCount_ >= kMaxHead) return kFailed;
  }
  // The status is the number after the first space: "HTTP/1.0 200 OK" establishes the tunnel,
  // while a 407 fails it.
  const char* space = std::strchr(response_, ' ');
  return space != nullptr && i4_to_int(space + 1) == 200 ? kEstablished : kFailed;
}

int i4_proxy_socket::send_socks4_request() {
  // Protocol version 4, then the command: 2 asks the proxy to listen (bind), 1 to connect.
  std::vector<uint8_t> request = {4, static_cast<uint8_t>(listen_ ? 2 : 1)};
  uint16_t port = 0;
  uint32_t ip = 0;
  const char* name = target_name();
  if (listen_) {
    port = htons(listenPort_);
  } else if (target_ != nullptr) {
    port = htons(target_->port());
  }
  if (name == nullptr && target_ != nullptr) {
    if (auto* address = dynamic_cast<i4_ip_address*>(target_)) ip = address->ip();
  }
  // The port is already in network order, so its bytes are sent as they lie in memory; the address
  // is handled the same way.
  const auto* port_bytes = reinterpret_cast<const uint8_t*>(&port);
  request.insert(request.end(), port_bytes, port_bytes + 2);
  if (name != nullptr) {
    request.insert(request.end(), {0, 0, 0, 1});
  } else {
    const auto* ip_bytes = reinterpret_cast<const uint8_t*>(&ip);
    request.insert(request.end(), ip_bytes, ip_bytes + 4);
  }
  request.push_back(0);  // empty user id
  if (name != nullptr) {
    request.insert(request.end(), name, name + std::strlen(name));
    request.push_back(0);
  }
  return send_all(request.data(), static_cast<uint32_t>(request.size())) ? kSocks4Reply : kFailed;
}

bool i4_proxy_socket::read_socks4_reply(pace& limit) {
  uint8_t reply[8];
  if (!receive_all(reply, sizeof(reply), limit)) return false;
  // The reply starts with 0, though 4 is accepted too; 0x5A is the code for a granted request.
  if ((reply[0] != 0 && reply[0] != 4) || reply[1] != 0x5A) return false;
  store_reply_address(reply + 4, reply + 2);
  return true;
}

// The proxy picks a method offered in the greeting: 0 goes straight on to the request, 2 asks for
// user and password first, and anything else ends the handshake.
int i4_proxy_socket::answer_socks5_method(pace& limit) {
  uint8_t reply[2];
  if (!receive_all(reply, sizeof(reply), limit) || reply[0] != 5) return kFailed;
  if (reply[1] == 0) return kSocks5Request;
  if (reply[1] != 2) return kFailed;

  i4_string user;
  i4_string password;
  credentials_of(network_, user, password);
  int next = kFailed;
  // Both lengths are sent in a single byte, hence the limit of 255.
  if (!user.is_null() && !password.is_null() && user.length() <= 255 && password.length() <= 255) {
    std::vector<uint8_t> request;
    request.push_back(1);
    request.push_back(static_cast<uint8_t>(user.length()));
    request.insert(request.end(), user.c_str(), user.c_str() + user.length());
    request.push_back(static_cast<uint8_t>(password.length()));
    request.insert(request.end(), password.c_str(), password.c_str() + password.length());
    if (send_all(request.data(), static_cast<uint32_t>(request.size()))) next = kSocks5AuthReply;
    // Cleared here because freeing the vector would leave the password readable in the heap.
    wipe(request.data(), request.size());
  }
  if (password.text() != nullptr) wipe(password.text(), password.length());
  return next;
}

int i4_proxy_socket::send_socks5_request() {
  std::vector<uint8_t> request = {5, static_cast<uint8_t>(listen_ ? 2 : 1), 0};
  const char* name = target_name();
  if (name != nullptr) {
    const size_t length = std::strlen(name);
    if (length > 255) return kFailed;
    // Address type 3 is a length byte and the name without a terminator; type 1 below is four
    // address bytes.
    request.push_back(3);
    request.push_back(static_cast<uint8_t>(length));
    request.insert(request.end(), name, name + length);
  } else {
    uint32_t ip = 0;
    if (auto* address = dynamic_cast<i4_ip_address*>(target_)) ip = address->ip();
    const auto* ip_bytes = reinterpret_cast<const uint8_t*>(&ip);
    request.push_back(1);
    request.insert(request.end(), ip_bytes, ip_bytes + 4);
  }
  const uint16_t port = listen_ ? listenPort_ : (target_ != nullptr ? target_->port() : 0);
  // The port goes out high byte first: 443 becomes 1 and 187.
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xFF));
  return send_all(request.data(), static_cast<uint32_t>(request.size())) ? kSocks5Reply : kFailed;
}

// An IPv4 reply is 10 bytes: version, status, reserved, type 1, address, port.
bool i4_proxy_socket::read_socks5_reply(pace& limit) {
  uint8_t reply[10];
  if (!receive_all(reply, sizeof(reply), limit)) return false;
  // A reply with another address type has a different length and does not fit this fixed form, so
  // it fails the tunnel.
  if (reply[0] != 5 || reply[1] != 0 || reply[3] != 1) return false;
  store_reply_address(reply + 4, reply + 8);
  return true;
}

// Runs as many handshake steps as the time allows and returns those conditions of mask that hold.
// State is kept between calls, but running out of time in the middle of an exchange fails the
// tunnel; just the wait for a peer's call can be resumed.
uint32_t i4_proxy_socket::wait(uint32_t mask, int timeout_ms, i4_progress* progress) {
  pace limit{i4_time(), timeout_ms, progress};
  for (;;) {
    switch (state_) {
      case kFailed:
        // A caller that did not ask for I4_EXCEPTIONAL gets 0 here, the same as for a timeout.
        return mask & I4_EXCEPTIONAL;
      case kAccepted:
        return mask & I4_READABLE;
      case kEstablished:
        return test_ready(mask, limit.remaining());

      case kHttpsConnect:
        state_ = await(I4_WRITABLE, limit) ? send_connect_request() : kFailed;
        break;
      case kHttpsResponse:
        state_ = read_response_head(limit);  // on success the loop goes on into state 14
        break;

      case kSocks4Request:
        state_ = await(I4_WRITABLE, limit) ? send_socks4_request() : kFailed;
        break;
      case kSocks4Reply:
        if (!await(I4_READABLE, limit) || !read_socks4_reply(limit)) {
          state_ = kFailed;
        } else if (listen_) {
          // The first reply means that the proxy now listens, and target_ holds the address it
          // reported. The second reply arrives once a peer has called.
          state_ = kSocks4Accept;
        } else {
          state_ = kEstablished;
          // Returns without another readiness test; later calls go through test_ready() in
          // kEstablished.
          return mask & I4_WRITABLE;
        }
        break;
      case kSocks4Accept:
        // Nobody has called in yet: the tunnel goes on waiting at the next call.
        if (!await(I4_READABLE, limit)) return 0;
        if (!read_socks4_reply(limit)) {
          state_ = kFailed;
          break;
        }
        state_ = kAccepted;
        return mask & I4_READABLE;

      case kSocks5Greeting: {
        static const uint8_t kGreeting[4] = {5, 2, 0, 2};  // no authentication, user and password
        state_ = await(I4_WRITABLE, limit) && send_all(kGreeting, 4) ? kSocks5Method : kFailed;
        break;
      }
      case kSocks5Method:
        state_ = await(I4_READABLE, limit) ? answer_socks5_method(limit) : kFailed;
        break;
      case kSocks5AuthReply: {
        uint8_t reply[2];
        const bool accepted =
            await(I4_READABLE, limit) && receive_all(reply, 2, limit) && reply[0] == 1 && reply[1] == 0;
        state_ = accepted ? kSocks5Request : kFailed;
        break;
      }
      case kSocks5Request:
        state_ = send_socks5_request();
        break;
      case kSocks5Reply:
        if (!await(I4_READABLE, limit) || !read_socks5_reply(limit)) {
          state_ = kFailed;
        } else if (listen_) {
          state_ = kSocks5Accept;
        } else {
          state_ = kEstablished;
          return mask & I4_WRITABLE;
        }
        break;
      case kSocks5Accept:
        // As for SOCKS4, a timeout here returns 0 and leaves the state alone, so the next call
        // resumes the wait.
        if (!await(I4_READABLE, limit)) return 0;
        if (!read_socks5_reply(limit)) {
          state_ = kFailed;
          break;
        }
        state_ = kAccepted;
        return mask & I4_READABLE;

      default:
        state_ = kFailed;
        break;
    }
  }
}

// Blocks until a peer has called in or the tunnel has failed, since a timeout of 0 means no limit
// to wait(). On success the caller owns both out and address; otherwise both are null.
bool i4_proxy_socket::accept_tunnel(i4_socket*& out, i4_address*& address) {
  out = nullptr;
  address = nullptr;
  // A connecting tunnel never gets a call; only a listening one is waited for.
  while (listen_ && state_ != kAccepted && state_ != kFailed && state_ != kEstablished) wait(I4_READABLE, 0);
  if (state_ != kAccepted) return false;
  // The handle moves to the new socket, so destroying this tunnel does not close the accepted
  // connection.
  out = new i4_socket(release_handle(), 1);
  out->set_blocking(true);
  address = target_ != nullptr ? target_->clone() : nullptr;
  // The tunnel has no handle any more; kFailed makes reads and writes give 0 and a second accept
  // return false.
  state_ = kFailed;
  return true;
}

// A copy the caller owns; for a listening tunnel past its first reply it is the address the proxy
// reported.
i4_address* i4_proxy_socket::tunnel_address() { return target_ != nullptr ? target_->clone() : nullptr; }
