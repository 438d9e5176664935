#include "server/tasks/socket_pool.h"

#include <gtest/gtest.h>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>
#include "i4min/error/error.h"
#include "server/tasks/connection.h"
#include "server/tasks/worker_task.h"
#include "support/net_helpers.h"
#include "support/recording_channel.h"

namespace {

// What a test member reports about its life.
struct Probe {
  std::atomic<int> registered{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};   // doTasks running right now
  std::atomic<bool> overlap{false};
  std::atomic<bool> destroyedDuringRun{false};
};

// A member over one end of a socket pair (always writable, so every wait reports an
// event). It is ready whenever `wanted` is set and it is not busy.
class TestMember : public Connection {
 public:
  enum Action { kNothing, kThrow, kRemoveThenLinger };

  TestMember(socketpool* pool, Probe& probe) : Connection(nullptr, pool), probe_(probe) { socket_ = pair_.take(); }
  ~TestMember() override {
    if (probe_.inside.load() != 0) probe_.destroyedDuringRun = true;
    probe_.destroyed.fetch_add(1);
  }
  void onRegistered() override {
    probe_.registered.fetch_add(1);
    Connection::onRegistered();
  }
  bool isReady() override {
    if (busy_.load() || !wanted.load()) return false;
    busy_.store(true);
    return true;
  }
  void doTask(socketpool*) override {
    i4_lock guard(lock_);
    if (probe_.inside.fetch_add(1) != 0) probe_.overlap = true;
    probe_.runs.fetch_add(1);
    Action what = action.load();
    if (what == kThrow) {
      probe_.inside.fetch_sub(1);
      busy_.store(false);
      I4_RAISE("test", 1, "raised in doTask");
    }
    if (what == kRemoveThenLinger) {
      requestRemoval();
      // The last steps of a doTask that asked for its removal.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      probe_.inside.fetch_sub(1);
      return;  // stays busy
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    probe_.inside.fetch_sub(1);
    busy_.store(false);
  }

  std::atomic<bool> wanted{false};
  std::atomic<Action> action{kNothing};

 private:
  SocketPair pair_;
  Probe& probe_;
};

class SocketPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { useTestNetwork(); }
  void TearDown() override {
    for (auto& worker : workers_) worker->stop();
    pool_.stop();
    pool_.destroyAll();
  }
  void startThreads(int workers) {
    pool_.start();
    for (int i = 0; i < workers; ++i) {
      workers_.push_back(std::make_unique<WorkerTask>(&pool_));
      workers_.back()->start();
    }
  }

  // Probes outlive the members, which TearDown may destroy.
  Probe& probe() { return probes_.emplace_back(); }

  std::deque<Probe> probes_;
  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  socketpool pool_;
  std::vector<std::unique_ptr<WorkerTask>> workers_;
};

// Without the pool thread: each run() is one pass driven by the test.
TEST_F(SocketPoolTest, MembersJoinAtTheNextPassAndLeaveDestroyedOnce) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  pool_.add(member);  // already pending: ignored
  EXPECT_EQ(pool_.activeCount(), 0);
  pool_.run();
  EXPECT_TRUE(pool_.isActive(member));
  EXPECT_EQ(probe.registered.load(), 1);

  pool_.add(member);  // already active
  pool_.run();
  EXPECT_EQ(channel_.count("ERROR: connection already on list\n"), 1);
  EXPECT_EQ(pool_.activeCount(), 1);
  EXPECT_EQ(probe.registered.load(), 1);

  pool_.remove(member);
  pool_.remove(member);
  pool_.run();
  EXPECT_EQ(probe.destroyed.load(), 1);
  EXPECT_EQ(pool_.activeCount(), 0);
  pool_.run();
  EXPECT_EQ(probe.destroyed.load(), 1);
}

TEST_F(SocketPoolTest, FinishedTasksLeaveAtMostOneWakeUpForAnIdlePass) {
  // Thousands of finished doTasks (a status broadcast to every client) must not pile up
  // wake-ups, or idle passes would stop waiting and the pool thread would spin.
  for (int i = 0; i < 5000; ++i) pool_.memberDone();
  EXPECT_EQ(pool_.pendingWakeUps(), 1u);
  pool_.run();  // an idle pass takes it
  EXPECT_EQ(pool_.pendingWakeUps(), 0u);
}

TEST_F(SocketPoolTest, AddedAndRemovedBeforeOnePassIsRegisteredThenDestroyed) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  pool_.remove(member);
  pool_.run();
  EXPECT_EQ(probe.registered.load(), 1);
  EXPECT_EQ(probe.destroyed.load(), 1);
}

TEST_F(SocketPoolTest, ReadyMembersQueueOnceInOrderAndBusyOnesAreSkipped) {
  Probe& a = probe();
  Probe& b = probe();
  TestMember* first = new TestMember(&pool_, a);
  TestMember* second = new TestMember(&pool_, b);
  pool_.add(first);
  pool_.add(second);
  pool_.run();  // registers
  EXPECT_EQ(pool_.takeReady(), nullptr);
  first->wanted = true;
  second->wanted = true;
  pool_.run();
  pool_.run();  // both busy now: not queued again
  EXPECT_EQ(pool_.takeReady(), first);
  EXPECT_EQ(pool_.takeReady(), second);
  EXPECT_EQ(pool_.takeReady(), nullptr);
}

TEST_F(SocketPoolTest, DestroyAllTakesActiveAndPendingAdditionsOnly) {
  Probe& active = probe();
  Probe& adding = probe();
  Probe& leaving = probe();
  TestMember* a = new TestMember(&pool_, active);
  pool_.add(a);
  pool_.run();
  pool_.add(new TestMember(&pool_, adding));
  TestMember* onlyLeaving = new TestMember(&pool_, leaving);  // never added
  pool_.remove(onlyLeaving);
  pool_.remove(a);  // active and pending removal: destroyed once, as active
  pool_.destroyAll();
  EXPECT_EQ(active.destroyed.load(), 1);
  EXPECT_EQ(adding.destroyed.load(), 1);
  EXPECT_EQ(leaving.destroyed.load(), 0);
  pool_.run();  // nothing left pending
  EXPECT_EQ(active.destroyed.load(), 1);
  delete onlyLeaving;
}

TEST_F(SocketPoolTest, WorkersNeverRunOneMemberOnTwoThreads) {
  constexpr int kMembers = 6;
  constexpr int kRuns = 20;
  std::vector<Probe*> probes;
  std::vector<TestMember*> members;
  for (int i = 0; i < kMembers; ++i) {
    probes.push_back(&probe());
    members.push_back(new TestMember(&pool_, *probes.back()));
    members.back()->wanted = true;
    pool_.add(members.back());
  }
  startThreads(4);
  ASSERT_TRUE(waitFor(
      [&] {
        for (Probe* p : probes)
          if (p->runs.load() < kRuns) return false;
        return true;
      },
      30000));
  for (Probe* p : probes) EXPECT_FALSE(p->overlap.load());
}

TEST_F(SocketPoolTest, MemberAskingForRemovalIsDestroyedAfterItsDoTaskEnds) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  member->action = TestMember::kRemoveThenLinger;
  member->wanted = true;
  pool_.add(member);
  startThreads(2);
  ASSERT_TRUE(waitFor([&] { return probe.destroyed.load() == 1; }));
  EXPECT_FALSE(probe.destroyedDuringRun.load());
  EXPECT_EQ(probe.runs.load(), 1);
}

TEST_F(SocketPoolTest, WorkerReportsAnErrorAndGoesOn) {
  channel_.setVerbose(true);
  Probe& failing = probe();
  Probe& fine = probe();
  TestMember* bad = new TestMember(&pool_, failing);
  bad->action = TestMember::kThrow;
  bad->wanted = true;
  pool_.add(bad);
  startThreads(1);
  ASSERT_TRUE(waitFor([&] { return channel_.count("*** Exception in Task\n") >= 1; }));
  TestMember* good = new TestMember(&pool_, fine);
  good->wanted = true;
  pool_.add(good);
  ASSERT_TRUE(waitFor([&] { return fine.runs.load() >= 3; }));
}

TEST_F(SocketPoolTest, WithoutWorkersAReadyMemberIsQueuedOnceAndNeverRun) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  member->wanted = true;
  pool_.add(member);
  pool_.start();
  ASSERT_TRUE(waitFor([&] { return member->busy(); }));
  pool_.stop();
  EXPECT_EQ(pool_.takeReady(), member);
  EXPECT_EQ(pool_.takeReady(), nullptr);
  EXPECT_EQ(probe.runs.load(), 0);
}

}  // namespace
