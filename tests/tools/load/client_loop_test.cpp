// ombrix-load's client threads against its echo reference: connections opened over
// several loops under one shared window, every request of a closed or open loop
// answered and timed once, and a listener whose full queue leaves connects hanging.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tools/load/echo_reference.h"
#include "tools/load/hanging_listener.h"
#include "tools/load/load_engine.h"
#include "tools/load/swarm_support.h"

namespace {

using Clock = load::ClientLoop::Clock;

class ClientLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(reference_.open(error)) << error;
    thread_ = std::thread([this] { reference_.serve(); });
    target_.address.sin_family = AF_INET;
    target_.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.address.sin_port = htons(reference_.port());
    target_.echo = true;
    hello_.frame = load::frameBytes(0x01, std::string(30, 'L'));
    hello_.answer = 0x01;
    hello_.numbered = true;
    request_.frame = load::frameBytes(0x19, std::string(16, 'H'));
    request_.answer = 0x19;
    request_.prefix = std::string(16, 'H');
  }
  void TearDown() override {
    reference_.stop();
    if (thread_.joinable()) thread_.join();
  }

  static Clock::time_point in(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

  EchoReference reference_;
  std::thread thread_;
  load::LoadTarget target_;
  load::HelloPlan hello_;
  load::RequestPlan request_;
};

TEST_F(ClientLoopTest, OpensEveryConnectionOverSeveralLoops) {
  load::LoadEngine engine(target_, 3, 2);
  std::string error;
  ASSERT_TRUE(engine.prepare(error)) << error;
  const load::OpenResult opened = engine.open(50, 0, hello_, in(30000));
  EXPECT_EQ(opened.answered, 50);
  EXPECT_EQ(opened.failed + opened.closed, 0);
  EXPECT_FALSE(opened.timedOut);
  EXPECT_EQ(opened.answerMicros.size(), 50u);
  EXPECT_EQ(engine.live(), 50);
  EXPECT_EQ(engine.loop(0).live() + engine.loop(1).live() + engine.loop(2).live(), 50);
  EXPECT_LE(opened.firstConnectNs, opened.lastAnswerNs);
}

TEST_F(ClientLoopTest, ClosedAndOpenLoopsTimeEveryRequestOnce) {
  load::LoadEngine engine(target_, 2, 8);
  std::string error;
  ASSERT_TRUE(engine.prepare(error)) << error;
  ASSERT_EQ(engine.open(10, 0, hello_, in(30000)).answered, 10);

  const load::TrafficResult closed = engine.closedLoop(10, request_, in(200), in(30000));
  EXPECT_GT(closed.sent, 10u);
  EXPECT_EQ(closed.samples.size(), closed.sent);
  EXPECT_EQ(closed.unanswered, 0u);
  for (const load::Sample& s : closed.samples) EXPECT_GE(s.micros, 0);

  const Clock::time_point until = in(200);
  const load::TrafficResult open = engine.openLoop(2000, 10, request_, until, in(30000));
  EXPECT_GT(open.sent, 0u);
  EXPECT_EQ(open.samples.size(), open.sent);
  EXPECT_EQ(open.sendLagMicros.size(), open.sent);
  EXPECT_EQ(open.unanswered, 0u);
  // Open-loop samples are timed from their due times, all before the end of sending.
  const int64_t untilNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  for (const load::Sample& s : open.samples) {
    EXPECT_GE(s.atNs, open.firstNs);
    EXPECT_LT(s.atNs, untilNs);
  }
}

TEST_F(ClientLoopTest, RequestsOfAClosedConnectionCountAsUnanswered) {
  load::LoadEngine engine(target_, 1, 4);
  std::string error;
  ASSERT_TRUE(engine.prepare(error)) << error;
  ASSERT_EQ(engine.open(2, 0, hello_, in(30000)).answered, 2);
  // A request whose answer never matches (another prefix) stays outstanding until the
  // drain deadline; it is counted, not lost from the figures.
  load::RequestPlan unanswered = request_;
  unanswered.prefix = std::string(16, 'Z');
  EXPECT_FALSE(engine.loop(0).exchange(0, std::string(), unanswered, in(100)));
  EXPECT_TRUE(engine.loop(0).exchange(1, std::string(), request_, in(30000)));
  EXPECT_EQ(engine.live(), 2);
}

TEST(HangingListenerTest, ConnectsNeitherCompleteNorFail) {
  HangingListener listener;
  std::string error;
  ASSERT_TRUE(listener.open(error)) << error;
  EXPECT_LT(listener.port(), 32768);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(listener.port());
  ASSERT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(errno, EINPROGRESS);
  // A listener that answered would complete or refuse the connect at once on loopback.
  pollfd p{fd, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(fd);
}

}  // namespace
