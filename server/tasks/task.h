// Task: an object that owns one thread and calls its run() over and over until it is
// told to stop. start() and stop() are called from other threads (stop never from the
// task's own thread); the state is shared between them and the task's thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "i4min/thread/thread.h"

class Task {
 public:
  enum : int32_t { kRunning = 0, kStopRequested = 1, kStopped = 2 };
  static constexpr uint32_t kStackSize = 51200;

  Task() = default;
  virtual ~Task();
  // Only when stopped: state becomes running and the thread is started.
  virtual void start();
  // Called on the task's thread when the loop ended without a stop request.
  virtual void finished() {}
  // One unit of the task's work, called on the task's thread.
  virtual void run() = 0;

  // Only when running: asks the thread to end and waits until it did.
  void stop();
  int32_t state() const { return state_.load(); }
  bool stopRequested() const { return stopRequested_.load(); }

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 protected:
  // Ends the run loop from the task's own thread without a stop request (finished()
  // is then called).
  void endFromInside() { state_.store(kStopRequested); }

 private:
  static void threadProcedure(void* argument);

  i4_thread_handle thread_ = nullptr;  // kept, never waited on
  std::atomic<int32_t> state_{kStopped};
  std::atomic<bool> stopRequested_{false};
  std::mutex stateMutex_;  // with stateChanged_: wakes stop() when the thread ended
  std::condition_variable stateChanged_;
};
