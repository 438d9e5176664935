// ListenRetry: the doors that could not listen at start-up, tried again every period
// until each listens, so a server started while an old one still holds a port starts
// serving once the port is freed. Its own thread (a Task): the main thread adds the
// attempts before start(), the thread alone runs them after, and the main thread
// calls stop() then abandonPending() at shutdown. The thread ends when none is left.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/tasks/task.h"

class ListenRetry : public Task {
 public:
  // How often the thread looks at a stop request while it waits.
  static constexpr uint32_t kStopCheckMs = 100;

  explicit ListenRetry(uint32_t periodMs);

  // tryOnce gives true once the door listens (said on the console as "Listening on
  // port N now."); giveUp is called for one still waiting at shutdown. Before start().
  void add(int32_t port, std::function<bool()> tryOnce, std::function<void()> giveUp);
  bool empty() const { return pending_.empty(); }
  // After stop() (or before start()): gives up every attempt left.
  void abandonPending();

  // One period's wait, then one attempt for every door still waiting.
  void run() override;

 private:
  struct Attempt {
    int32_t port;
    std::function<bool()> tryOnce;
    std::function<void()> giveUp;
  };
  const uint32_t periodMs_;
  std::vector<Attempt> pending_;
};
