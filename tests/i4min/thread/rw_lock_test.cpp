/*
 * Checks from several threads that readers share the lock, that a writer is alone in it, and that
 * steady reading cannot keep a writer out. Worker threads take the lock through scoped guards and
 * report through atomics. The main thread polls these with a deadline when entry is expected, and
 * sleeps briefly before checking that a flag is still unset when entry must be refused. The last
 * test mixes both kinds of access and compares exact totals.
 */
#include "i4min/thread/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits up to limit for done, polling.
bool eventually(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Loads once more, so a flag set between the last poll and the deadline still counts.
  return done.load();
}

TEST(RwLock, ReadersHoldItTogether) {
  i4_rw_lock lock;
  // Held until the other thread has been joined, so the second reader can only succeed while this
  // one is inside.
  lock.lockShared();
  std::atomic<bool> second{false};
  std::thread other([&] {
    i4_read_lock guard(lock);
    second = true;
  });
  EXPECT_TRUE(eventually(second, 5000ms)) << "a reader waited for another reader";
  other.join();
  lock.unlockShared();
}

TEST(RwLock, AWriterWaitsForReadersAndReadersForAWriterInside) {
  i4_rw_lock lock;
  lock.lockShared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    i4_write_lock guard(lock);
    wrote = true;
  });
  // Gives the writer time to reach the lock. On a slow machine it may not have got there, which
  // can hide an error but cannot fail a correct lock.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote.load()) << "a writer got in beside a reader";
  lock.unlockShared();
  EXPECT_TRUE(eventually(wrote, 5000ms));
  writer.join();

  lock.lock();
  std::atomic<bool> read{false};
  std::thread reader([&] {
    i4_read_lock guard(lock);
    read = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(read.load()) << "a reader got in beside a writer";
  lock.unlock();
  EXPECT_TRUE(eventually(read, 5000ms));
  reader.join();
}

// Readers that overlap without end never leave the lock free; the writer gets in anyway
// once its patience ran out.
TEST(RwLock, AStreamOfOverlappingReadersCannotStarveAWriter) {
  i4_rw_lock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      // Each reader comes back right after its 200 microseconds inside, so the holds of the four
      // overlap.
      while (!stop.load()) {
        i4_read_lock guard(lock);
        std::this_thread::sleep_for(200us);
      }
    });
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    // Twenty entries, so one lucky gap between readers is not enough to pass.
    for (int i = 0; i < 20; ++i) {
      i4_write_lock guard(lock);
    }
    wrote = true;
  });
  EXPECT_TRUE(eventually(wrote, 20000ms)) << "the writer starved";
  // Set only after the check, so the readers press on for the whole wait; their loops end only
  // through this flag.
  stop = true;
  writer.join();
  for (std::thread& t : readers) t.join();
}

// Writers exclusive, readers never see a half-made change, under many threads of both.
TEST(RwLock, WritersAreAloneUnderLoad) {
  i4_rw_lock lock;
  long first = 0, second = 0;  // guarded by lock; always equal outside a writer
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Each thread writes in 750 of its 3000 rounds whatever t is, since 3000 is divisible by
        // 4. That gives 6 * 750 = 4500 writes and 13500 reads; adding t staggers the threads.
        if ((i + t) % 4 == 0) {
          i4_write_lock guard(lock);
          ++first;
          // Widens the moment in which first is one ahead of second, so a reader wrongly let in is
          // likely to notice.
          std::this_thread::yield();
          ++second;
        } else {
          i4_read_lock guard(lock);
          if (first != second) torn.fetch_add(1);
          reads.fetch_add(1);
        }
      }
    });
  // After the joins the plain counters can be read without the lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, 6 * 3000 / 4);
  EXPECT_EQ(reads.load(), 6 * 3000 - first);
}

}  // namespace
