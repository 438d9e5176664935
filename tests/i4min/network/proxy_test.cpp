// The tunnel handshakes against a scripted proxy on loopback, and the reading of the
// proxy settings from the key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/proxy_settings.h"
#include "i4min/network/proxy_socket.h"
#include "i4min/network/registry.h"
#include "scripted_peer.h"

namespace {

using peer = scripted_peer;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The target of most tests: 10.1.2.3 port 4661 (0x1235).
i4_ip_address target() { return i4_ip_address(10u | (1u << 8) | (2u << 16) | (3u << 24), 0x1235); }
const std::string kTargetIp = bytes({10, 1, 2, 3});
const std::string kTargetPort = bytes({0x12, 0x35});

std::unique_ptr<i4_tcpip_network> proxied(int type, uint16_t port, const char* user = nullptr,
                                          const char* password = nullptr, const char* server = "127.0.0.1") {
  i4_proxy_settings settings;
  settings.type = type;
  settings.server = server;
  settings.port = port;
  if (user != nullptr) settings.user = user;
  if (password != nullptr) settings.password = password;
  return std::make_unique<i4_tcpip_network>(&settings);
}

// A tunnel made without waiting, so that the test drives (and sees) its handshake.
std::unique_ptr<i4_proxy_socket> tunnel(i4_tcpip_network& network, i4_address& to) {
  std::unique_ptr<i4_socket> socket(network.connect(&to, 1, false));
  auto* wrapped = dynamic_cast<i4_proxy_socket*>(socket.get());
  if (wrapped == nullptr) return nullptr;
  socket.release();
  return std::unique_ptr<i4_proxy_socket>(wrapped);
}

// Data moves both ways once established: the peer's script ends with echo(3).
void expect_data_flows(i4_socket& socket) {
  ASSERT_EQ(socket.write("abc", 3), 3u);
  char buffer[8] = {};
  ASSERT_EQ(socket.wait(I4_READABLE, 5000), I4_READABLE);
  ASSERT_EQ(socket.read(buffer, sizeof(buffer)), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

// ---- SOCKS4 ---------------------------------------------------------------------

TEST(Socks4, ConnectSendsTheRequestAndKeepsTheReportedAddress) {
  peer proxy({peer::expect(9), peer::send(bytes({4, 0x5A, 0x1F, 0x90, 192, 168, 0, 7})), peer::echo(3)});
  auto network = proxied(1, proxy.port());
  i4_ip_address to = target();
  std::unique_ptr<i4_socket> socket(network->connect(&to, 1, true));
  ASSERT_NE(socket, nullptr);
  auto& wrapped = dynamic_cast<i4_proxy_socket&>(*socket);
  EXPECT_EQ(wrapped.state(), i4_proxy_socket::kEstablished);
  expect_data_flows(wrapped);
  EXPECT_EQ(proxy.received(), bytes({4, 1}) + kTargetPort + kTargetIp + bytes({0}) + "abc");

  std::unique_ptr<i4_address> reported(wrapped.tunnel_address());
  auto& ip = dynamic_cast<i4_ip_address&>(*reported);
  EXPECT_EQ(ip.ip(), 192u | (168u << 8) | (7u << 24));
  EXPECT_EQ(ip.port(), 0x1F90);
}

TEST(Socks4, NamedTargetUsesTheNameForm) {
  peer proxy({peer::expect(9 + 13), peer::send(bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}))});
  auto network = proxied(1, proxy.port());
  i4_host_address to("peer.example", 0x1235);
  auto socket = tunnel(*network, to);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->wait(I4_WRITABLE, 5000), I4_WRITABLE);
  EXPECT_EQ(proxy.received(),
            bytes({4, 1}) + kTargetPort + bytes({0, 0, 0, 1, 0}) + "peer.example" + bytes({0}));
}

TEST(Socks4, ListenWaitsForTheCallAndHandsItOver) {
  peer proxy({peer::expect(9), peer::send(bytes({0, 0x5A, 0x10, 0x00, 127, 0, 0, 1})), peer::pause(300),
              peer::send(bytes({0, 0x5A, 0x22, 0x22, 10, 0, 0, 9})), peer::echo(3)});
  auto network = proxied(1, proxy.port());
  std::unique_ptr<i4_socket> socket(network->listen(0, 100, 1, nullptr));
  ASSERT_NE(socket, nullptr);
  auto& wrapped = dynamic_cast<i4_proxy_socket&>(*socket);
  EXPECT_EQ(wrapped.state(), i4_proxy_socket::kSocks4Accept);  // nobody called within 100 ms

  i4_socket* accepted = nullptr;
  i4_address* caller = nullptr;
  ASSERT_TRUE(wrapped.accept_tunnel(accepted, caller));
  std::unique_ptr<i4_socket> owned(accepted);
  std::unique_ptr<i4_address> owned_caller(caller);
  EXPECT_EQ(wrapped.state(), i4_proxy_socket::kFailed);
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(caller->port(), 0x2222);
  EXPECT_EQ(dynamic_cast<i4_ip_address&>(*caller).ip(), 10u | (9u << 24));
  expect_data_flows(*owned);
  EXPECT_EQ(proxy.received(), bytes({4, 2, 0, 0, 0, 0, 0, 0, 0}) + "abc");
}

// ---- refusals: every one ends in state 13 -------------------------------------------

struct refusal {
  const char* name;
  int type;
  std::vector<peer::step> script;
  const char* user = nullptr;
  const char* password = nullptr;
};

std::string long_name(size_t n) { return std::string(n, 'u'); }
const std::string kUser300 = long_name(300);

std::vector<refusal> refusals() {
  const std::string ok5 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
  return {
      {"socks4_rejected_5b", 1, {peer::expect(9), peer::send(bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}))}},
      {"socks4_bad_version", 1, {peer::expect(9), peer::send(bytes({5, 0x5A, 0, 0, 0, 0, 0, 0}))}},
      {"socks4_short_reply", 1, {peer::expect(9), peer::send(bytes({0, 0x5A, 0, 0, 0})), peer::close_now()}},
      {"socks4_closed", 1, {peer::expect(9), peer::close_now()}},
      {"socks4_silent", 1, {peer::expect(9)}},
      {"socks5_no_method_ff", 2, {peer::expect(4), peer::send(bytes({5, 0xFF}))}},
      {"socks5_bad_version", 2, {peer::expect(4), peer::send(bytes({4, 0}))}},
      {"socks5_auth_without_user", 2, {peer::expect(4), peer::send(bytes({5, 2}))}},
      {"socks5_user_too_long", 2, {peer::expect(4), peer::send(bytes({5, 2}))}, kUser300.c_str(), "p"},
      {"socks5_auth_refused",
       2,
       {peer::expect(4), peer::send(bytes({5, 2})), peer::expect(5), peer::send(bytes({1, 1}))},
       "u",
       "p"},
      {"socks5_request_refused",
       2,
       {peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10),
        peer::send(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))}},
      {"socks5_named_address_reply",
       2,
       {peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10),
        peer::send(bytes({5, 0, 0, 3, 1, 'x', 0, 80, 0, 0}))}},
      {"socks5_short_reply",
       2,
       {peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10), peer::send(bytes({5, 0})),
        peer::close_now()}},
      {"socks5_silent", 2, {peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10)}},
      {"https_407",
       3,
       {peer::expect_head(),
        peer::send("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")}},
      {"https_head_over_1023_bytes",
       3,
       {peer::expect_head(),
        peer::send("HTTP/1.0 200 OK\r\nX-Filler: " + std::string(1100, 'f') + "\r\n\r\n")}},
      {"https_closed_mid_head",
       3,
       {peer::expect_head(), peer::send("HTTP/1.0 200 OK\r\n"), peer::close_now()}},
      {"https_no_space", 3, {peer::expect_head(), peer::send("HTTP/1.0\r\n\r\n")}},
      {"https_silent", 3, {peer::expect_head()}},
      {"closed_at_once", 2, {peer::close_now()}},
  };
}

class Refusal : public ::testing::TestWithParam<refusal> {};

TEST_P(Refusal, EndsInStateThirteen) {
  const refusal& r = GetParam();
  peer proxy(r.script);
  auto network = proxied(r.type, proxy.port(), r.user, r.password);
  i4_ip_address to = target();
  auto socket = tunnel(*network, to);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->wait(I4_WRITABLE, 1500), 0u);
  EXPECT_EQ(socket->state(), i4_proxy_socket::kFailed);
  EXPECT_EQ(socket->wait(I4_WRITABLE | I4_EXCEPTIONAL, 1500), I4_EXCEPTIONAL);
  char buffer[4];
  EXPECT_EQ(socket->read(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(socket->write("x", 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tunnel, Refusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<refusal>& info) {
                           return std::string(info.param.name);
                         });

TEST(Tunnel, ConnectWithWaitGivesNullWhenTheProxyRefuses) {
  peer proxy({peer::expect(9), peer::send(bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}))});
  auto network = proxied(1, proxy.port());
  i4_ip_address to = target();
  EXPECT_EQ(network->connect(&to, 1, true), nullptr);
}

TEST(Tunnel, NothingMovesBeforeTheHandshake) {
  peer proxy({peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10),
              peer::send(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80})), peer::echo(3)});
  auto network = proxied(2, proxy.port());
  i4_ip_address to = target();
  auto socket = tunnel(*network, to);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->write("abc", 3), 0u);
  char buffer[4];
  EXPECT_EQ(socket->read(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(socket->wait(I4_WRITABLE, 5000), I4_WRITABLE);
  expect_data_flows(*socket);
}

TEST(Tunnel, UnresolvableProxyServerGivesNoSocket) {
  auto network = proxied(1, 1080, nullptr, nullptr, "no-such-proxy.invalid");
  i4_ip_address to = target();
  EXPECT_EQ(network->connect(&to, 1, true), nullptr);
  EXPECT_EQ(network->connect(&to, 1, false), nullptr);
  EXPECT_EQ(network->listen(0, 100, 1, nullptr), nullptr);
}

TEST(Tunnel, ProxyThatIsNotThere) {
  auto gone = loopback::bound(1);
  ASSERT_NE(gone, nullptr);
  const uint16_t port = loopback::port_of(*gone);
  gone.reset();
  for (int type : {1, 2, 3}) {
    auto network = proxied(type, port);
    i4_ip_address to = target();
    EXPECT_EQ(network->connect(&to, 1, true), nullptr) << "type " << type;
    auto socket = tunnel(*network, to);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->wait(I4_WRITABLE | I4_EXCEPTIONAL, 5000), I4_EXCEPTIONAL) << "type " << type;
    EXPECT_EQ(network->listen(0, 100, 1, nullptr), nullptr) << "type " << type;
  }
}

TEST(Tunnel, ProgressObjectCanGiveUp) {
  peer proxy({peer::expect(9)});
  auto network = proxied(1, proxy.port());
  i4_ip_address to = target();
  auto socket = tunnel(*network, to);
  ASSERT_NE(socket, nullptr);
  struct quitter : i4_progress {
    int calls = 0;
    bool progress(float) override { return ++calls < 2; }
  } progress;
  EXPECT_EQ(socket->wait(I4_WRITABLE, 60000, &progress), 0u);
  EXPECT_EQ(progress.calls, 2);
  EXPECT_EQ(socket->state(), i4_proxy_socket::kFailed);
}

// ---- SOCKS5 ---------------------------------------------------------------------

TEST(Socks5, WithoutAuthenticationSendsAnIpv4Request) {
  peer proxy({peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10),
              peer::send(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39})), peer::echo(3)});
  auto network = proxied(2, proxy.port());
  i4_ip_address to = target();
  std::unique_ptr<i4_socket> socket(network->connect(&to, 1, true));
  ASSERT_NE(socket, nullptr);
  expect_data_flows(*socket);
  EXPECT_EQ(proxy.received(), bytes({5, 2, 0, 2}) + bytes({5, 1, 0, 1}) + kTargetIp + kTargetPort + "abc");
  std::unique_ptr<i4_address> reported(dynamic_cast<i4_proxy_socket&>(*socket).tunnel_address());
  EXPECT_EQ(reported->port(), 0x3039);
}

TEST(Socks5, UserAndPasswordAuthentication) {
  struct row {
    const char* user;
    const char* password;
    std::string sent;
  };
  for (const row& r : {row{"", "", bytes({1, 0, 0})},
                       row{"alice", "s3cret", bytes({1, 5}) + "alice" + bytes({6}) + "s3cret"}}) {
    peer proxy({peer::expect(4), peer::send(bytes({5, 2})), peer::expect(r.sent.size()),
                peer::send(bytes({1, 0})), peer::expect(10),
                peer::send(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}))});
    auto network = proxied(2, proxy.port(), r.user, r.password);
    i4_ip_address to = target();
    std::unique_ptr<i4_socket> socket(network->connect(&to, 1, true));
    EXPECT_NE(socket, nullptr) << "user '" << r.user << "'";
    EXPECT_EQ(proxy.received(), bytes({5, 2, 0, 2}) + r.sent + bytes({5, 1, 0, 1}) + kTargetIp + kTargetPort);
  }
}

TEST(Socks5, ResolvedNamesGoToTheProxyAsNames) {
  peer proxy({peer::expect(4), peer::send(bytes({5, 0})), peer::expect(7 + 12),
              peer::send(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}))});
  auto network = proxied(2, proxy.port());
  std::unique_ptr<i4_address> to(network->resolve("peer.example"));
  ASSERT_NE(to, nullptr);
  to->set_port(0x1235);
  std::unique_ptr<i4_socket> socket(network->connect(to.get(), 1, true));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(proxy.received(), bytes({5, 2, 0, 2, 5, 1, 0, 3, 12}) + "peer.example" + kTargetPort);
}

TEST(Socks5, ListenBindsAndAcceptsOneCall) {
  peer proxy({peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10),
              peer::send(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0})), peer::pause(200),
              peer::send(bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x22, 0x22})), peer::echo(3)});
  auto network = proxied(2, proxy.port());
  std::unique_ptr<i4_socket> socket(network->listen(0, 50, 1, nullptr));
  ASSERT_NE(socket, nullptr);
  auto& wrapped = dynamic_cast<i4_proxy_socket&>(*socket);
  i4_socket* accepted = nullptr;
  i4_address* caller = nullptr;
  ASSERT_TRUE(wrapped.accept_tunnel(accepted, caller));
  std::unique_ptr<i4_socket> owned(accepted);
  std::unique_ptr<i4_address> owned_caller(caller);
  EXPECT_EQ(caller->port(), 0x2222);
  expect_data_flows(*owned);
  EXPECT_EQ(proxy.received(), bytes({5, 2, 0, 2, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}) + "abc");
}

TEST(Socks5, ConnectingTunnelNeverAccepts) {
  peer proxy({peer::expect(4), peer::send(bytes({5, 0})), peer::expect(10),
              peer::send(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}))});
  auto network = proxied(2, proxy.port());
  i4_ip_address to = target();
  std::unique_ptr<i4_socket> socket(network->connect(&to, 1, true));
  ASSERT_NE(socket, nullptr);
  i4_socket* accepted = nullptr;
  i4_address* caller = nullptr;
  EXPECT_FALSE(dynamic_cast<i4_proxy_socket&>(*socket).accept_tunnel(accepted, caller));
  EXPECT_EQ(accepted, nullptr);
}

// ---- HTTPS CONNECT --------------------------------------------------------------

const char kRequestLines[] =
    " HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\nHost: %s\r\nContent-Length: "
    "0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";

std::string request_lines(const std::string& host) {
  std::string lines = kRequestLines;
  lines.replace(lines.find("%s"), 2, host);
  return lines;
}

TEST(Https, ConnectRequestAndBasicAuthorisation) {
  struct row {
    const char* user;
    const char* password;
    std::string authorisation;
  };
  for (const row& r :
       {row{nullptr, nullptr, ""}, row{"", "ignored", ""},
        row{"Aladdin", "open sesame", "Proxy-authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        row{"ab", "", "Proxy-authorization: Basic YWI6\r\n"}}) {
    peer proxy(
        {peer::expect_head(), peer::send("HTTP/1.0 200 Connection established\r\n\r\n"), peer::echo(3)});
    auto network = proxied(3, proxy.port(), r.user, r.password);
    i4_ip_address to = target();
    std::unique_ptr<i4_socket> socket(network->connect(&to, 1, true));
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(dynamic_cast<i4_proxy_socket&>(*socket).state(), i4_proxy_socket::kEstablished);
    expect_data_flows(*socket);
    EXPECT_EQ(proxy.received(), "CONNECT 10.1.2.3:4661" + request_lines("") + r.authorisation + "\r\nabc");
  }
}

TEST(Https, NamedTargetGoesInTheRequestLineAndHost) {
  peer proxy({peer::expect_head(), peer::send("HTTP/1.1 200 OK\r\n\r\n")});
  auto network = proxied(3, proxy.port());
  std::unique_ptr<i4_address> to(network->resolve("peer.example"));
  to->set_port(443);
  std::unique_ptr<i4_socket> socket(network->connect(to.get(), 1, true));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(proxy.received(), "CONNECT peer.example:443" + request_lines("peer.example") + "\r\n");
}

TEST(Https, ResponseHeadsThatEstablish) {
  for (const std::vector<peer::step>& answer : std::vector<std::vector<peer::step>>{
           {peer::send("HTTP/1.0 200 OK\n\n")},
           {peer::send("HTTP/1.0 200 OK\r\n"), peer::pause(200), peer::send("Proxy-agent: slow\r\n\r\n")},
           {peer::send("HTTP/1.0 200 OK\r\nX: " + std::string(990, 'y') + "\r\n\r\n")}}) {
    std::vector<peer::step> script = {peer::expect_head()};
    script.insert(script.end(), answer.begin(), answer.end());
    script.push_back(peer::echo(3));
    peer proxy(script);
    auto network = proxied(3, proxy.port());
    i4_ip_address to = target();
    auto socket = tunnel(*network, to);
    ASSERT_NE(socket, nullptr);
    // After the head the wait goes on as a readiness test of what was asked.
    EXPECT_EQ(socket->wait(I4_WRITABLE | I4_EXCEPTIONAL, 5000), I4_WRITABLE);
    EXPECT_EQ(socket->state(), i4_proxy_socket::kEstablished);
    expect_data_flows(*socket);
  }
}

TEST(Https, ListenIsRefused) {
  peer proxy({});
  auto network = proxied(3, proxy.port());
  EXPECT_EQ(network->listen(0, 100, 1, nullptr), nullptr);
}

// ---- settings from the key file ---------------------------------------------------

class ProxySettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/sub/registry.ini";
    setenv("OMBRIX_REGISTRY", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OMBRIX_REGISTRY");
    std::remove(path_.c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& text) {
    ::mkdir((dir_ + "/sub").c_str(), 0700);
    std::ofstream(path_) << text;
  }
  std::string contents() {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string internet(const std::string& server, const char* enable) {
    std::string text = "[Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n";
    if (enable != nullptr) text += std::string("ProxyEnable=") + enable + "\n";
    return text + "ProxyServer=" + server + "\n";
  }
  std::string dir_;
  std::string path_;
};

TEST_F(ProxySettingsFile, FirstUseWritesTheDefaultsPrivately) {
  std::unique_ptr<i4_proxy_settings> settings(read_proxy_settings());
  EXPECT_EQ(settings->type, 0);
  EXPECT_STREQ(settings->server.c_str(), "");
  EXPECT_EQ(settings->port, 3128);
  EXPECT_STREQ(settings->user.c_str(), "");
  EXPECT_STREQ(settings->password.c_str(), "");
  EXPECT_EQ(settings->resolved, nullptr);
  EXPECT_EQ(contents(), "[Software\\Kelvra\\Proxy]\nprotocol=HTTPS\nuname=\npword=\nremember_password=yes\n");

  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(stat(path_.c_str(), &file), 0);
  ASSERT_EQ(stat((dir_ + "/sub").c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(ProxySettingsFile, ChoosesTheEntryAndType) {
  struct row {
    const char* server;
    const char* protocol;
    const char* enable;
    int type;
    const char* host;
    int port;
  };
  const char* three = "http=p1:81;https=p2:82;socks=p3";
  const std::string too_long(300, 'x');  // over the 256 bytes of the value
  for (const row& r : {
           row{three, "HTTPS", "1", 3, "p2", 82},
           row{three, "SOCKSV4", "1", 1, "p3", 1080},
           row{three, "socksv5", "1", 2, "p3", 1080},
           row{"https=p2", "HTTPS", "1", 3, "p2", 3128},
           row{"p4:80", "HTTPS", "1", 3, "", 3128},
           row{"http=p1:81;https=p2:82", "HTTPS", "0", 0, "p2", 82},
           row{"https=p2:82", "HTTPS", nullptr, 0, "p2", 82},
           row{"https=p2:82", "HTTPS", "yes", 0, "p2", 82},
           row{"http=p1:81;socks=p3:1090", "HTTPS", "1", 2, "p3", 1090},
           row{"https=p2:82;p4:80;socks=p3", "SOCKSV4", "1", 3, "p2", 82},
           row{"HTTPS=P2:82", "https", "1", 3, "P2", 82},
           row{"ftp=f:21", "ftp", "1", 0, "f", 21},
           row{too_long.c_str(), "HTTPS", "1", 3, "", 3128},
       }) {
    write("[Software\\Kelvra\\Proxy]\nprotocol=" + std::string(r.protocol) + "\nuname=u\npword=p\n\n" +
          internet(r.server, r.enable));
    std::unique_ptr<i4_proxy_settings> settings(read_proxy_settings());
    const std::string where = std::string(r.server).substr(0, 40) + " / " + r.protocol;
    EXPECT_EQ(settings->type, r.type) << where;
    EXPECT_STREQ(settings->server.c_str(), r.host) << where;
    EXPECT_EQ(settings->port, r.port) << where;
    EXPECT_STREQ(settings->user.c_str(), "u") << where;
    EXPECT_STREQ(settings->password.c_str(), "p") << where;
  }
}

TEST_F(ProxySettingsFile, KeepsWhatIsThereAndAddsOnlyWhatIsMissing) {
  const std::string before =
      "; the user's own notes\n[software\\kelvra\\proxy]\nProtocol=SOCKSV5\nuname = bob\npword=a=b;c\n\n" +
      internet("socks=relay.example:1081", "1");
  write(before);
  std::unique_ptr<i4_proxy_settings> settings(read_proxy_settings());
  EXPECT_EQ(settings->type, 2);
  EXPECT_STREQ(settings->server.c_str(), "relay.example");
  EXPECT_EQ(settings->port, 1081);
  EXPECT_STREQ(settings->user.c_str(), " bob");
  EXPECT_STREQ(settings->password.c_str(), "a=b;c");
  EXPECT_EQ(contents(),
            "; the user's own notes\n[software\\kelvra\\proxy]\nProtocol=SOCKSV5\nuname = bob\npword=a=b;c\n"
            "remember_password=yes\n\n" +
                internet("socks=relay.example:1081", "1"));
}

TEST_F(ProxySettingsFile, LinesEndingInSeveralCarriageReturnsMeanTheSameOnceWrittenBack) {
  write("[Software\\Kelvra\\Proxy]\r\r\nuname=u\r\r\npword=p\r\n");
  std::unique_ptr<i4_proxy_settings> first(read_proxy_settings());
  EXPECT_STREQ(first->user.c_str(), "u");
  EXPECT_STREQ(first->password.c_str(), "p");
  const std::string written = contents();
  EXPECT_EQ(written, "[Software\\Kelvra\\Proxy]\nuname=u\npword=p\nprotocol=HTTPS\nremember_password=yes\n");
  std::unique_ptr<i4_proxy_settings> second(read_proxy_settings());
  EXPECT_STREQ(second->user.c_str(), "u");
  EXPECT_EQ(contents(), written) << "a second reading changes nothing";
}

TEST_F(ProxySettingsFile, ParserTable) {
  struct row {
    const char* value;
    const char* protocol;
    std::vector<std::string> entries;  // "protocol host port"
  };
  for (const row& r : {
           row{"", "HTTPS", {}},
           row{"socks=s", "SOCKS4A", {"SOCKS4A s 1080"}},
           row{"socks=s", "HTTPS", {"socksv5 s 1080"}},
           row{"Socks=s:0", "https", {"socksv5 s 1080"}},
           row{"http=h:x1;https=", "HTTPS", {"http h 3128", "https  3128"}},
           row{"https=h:-5;", "HTTPS", {"https h -5"}},
           row{"a=1;b", "HTTPS", {"a 1 3128"}},
       }) {
    i4_proxy_entries entries(8, 8);
    i4_parse_proxy_server(r.value, r.protocol, entries);
    std::vector<std::string> got;
    for (int i = 0; i < entries.size(); ++i) {
      got.push_back(std::string(entries[i]->protocol) + " " + entries[i]->host + " " +
                    std::to_string(entries[i]->port));
    }
    EXPECT_EQ(got, r.entries) << r.value;
    i4_free_proxy_entries(entries);
  }
}

TEST_F(ProxySettingsFile, ManagerWithoutSettingsReadsTheFile) {
  write("[Software\\Kelvra\\Proxy]\nprotocol=SOCKSV5\n\n" + internet("socks=127.0.0.1:9", "1"));
  i4_tcpip_network network;
  EXPECT_EQ(network.proxy_settings().type, 2);
  std::unique_ptr<i4_address> address(network.resolve("peer.example"));
  EXPECT_NE(dynamic_cast<i4_host_address*>(address.get()), nullptr);
}

TEST(RegistryPath, FollowsTheEnvironment) {
  struct saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<saved> env;
  for (const char* name : {"OMBRIX_REGISTRY", "XDG_CONFIG_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    env.push_back({name, value != nullptr ? value : "", value != nullptr});
  }
  setenv("OMBRIX_REGISTRY", "/x/r.ini", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(i4_registry_path(), "/x/r.ini");
  unsetenv("OMBRIX_REGISTRY");
  EXPECT_EQ(i4_registry_path(), "/cfg/ombrix/registry.ini");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(i4_registry_path(), "/home/someone/.config/ombrix/registry.ini");
  for (const saved& s : env) {
    if (s.set) {
      setenv(s.name, s.value.c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

}  // namespace
