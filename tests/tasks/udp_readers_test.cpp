// A UDP port read by several readers at once, in a real pool with its workers: every
// query is answered, one sender's in the order sent, and the budgets shared by the
// readers hold exactly (every answer is either received or counted as held back).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i4min/network/address.h"
#include "i4min/network/socket.h"
#include "server/core/limit_report.h"
#include "server/core/server_settings.h"
#include "server/tasks/socket_pool.h"
#include "server/tasks/udp_door.h"
#include "server/tasks/worker_task.h"
#include "support/net_helpers.h"
#include "support/recording_channel.h"

namespace {

// Answers a datagram "<text>" with kAnswers answers "<text>/<k>" padded to kAnswerBytes,
// written straight into the outbox as a search page is.
class PageDoor : public UDPDoor {
 public:
  static constexpr int kAnswers = 10;
  static constexpr uint32_t kAnswerBytes = 100;
  using UDPDoor::UDPDoor;
  void handleDatagram() override {
    const std::string text(reinterpret_cast<const char*>(inStream().buffer()), datagramLength());
    for (int k = 0; k < kAnswers; ++k) {
      std::string answer = text + "/" + std::to_string(k);
      answer.resize(kAnswerBytes, '.');
      uint8_t* space = answerSpace();
      ASSERT_NE(space, nullptr);
      std::memcpy(space, answer.data(), answer.size());
      queueAnswer(kAnswerBytes);
    }
  }
};

class UdpReadersTest : public ::testing::Test {
 protected:
  static constexpr int kReaders = 4;
  void SetUp() override {
    useTestNetwork();
    saved_[0] = serverSettings()->udpReplyBudget_;
    saved_[1] = serverSettings()->udpLargeAnswerBudget_;
    saved_[2] = serverSettings()->udpTotalBudget_;
    serverSettings()->udpReplyBudget_ = 0;
    serverSettings()->udpLargeAnswerBudget_ = 0;
    serverSettings()->udpTotalBudget_ = 0;
    pool_.start();
    for (int i = 0; i < kReaders; ++i) {
      workers_.push_back(std::make_unique<WorkerTask>(&pool_));
      workers_.back()->start();
    }
  }
  void TearDown() override {
    for (auto& worker : workers_) worker->stop();
    pool_.stop();
    pool_.destroyAll();
    serverSettings()->udpReplyBudget_ = saved_[0];
    serverSettings()->udpLargeAnswerBudget_ = saved_[1];
    serverSettings()->udpTotalBudget_ = saved_[2];
  }
  // The readers of one port, in the pool; gives the port.
  uint16_t openReaders() {
    auto* first = new PageDoor(&pool_, 0, 500, kReaders);
    EXPECT_EQ(first->moreReaders(), kReaders - 1);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(first->socket()->handle(), reinterpret_cast<sockaddr*>(&local), &length);
    while (first->moreReaders() > 0) {
      auto* reader = new PageDoor(&pool_, *first);
      EXPECT_TRUE(reader->joinPool());
    }
    EXPECT_TRUE(first->joinPool());
    return ntohs(local.sin_port);
  }
  // Senders on addresses of their own (127.0.9.x), each with a large receive buffer.
  std::vector<int> senders(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl((127u << 24) | (9u << 8) | static_cast<uint32_t>(i + 1));
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
      fds.push_back(fd);
    }
    return fds;
  }
  static void sendTo(int fd, uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Adds what reached each of fds to got, until done() holds (or 5 s passed). The
  // queries go in rounds, each waited for: a burst larger than the door's receive
  // buffer would lose some before any reader could run.
  template <typename Done>
  static void collect(const std::vector<int>& fds, std::vector<std::vector<std::string>>& got, Done done) {
    got.resize(fds.size());
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
      bool any = false;
      for (size_t i = 0; i < fds.size(); ++i)
        for (ssize_t n; (n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
          got[i].emplace_back(buffer, static_cast<size_t>(n));
          any = true;
        }
      if (!any) ::usleep(500);
    }
  }
  static size_t total(const std::vector<std::vector<std::string>>& got) {
    size_t n = 0;
    for (const auto& one : got) n += one.size();
    return n;
  }

  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  int32_t saved_[3] = {};
  SocketPool pool_;
  std::vector<std::unique_ptr<WorkerTask>> workers_;
};

TEST_F(UdpReadersTest, EveryQueryIsAnsweredAndOneSendersInTheOrderSent) {
  const uint16_t port = openReaders();
  std::vector<int> fds = senders(40);
  constexpr int kQueries = 20;
  std::vector<std::vector<std::string>> all;
  for (int q = 0; q < kQueries; ++q) {
    for (size_t s = 0; s < fds.size(); ++s)
      sendTo(fds[s], port, "s" + std::to_string(s) + "q" + std::to_string(q));
    collect(fds, all, [&] { return total(all) == (q + 1) * fds.size() * PageDoor::kAnswers; });
  }
  for (size_t s = 0; s < fds.size(); ++s) {
    SCOPED_TRACE(s);
    const std::vector<std::string>& got = all[s];
    ASSERT_EQ(got.size(), static_cast<size_t>(kQueries * PageDoor::kAnswers));
    for (int q = 0; q < kQueries; ++q)
      for (int k = 0; k < PageDoor::kAnswers; ++k) {
        std::string want = "s" + std::to_string(s) + "q" + std::to_string(q) + "/" + std::to_string(k);
        want.resize(PageDoor::kAnswerBytes, '.');
        ASSERT_EQ(got[static_cast<size_t>(q * PageDoor::kAnswers + k)], want);
      }
    ::close(fds[s]);
  }
}

TEST_F(UdpReadersTest, SharedBudgetsHoldExactlyWithSeveralReaders) {
  struct Case {
    const char* limit;
    int32_t ServerSettings::*setting;
    int senders;
  } const cases[] = {
      {"udpTotalBudget", &ServerSettings::udpTotalBudget_, 40},
      {"udpReplyBudget", &ServerSettings::udpReplyBudget_, 1},
      {"udpLargeAnswerBudget", &ServerSettings::udpLargeAnswerBudget_, 1},
  };
  const uint16_t port = openReaders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    constexpr int32_t kBudget = 20000;
    serverSettings()->*c.setting = kBudget;
    std::vector<int> fds = senders(c.senders);
    const uint64_t bitesBefore = limitBites(c.limit);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kQueries = 400;  // 400,000 bytes of answers asked for
    std::vector<std::vector<std::string>> got;
    for (int q = 0; q < kQueries;) {
      const int round = q + 40;
      for (; q < round; ++q) sendTo(fds[static_cast<size_t>(q) % fds.size()], port, "q" + std::to_string(q));
      collect(fds, got, [&] {
        return total(got) + (limitBites(c.limit) - bitesBefore) ==
               static_cast<size_t>(q * PageDoor::kAnswers);
      });
    }
    const size_t answers = total(got);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t held = limitBites(c.limit) - bitesBefore;
    EXPECT_EQ(answers + held, static_cast<size_t>(kQueries * PageDoor::kAnswers)) << "each sent or held back";
    EXPECT_GT(answers, 0u);
    // A second's budget, what refills while the test runs (the budget's clock counts
    // whole milliseconds: one more of them, and one answer), and each query's free part.
    const double most = kBudget * (1 + seconds + 0.002) + PageDoor::kAnswerBytes +
                        (c.setting == &ServerSettings::udpLargeAnswerBudget_ ? kQueries * 16 : 0);
    EXPECT_LE(static_cast<double>(answers * PageDoor::kAnswerBytes), most);
    serverSettings()->*c.setting = 0;
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace
