#include "server/tasks/socket_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/network/socket.h"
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
  std::atomic<int> inside{0};  // doTasks running right now
  std::atomic<bool> overlap{false};
  std::atomic<bool> destroyedDuringRun{false};
};

// A member over one end of a socket pair, which is always writable: while `wanted` is
// set it asks to be watched for writing, so the kernel reports it again after every
// doTask.
class TestMember : public Connection {
 public:
  enum Action { kNothing, kThrow, kRunShort, kRemoveThenLinger };

  TestMember(SocketPool* pool, Probe& probe) : Connection(nullptr, pool), probe_(probe) {
    socket_ = pair_.take();
  }
  ~TestMember() override {
    if (probe_.inside.load() != 0) probe_.destroyedDuringRun = true;
    probe_.destroyed.fetch_add(1);
  }
  void onRegistered() override {
    probe_.registered.fetch_add(1);
    Connection::onRegistered();
  }
  uint32_t interests() override {
    return I4_READABLE | (wanted.load() ? static_cast<uint32_t>(I4_WRITABLE) : 0u);
  }
  void doTask(SocketPool*) override {
    if (probe_.inside.fetch_add(1) != 0) probe_.overlap = true;
    probe_.runs.fetch_add(1);
    Action what = action.load();
    if (what == kThrow) {
      probe_.inside.fetch_sub(1);
      I4_RAISE("test", 1, "raised in doTask");
    }
    if (what == kRunShort) {
      probe_.inside.fetch_sub(1);
      throw std::bad_alloc();
    }
    if (what == kRemoveThenLinger) {
      requestRemoval();
      // The last steps of a doTask that asked for its removal.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      probe_.inside.fetch_sub(1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    probe_.inside.fetch_sub(1);
  }
  void retire() override {
    if (departureRunsShort.load()) throw std::bad_alloc();
  }
  int peer() const { return pair_.peer(); }

  std::atomic<bool> wanted{false};
  std::atomic<bool> departureRunsShort{false};
  std::atomic<Action> action{kNothing};

 private:
  SocketPair pair_;
  Probe& probe_;
};

class SocketPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { useTestNetwork(); }
  void TearDown() override {
    // Workers stop first, then the pool thread, and only then does destroyAll delete the members
    // that are left, because a running worker could still be inside one of them. Tests without
    // threads pass through here too, with workers_ empty.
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
  // n members that always want to write (so they are run again and again), in the pool.
  std::vector<TestMember*> addWritableMembers(int n, std::vector<Probe*>& probes) {
    std::vector<TestMember*> members;
    for (int i = 0; i < n; ++i) {
      probes.push_back(&probe());
      members.push_back(new TestMember(&pool_, *probes.back()));
      members.back()->wanted = true;
      pool_.add(members.back());
    }
    return members;
  }

  std::deque<Probe> probes_;
  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  SocketPool pool_;
  // Declared after pool_, so the workers are destroyed while the pool they point to still exists.
  std::vector<std::unique_ptr<WorkerTask>> workers_;
};

// Without the pool thread: each run() is one pass driven by the test (timers and
// frees), each worker step is waitReady (or takeReady for kicks), doTask, taskDone.
TEST_F(SocketPoolTest, MembersJoinAtOnceAndAreKeptOnce) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  EXPECT_TRUE(pool_.isActive(member));
  // Adding the same pointer again logs the error and changes nothing else: the count stays at 1
  // and onRegistered is not called a second time.
  pool_.add(member);
  EXPECT_EQ(channel_.count("ERROR: connection already on list\n"), 1);
  EXPECT_EQ(pool_.activeCount(), 1);
  EXPECT_EQ(probe.registered.load(), 1);
}

TEST_F(SocketPoolTest, ReadinessComesFromTheKernelAndABusyMemberIsNotQueuedAgain) {
  Probe& a = probe();
  Probe& b = probe();
  TestMember* first = new TestMember(&pool_, a);
  TestMember* second = new TestMember(&pool_, b);
  pool_.add(first);
  pool_.add(second);
  EXPECT_EQ(pool_.waitReady(0), nullptr) << "nothing to read, nothing to write";

  ASSERT_EQ(::write(second->peer(), "x", 1), 1);  // readable
  EXPECT_EQ(pool_.waitReady(1000), second);
  EXPECT_EQ(pool_.waitReady(20), nullptr) << "one-shot: reported once until watched again";
  EXPECT_TRUE(second->busy());
  // The result tells whether the kick queued the member now: false for the busy second, true for
  // the idle first just below.
  EXPECT_FALSE(pool_.kick(second)) << "busy: kept for the end of its doTask";
  EXPECT_TRUE(pool_.kick(first));
  EXPECT_EQ(pool_.takeReady(), first);

  pool_.taskDone(second);  // the kept kick queues it again at once
  EXPECT_EQ(pool_.takeReady(), second);
  // Done without reading: watched again, and the unread byte is reported again.
  pool_.taskDone(second);
  EXPECT_FALSE(second->busy());
  EXPECT_EQ(pool_.waitReady(1000), second);
  // The member first has been out since takeReady above. Both are handed back here, so neither is
  // left in the middle of a step.
  pool_.taskDone(first);
  pool_.taskDone(second);
}

TEST_F(SocketPoolTest, RemovalOfAnIdleMemberIsTakenApartByTheNextWorkerStep) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  pool_.remove(member);
  // A second queue entry would show up below, where the second takeReady has to return null.
  pool_.remove(member);  // only the first counts
  Connection* queued = pool_.takeReady();
  ASSERT_EQ(queued, member);
  EXPECT_EQ(pool_.takeReady(), nullptr);
  // Handing back a member marked for removal is what takes it out of the pool. The object itself
  // lives on until run(), and a further run() must not free it twice.
  pool_.taskDone(queued);
  EXPECT_FALSE(pool_.isActive(member));
  EXPECT_EQ(probe.destroyed.load(), 0) << "freed by the pool thread's next pass";
  pool_.run();
  EXPECT_EQ(probe.destroyed.load(), 1);
  pool_.run();
  EXPECT_EQ(probe.destroyed.load(), 1);
}

TEST_F(SocketPoolTest, ClosingAndTimersQueueAnIdleMember) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  pool_.kickAfter(member, 30);
  pool_.run();
  ASSERT_TRUE(waitFor([&] {
    pool_.run();
    return pool_.readyCount() == 1;
  }));
  EXPECT_EQ(pool_.takeReady(), member);
  pool_.taskDone(member);
  // Closing queues an idle member directly: no run() is needed between this call and takeReady,
  // unlike the timer above.
  member->setClosing();
  EXPECT_EQ(pool_.takeReady(), member);
}

TEST_F(SocketPoolTest, AMemberHasOneTimerThatCanBeTakenBack) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  pool_.kickAfter(member, 60000);
  // If the 60000 ms timer had been kept instead, the member would not become ready within this
  // wait.
  pool_.kickAfter(member, 20);  // replaces the first
  ASSERT_TRUE(waitFor([&] {
    pool_.run();
    return pool_.readyCount() == 1;
  }));
  EXPECT_EQ(pool_.takeReady(), member);
  pool_.taskDone(member);
  pool_.kickAfter(member, 20);
  pool_.cancelTimers(member);
  for (int pass = 0; pass < 3; ++pass) pool_.run();  // well past 20 ms
  EXPECT_EQ(pool_.readyCount(), 0) << "taken back, and the replaced one never fires";
}

TEST_F(SocketPoolTest, AMemberTakenApartIsFreedOnlyOnceNoWorkerMayTouchIt) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  // The test thread plays a second worker through this slot. Its step begins before the removal,
  // so the pool has to assume that it may have picked up the member earlier.
  const int slot = pool_.joinWorkers();
  pool_.workerStarts(slot);  // a worker busy with anything, since before the departure
  pool_.remove(member);
  // The removal queued the idle member, so takeReady returns it and taskDone takes it apart. From
  // here on only the open step of the slot holds back the free.
  pool_.taskDone(pool_.takeReady());
  pool_.run();
  EXPECT_EQ(probe.destroyed.load(), 0) << "that worker may still hold the member";
  pool_.workerRests(slot);
  pool_.workerStarts(slot);  // started after the departure: no reason to wait
  pool_.run();
  EXPECT_EQ(probe.destroyed.load(), 1);
  pool_.workerRests(slot);
}

// A pool whose freeing pass lets the test act between its steps: there a worker
// starts and takes up a member (as one does that collected the member's event) whose
// own worker then takes it apart. The pass must not free it under the first worker.
class SteppedPool : public SocketPool {
 public:
  std::function<void()> between;

 protected:
  void betweenFreeSteps() override {
    if (between) std::exchange(between, nullptr)();
  }
};

TEST(SocketPoolFree, AMemberRetiredWhileAPassFreesIsKeptForTheWorkerThatStartedMeanwhile) {
  useTestNetwork();
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  SteppedPool pool;
  Probe early, late;
  TestMember* first = new TestMember(&pool, early);
  TestMember* second = new TestMember(&pool, late);
  pool.add(first);
  pool.add(second);
  const int slot = pool.joinWorkers();
  pool.remove(first);
  pool.taskDone(pool.takeReady());  // retired before the pass: nobody holds it
  pool.between = [&] {
    pool.workerStarts(slot);  // this worker collects an event of the second member ...
    pool.remove(second);      // ... which its own worker takes apart
    pool.taskDone(pool.takeReady());
  };
  pool.run();
  EXPECT_EQ(early.destroyed.load(), 1) << "retired before the pass and held by no worker";
  EXPECT_EQ(late.destroyed.load(), 0) << "the worker that started meanwhile may still hold it";
  pool.workerRests(slot);
  pool.run();
  EXPECT_EQ(late.destroyed.load(), 1);
  pool.destroyAll();
}

TEST_F(SocketPoolTest, ADropAskedForBeforeTheMemberJoinedIsQueuedWhenItJoins) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  // The member is not in the pool yet, so nothing can be queued. The request stays with the member
  // and add acts on it.
  member->setClosing();
  EXPECT_EQ(pool_.takeReady(), nullptr);
  pool_.add(member);
  EXPECT_EQ(pool_.takeReady(), member);
}

TEST_F(SocketPoolTest, DestroyAllTakesEveryMemberOnceAndNoOther) {
  Probe& active = probe();
  Probe& retired = probe();
  Probe& outside = probe();
  pool_.add(new TestMember(&pool_, active));
  TestMember* leaving = new TestMember(&pool_, retired);
  pool_.add(leaving);
  pool_.remove(leaving);
  pool_.taskDone(pool_.takeReady());                    // taken apart, not yet freed
  TestMember* never = new TestMember(&pool_, outside);  // never added
  pool_.remove(never);
  pool_.destroyAll();
  EXPECT_EQ(active.destroyed.load(), 1);
  EXPECT_EQ(retired.destroyed.load(), 1);
  EXPECT_EQ(outside.destroyed.load(), 0);
  pool_.run();
  EXPECT_EQ(active.destroyed.load(), 1);
  delete never;
}

TEST_F(SocketPoolTest, WorkersNeverRunOneMemberOnTwoThreads) {
  constexpr int kMembers = 6;
  constexpr int kRuns = 20;
  std::vector<Probe*> probes;
  std::vector<TestMember*> members = addWritableMembers(kMembers, probes);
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

// A loop a worker: members dealt out over the loops, each loop's events taken in
// batches; kicks, removals and frees work across them as with one shared loop.
TEST_F(SocketPoolTest, WithALoopAWorkerEveryMemberRunsAloneAndLeavesOnce) {
  pool_.setLoops(4);
  constexpr int kMembers = 12;
  std::vector<Probe*> probes;
  std::vector<TestMember*> members = addWritableMembers(kMembers, probes);
  std::set<uint32_t> loops;
  for (TestMember* m : members) loops.insert(m->poolLoop());
  EXPECT_EQ(loops.size(), 4u) << "dealt out over every loop";
  startThreads(4);
  ASSERT_TRUE(waitFor([&] {
    for (Probe* p : probes)
      if (p->runs.load() < 10) return false;
    return true;
  }));
  // Half leave through a kick from this thread, the other half ask from their doTask.
  for (int i = 0; i < kMembers; ++i) {
    if (i % 2 == 0)
      pool_.remove(members[i]);
    else
      members[i]->action = TestMember::kRemoveThenLinger;
  }
  ASSERT_TRUE(waitFor([&] {
    for (Probe* p : probes)
      if (p->destroyed.load() != 1) return false;
    return true;
  }));
  for (Probe* p : probes) {
    EXPECT_FALSE(p->overlap.load());
    EXPECT_FALSE(p->destroyedDuringRun.load());
  }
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
  // The socket stays writable throughout, yet a member that asked for removal is not run again.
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
  // With a single worker, the three runs of good further down can only come from the thread that
  // met the exception.
  startThreads(1);
  ASSERT_TRUE(waitFor([&] { return channel_.count("*** Exception in Task\n") >= 1; }));
  TestMember* good = new TestMember(&pool_, fine);
  good->wanted = true;
  pool_.add(good);
  ASSERT_TRUE(waitFor([&] { return fine.runs.load() >= 3; }));
}

// Running short of memory while serving one member drops that member, and the worker
// goes on with the others.
TEST_F(SocketPoolTest, AMemberThatRunsShortIsDroppedAndTheWorkerGoesOn) {
  channel_.setVerbose(true);
  Probe& failing = probe();
  Probe& fine = probe();
  Probe& failingToo = probe();
  TestMember* bad = new TestMember(&pool_, failing);
  bad->action = TestMember::kRunShort;
  bad->wanted = true;
  pool_.add(bad);
  // Running short again in its departure work still frees it.
  TestMember* worse = new TestMember(&pool_, failingToo);
  worse->action = TestMember::kRunShort;
  worse->departureRunsShort = true;
  worse->wanted = true;
  pool_.add(worse);
  startThreads(1);
  ASSERT_TRUE(waitFor([&] { return failing.destroyed.load() == 1; })) << "dropped";
  ASSERT_TRUE(waitFor([&] { return failingToo.destroyed.load() == 1; })) << "dropped";
  TestMember* good = new TestMember(&pool_, fine);
  good->wanted = true;
  pool_.add(good);
  ASSERT_TRUE(waitFor([&] { return fine.runs.load() >= 3; }));
}

TEST_F(SocketPoolTest, WithoutWorkersAReadyMemberIsNeverRun) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  member->wanted = true;
  pool_.add(member);
  pool_.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pool_.stop();
  EXPECT_FALSE(member->busy()) << "readiness is taken by workers only";
  EXPECT_EQ(probe.runs.load(), 0);
  // The first worker step takes it, once.
  EXPECT_EQ(pool_.waitReady(1000), member);
  // The socket is still writable, but the member is out with the test until taskDone, so it is not
  // reported again.
  EXPECT_EQ(pool_.waitReady(0), nullptr);
  pool_.taskDone(member);
}

TEST_F(SocketPoolTest, AKickWakesAWorkerWaitingInTheKernel) {
  Probe& probe = this->probe();
  TestMember* member = new TestMember(&pool_, probe);
  pool_.add(member);
  startThreads(2);
  // Nothing was written to the member and wanted is off, so the kernel alone would never end this
  // wait. Only the kick below can lead to a run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both wait in the kernel
  pool_.kick(member);
  ASSERT_TRUE(waitFor([&] { return probe.runs.load() == 1; }, 2000));
}

}  // namespace
