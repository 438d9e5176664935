/*
 * Checks start-up hooks, started threads, semaphores, wrapping millisecond times, the working
 * directory and per-thread warm-ups. The thread count and the registry size are shared by the
 * whole process, so tests compare them with a value taken beforehand instead of a fixed number. A
 * thread test passes a struct on its own stack to the new thread and meets it through semaphores
 * inside that struct; a finding is stored before the signal that lets the test read it.
 */
#include "i4min/thread/thread.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/string/string.h"
#include "i4min/thread/semaphore.h"
#include "i4min/thread/thread_warmup.h"
#include "i4min/thread/time.h"

namespace {

std::vector<std::string> g_calls;

class RecordingHook : public i4_init_hook {
 public:
  RecordingHook(std::string name, int priority) : name_(std::move(name)), priority_(priority) {}
  int priority() override { return priority_; }
  void init() override { g_calls.push_back("init " + name_); }
  void uninit() override { g_calls.push_back("uninit " + name_); }

 private:
  std::string name_;
  int priority_;
};

TEST(InitHooks, RunByPriorityAndLastConstructedFirstWithinOne) {
  g_calls.clear();
  RecordingHook early("early", 3);
  RecordingHook late("late", 3);
  RecordingHook first("first", 0);
  RecordingHook top("top", 9);
  {
    RecordingHook gone("gone", 5);  // unlinked again by its destructor
  }
  i4_init_all();
  i4_uninit_all();
  // Uninit goes down the priorities 9, 3, 0, yet within 3 "late" still comes before "early", so it
  // is not the exact reverse of init. A hook still linked at 5 would appear between the 3s and the
  // 9.
  const std::vector<std::string> expected = {"init first", "init late",   "init early",   "init top",
                                             "uninit top", "uninit late", "uninit early", "uninit first"};
  EXPECT_EQ(g_calls, expected);
}

TEST(InitHooks, MainThreadRegisteredBetweenInitAndUninit) {
  const int before = i4_thread_registry_size();
  i4_init_all();
  EXPECT_EQ(i4_thread_registry_size(), before + 1);
  i4_uninit_all();
  EXPECT_EQ(i4_thread_registry_size(), before);
}

TEST(InitHooks, NetworkHookIgnoresBrokenPipes) {
  // An earlier i4_init_all in this process may have left SIGPIPE ignored; starting from the
  // default proves that this call sets it.
  signal(SIGPIPE, SIG_DFL);
  i4_init_all();
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  i4_uninit_all();
}

// Waits (bounded) until no started thread is left running.
bool threadsDrained(int baseline) {
  // 1000 rounds of 10 ms give the threads about 10 seconds to end.
  for (int i = 0; i < 1000; ++i) {
    if (i4_thread_count() == baseline) return true;
    i4_sleep(10);
  }
  return false;
}

// Two-way handshake: started tells the test that the registry size is recorded, release keeps the
// thread alive while the test looks at the count. throwExit is set before the thread starts.
struct ThreadProbe {
  i4_semaphore started;
  i4_semaphore release;
  std::atomic<int> registryWhileRunning{0};
  bool throwExit = false;
};

void probeThread(void* argument) {
  auto* probe = static_cast<ThreadProbe*>(argument);
  probe->registryWhileRunning = i4_thread_registry_size();
  probe->started.signal();
  // A timeout of 0 means no time limit, so the thread cannot end before the test has seen it
  // counted.
  probe->release.wait(0);
  if (probe->throwExit) throw i4_exit_thread_exception{};
}

class ThreadEnd : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadEnd, LeavesRegistryAndCount) {
  const int count = i4_thread_count();
  const int registry = i4_thread_registry_size();
  ThreadProbe probe;
  probe.throwExit = GetParam();
  i4_thread_handle handle = i4_start_thread(probeThread, 51200, &probe);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(probe.started.wait(10000));
  EXPECT_EQ(probe.registryWhileRunning.load(), registry + 1);
  EXPECT_EQ(i4_thread_count(), count + 1);
  probe.release.signal();
  ASSERT_TRUE(threadsDrained(count));
  // The registry entry goes just before the count drops.
  EXPECT_EQ(i4_thread_registry_size(), registry);
}

// false lets the thread function return, true makes it leave by i4_exit_thread_exception; both
// must clean up alike.
INSTANTIATE_TEST_SUITE_P(ReturnOrExitException, ThreadEnd, ::testing::Bool());

void raisingThread(void*) { I4_RAISE("worker", 7, "broken in a thread"); }

TEST(ThreadGuardDeathTest, ErrorEscapingThreadEndsProcessAfterReport) {
  // This style runs the death test in a freshly executed process, which does not inherit threads
  // of earlier tests in a half-copied state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        i4_start_thread(raisingThread, 51200, nullptr);
        i4_sleep(10000);
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "Unrecoverable error at worker:7");
}

struct StackUse {
  size_t bytes;
  i4_semaphore done;
};

void useStack(void* argument) {
  auto* use = static_cast<StackUse*>(argument);
  // alloca takes the bytes from this thread's own stack, and volatile keeps the writes from being
  // optimized away. A step of 256 is smaller than a page, so no page of the block is skipped.
  volatile char* scratch = static_cast<volatile char*>(alloca(use->bytes));
  for (size_t i = 0; i < use->bytes; i += 256) scratch[i] = static_cast<char>(i);
  use->done.signal();
}

TEST(StartThread, StackCoversWhatWasAskedAndThePlatformMinimum) {
  struct Case {
    uint32_t requested;
    size_t used;
  };
  // A tiny request still gets the platform minimum; 51200 gets its 51200.
  const Case cases[] = {{1, 8 * 1024}, {51200, 40 * 1024}};
  for (const Case& c : cases) {
    const int count = i4_thread_count();
    StackUse use{c.used, {}};
    ASSERT_NE(i4_start_thread(useStack, c.requested, &use), nullptr);
    EXPECT_TRUE(use.done.wait(10000)) << c.requested;
    // The thread may still be leaving signal() when wait returns; draining lets it finish before
    // use is destroyed.
    EXPECT_TRUE(threadsDrained(count));
  }
}

TEST(Semaphore, TimesOutWithoutSignal) {
  i4_semaphore semaphore;
  EXPECT_FALSE(semaphore.wait(30));
}

TEST(Semaphore, CountsSignals) {
  i4_semaphore semaphore;
  semaphore.signal();
  semaphore.signal();
  EXPECT_TRUE(semaphore.wait(1000));
  EXPECT_TRUE(semaphore.wait(1000));
  EXPECT_FALSE(semaphore.wait(10));
}

TEST(Semaphore, SignalOnceLeavesOneWakeUpAtMost) {
  i4_semaphore semaphore;
  // signal_once adds only when nothing is pending: the count goes 0, 1, 1, 1, where signal would
  // reach 3.
  for (int i = 0; i < 3; ++i) semaphore.signal_once();
  EXPECT_EQ(semaphore.count(), 1u);
  EXPECT_TRUE(semaphore.wait(1000));
  EXPECT_FALSE(semaphore.wait(10));
  semaphore.signal();
  semaphore.signal_once();  // a signal is already waiting
  EXPECT_EQ(semaphore.count(), 1u);
}

TEST(Semaphore, ZeroTimeoutWaitsUntilSignalled) {
  i4_semaphore semaphore;
  std::atomic<bool> signalled{false};
  std::thread other([&] {
    i4_sleep(50);
    // Set before the signal, so finding it true after wait(0) shows that the wait lasted until the
    // signal and did not return at once.
    signalled = true;
    semaphore.signal();
  });
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(signalled.load());
  other.join();
}

TEST(Time, DifferencesAcrossTheWrap) {
  struct Case {
    uint32_t earlier, later;
    int32_t diff;
  };
  // Differences are taken modulo 2^32 and read as signed: 0x00000100 - 0xFFFFFF00 gives 0x200, so
  // a later time past the wrap still counts as later. INT32_MAX is the largest step forward that
  // can be told from a step back.
  const Case cases[] = {
      {0xFFFFFF00u, 0x00000100u, 0x200},
      {0xFFFFFFFFu, 0x00000000u, 1},
      {0x7FFFFFFFu, 0x80000000u, 1},
      {0x00000010u, 0x7FFFFFFFu + 0x10u, INT32_MAX},
      {5000u, 1000u, -4000},
  };
  for (const Case& c : cases) {
    i4_time a, b;
    a.set_milli(c.earlier);
    b.set_milli(c.later);
    EXPECT_EQ(b.milli_diff(a), c.diff) << c.earlier << " -> " << c.later;
    // Negated as unsigned, where wrapping is defined; a signed negation would overflow for
    // INT32_MIN.
    EXPECT_EQ(a.milli_diff(b), static_cast<int32_t>(0u - static_cast<uint32_t>(c.diff)));
  }
}

TEST(Time, SleepAdvancesAtLeastThatLong) {
  i4_time start;
  i4_sleep(20);
  i4_time end;
  EXPECT_GE(end.milli_diff(start), 20);
}

TEST(CurrentDirectory, GivesWorkingDirectory) {
  char expected[4096];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  i4_string out;
  EXPECT_TRUE(i4_getcwd(out));
  EXPECT_STREQ(out.c_str(), expected);
}

}  // namespace

namespace {

// Each thread has its own copy starting at 0, so warm-ups run on other threads do not add to it.
thread_local int warmedOnThisThread = 0;
// The constant exists for its initializer, which registers the warm-up during static
// initialization, before the tests start threads.
[[maybe_unused]] const bool kTestWarmup = i4_add_thread_warmup([] { ++warmedOnThisThread; });

struct WarmupProbe {
  i4_semaphore done;
  // -1 tells a thread that never stored its value from one that ran no warm-up and stored 0.
  int seen = -1;
};

void warmupThread(void* argument) {
  auto* probe = static_cast<WarmupProbe*>(argument);
  probe->seen = warmedOnThisThread;
  probe->done.signal();
}

}  // namespace

// A started thread has run every registered warm-up once before its own function.
TEST(ThreadWarmup, StartedThreadsRunEachWarmupFirstAndOnce) {
  WarmupProbe probe;
  ASSERT_NE(i4_start_thread(warmupThread, 51200, &probe), nullptr);
  ASSERT_TRUE(probe.done.wait(10000));
  EXPECT_EQ(probe.seen, 1);
}
