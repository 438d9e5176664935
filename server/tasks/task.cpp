#include "server/tasks/task.h"

#include <exception>

#include "i4min/thread/time.h"
#include "server/core/output_channel.h"

Task::~Task() = default;

void Task::start() {
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kRunning)) return;
  stopRequested_.store(false);
  thread_ = i4_start_thread(&Task::threadProcedure, kStackSize, this);
  if (thread_ == nullptr) {
    // No thread could be made: the task is not running, so stop() must not wait.
    std::lock_guard<std::mutex> guard(stateMutex_);
    state_.store(kStopped);
  }
}

void Task::stop() {
  if (state_.load() != kRunning) return;
  stopRequested_.store(true);
  int32_t expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kStopRequested) && expected == kStopped) return;
  std::unique_lock<std::mutex> guard(stateMutex_);
  while (state_.load() != kStopped) stateChanged_.wait_for(guard, std::chrono::milliseconds(200));
}

void Task::threadProcedure(void* argument) {
  Task* task = static_cast<Task*>(argument);
  while (task->state_.load() == kRunning) {
    // What escapes one turn (a thread or memory that could not be had) ends neither
    // the thread nor the process; the next turn runs as usual.
    try {
      task->run();
    } catch (const std::exception&) {
      currentChannel()->printVerbose("*** Exception in Task\n");
    }
  }
  bool asked = task->stopRequested_.load();
  {
    // Notified under the lock: stop() cannot return (and the task cannot be
    // destroyed) before this block is done.
    std::lock_guard<std::mutex> guard(task->stateMutex_);
    task->state_.store(kStopped);
    task->stateChanged_.notify_all();
  }
  if (!asked) task->finished();
}
