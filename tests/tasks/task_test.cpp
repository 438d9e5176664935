#include "server/tasks/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "i4min/thread/thread.h"
#include "server/tasks/maintenance_task.h"
#include "support/net_helpers.h"
#include "support/temp_dir.h"

namespace {

// Counts its runs; ends itself after endAfter runs when that is set.
class CountingTask : public Task {
 public:
  explicit CountingTask(int endAfter = 0) : endAfter_(endAfter) {}
  void run() override {
    int n = runs.fetch_add(1) + 1;
    // The current run still completes and no other follows: with endAfter 5 the request comes when
    // n is 5, and runs ends at 5.
    if (endAfter_ > 0 && n >= endAfter_) endFromInside();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void finished() override { finishedCalls.fetch_add(1); }

  std::atomic<int> runs{0};
  std::atomic<int> finishedCalls{0};

 private:
  int endAfter_;
};

TEST(TaskTest, StartRunsUntilStopAndStopWaitsForTheThread) {
  CountingTask task;
  EXPECT_EQ(task.state(), Task::kStopped);
  task.stop();  // not running: returns at once
  EXPECT_EQ(task.state(), Task::kStopped);

  int threadsBefore = i4_thread_count();
  task.start();
  EXPECT_EQ(task.state(), Task::kRunning);
  task.start();  // running: nothing happens
  EXPECT_EQ(i4_thread_count(), threadsBefore + 1);
  ASSERT_TRUE(waitFor([&] { return task.runs.load() >= 3; }));

  task.stop();
  EXPECT_EQ(task.state(), Task::kStopped);
  EXPECT_TRUE(task.stopRequested());
  // Read after stop() has returned, so any later increase would mean that the loop outlived it.
  int runs = task.runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(task.runs.load(), runs);  // the thread is gone
  EXPECT_EQ(task.finishedCalls.load(), 0);
  EXPECT_TRUE(waitFor([&] { return i4_thread_count() == threadsBefore; }));

  // A stopped task starts again.
  task.start();
  // The counter is not reset by a restart, hence the comparison with the old value. The earlier
  // stop request must not end the new loop.
  ASSERT_TRUE(waitFor([&] { return task.runs.load() > runs; }));
  task.stop();
  EXPECT_EQ(task.state(), Task::kStopped);
}

TEST(TaskTest, LoopEndingWithoutStopRequestCallsFinishedOnce) {
  CountingTask task(5);
  task.start();
  ASSERT_TRUE(waitFor([&] { return task.finishedCalls.load() == 1; }));
  // Read as soon as finished() was seen, so the state must already be kStopped when finished() is
  // called.
  EXPECT_EQ(task.state(), Task::kStopped);
  EXPECT_EQ(task.runs.load(), 5);
  task.stop();  // already stopped
  EXPECT_EQ(task.finishedCalls.load(), 1);
}

// Counts the jobs the maintenance cycle ran, in the order it ran them.
struct CountingJobs : MaintenanceJobs {
  void reloadWhenAsked() override { ++reloads; }
  void dropStalled() override { ++deadlineChecks; }
  void broadcastStatus() override { ++broadcasts; }
  void saveKnownServers() override { ++saves; }
  void discoveryPass() override {
    if (saves.load() == passes.load() + 1) ++passes;  // saved just before
  }
  std::atomic<int> reloads{0}, deadlineChecks{0}, broadcasts{0}, saves{0}, passes{0};
};

TEST(MaintenanceTaskTest, CountdownsGiveStatusEvery13thAndDiscoveryFirstThenEvery721st) {
  CountingJobs jobs;
  MaintenanceTask task(jobs);
  EXPECT_EQ(task.statusCountdown(), 12);
  EXPECT_EQ(task.discoveryCountdown(), 0);

  task.cycle();
  EXPECT_EQ(task.discoveryPasses(), 1u);  // at once
  EXPECT_EQ(task.discoveryCountdown(), 720);
  EXPECT_EQ(task.statusCountdown(), 11);
  for (int cycle = 2; cycle <= 12; ++cycle) task.cycle();
  EXPECT_EQ(task.statusBroadcasts(), 0u);
  task.cycle();  // the 13th
  EXPECT_EQ(task.statusBroadcasts(), 1u);
  EXPECT_EQ(task.statusCountdown(), 12);

  for (int cycle = 14; cycle <= 721; ++cycle) task.cycle();
  EXPECT_EQ(task.discoveryPasses(), 1u);
  task.cycle();  // the 722nd: 721 cycles after the first
  EXPECT_EQ(task.discoveryPasses(), 2u);
  EXPECT_EQ(task.statusBroadcasts(), 722u / 13);
  EXPECT_EQ(jobs.reloads.load(), 722);
  EXPECT_EQ(jobs.deadlineChecks.load(), 722);
  EXPECT_EQ(jobs.broadcasts.load(), 722 / 13);
  EXPECT_EQ(jobs.passes.load(), 2) << "each pass right after its save";
}

TEST(MaintenanceTaskTest, ItsThreadRunsACycleEveryCycleTime) {
  CountingJobs jobs;
  MaintenanceTask task(jobs, 1);
  task.start();
  EXPECT_TRUE(waitFor([&] { return jobs.deadlineChecks.load() >= 20; }));
  task.stop();
}

}  // namespace
