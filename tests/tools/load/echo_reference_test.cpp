// The echo reference of ombrix-load: every frame comes back whole, of the same size and
// in order, however the bytes are cut; a frame it cannot read closes that connection only.
#include "tools/load/echo_reference.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/load/reference_process.h"

namespace {

std::string frame(uint32_t bodyLength, char fill) {
  std::string bytes(5 + bodyLength, fill);
  bytes[0] = static_cast<char>(0xE3);
  std::memcpy(&bytes[1], &bodyLength, 4);
  return bytes;
}

class EchoReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(reference_.open(error)) << error;
    thread_ = std::thread([this] { reference_.serve(); });
  }
  void TearDown() override {
    reference_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int connectToReference() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(reference_.port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval limit{10, 0};  // a deadline for a broken reference, never reached when it works
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  // Reads exactly n bytes, or what came before the peer closed.
  static std::string readBytes(int fd, size_t n) {
    std::string got;
    char buffer[65536];
    while (got.size() < n) {
      const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }

  static void sendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  EchoReference reference_;
  std::thread thread_;
};

TEST_F(EchoReferenceTest, AnswersEveryFrameWithTheSameFrameInOrder) {
  const int fd = connectToReference();
  // One-byte, request-sized and larger-than-a-read bodies, sent in one write.
  const std::string frames = frame(1, 'a') + frame(17, 'b') + frame(200000, 'c') + frame(22, 'd');
  std::thread writer([&] { sendAll(fd, frames); });
  EXPECT_EQ(readBytes(fd, frames.size()), frames);
  writer.join();
  ::close(fd);
}

TEST_F(EchoReferenceTest, FrameCutIntoPiecesComesBackWhole) {
  const int fd = connectToReference();
  const std::string whole = frame(40, 'x');
  // The header alone, then the header's split across writes, then the rest.
  sendAll(fd, whole.substr(0, 3));
  sendAll(fd, whole.substr(3, 5));
  sendAll(fd, whole.substr(8));
  EXPECT_EQ(readBytes(fd, whole.size()), whole);
  ::close(fd);
}

TEST_F(EchoReferenceTest, UnreadableFrameClosesOnlyItsConnection) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string badMarker = frame(4, 'm');
  badMarker[0] = 0x42;
  const Case cases[] = {{"another marker", badMarker}, {"length 0", frame(0, 'z')}};
  const int healthy = connectToReference();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connectToReference();
    sendAll(fd, c.bytes);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed, nothing echoed
    ::close(fd);
  }
  const std::string probe = frame(5, 'h');
  sendAll(healthy, probe);
  EXPECT_EQ(readBytes(healthy, probe.size()), probe);
  ::close(healthy);
}

}  // namespace

// The reference with several loops, in its child process: connections dealt out over
// the loops all echo, each in order.
TEST(ReferenceProcessTest, SeveralLoopsShareOnePortAndEveryConnectionEchoes) {
  ReferenceProcess reference;
  std::string error;
  ASSERT_TRUE(reference.start(error, 4)) << error;
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(reference.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string frames = frame(3, static_cast<char>('a' + i)) + frame(9, 'z');
    ASSERT_EQ(::send(fds[i], frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    std::string got;
    char buffer[256];
    while (got.size() < frames.size()) {
      const ssize_t r = ::recv(fds[i], buffer, sizeof buffer, 0);
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    EXPECT_EQ(got, frames) << i;
  }
  for (int fd : fds) ::close(fd);
  reference.stop();
}
