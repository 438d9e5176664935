// WorkerTask: a thread that takes one ready member at a time from its SocketPool and
// runs the member's doTask. The pool outlives its workers.
#pragma once
#include "server/tasks/task.h"

class SocketPool;

class WorkerTask : public Task {
 public:
  explicit WorkerTask(SocketPool* pool) : pool_(pool) {}
  void run() override;

 private:
  SocketPool* pool_;
  int slot_ = -1;  // this worker's mark in the pool, once it joined
};
