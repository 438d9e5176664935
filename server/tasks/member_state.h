// MemberState: where a pool member is in its life, and the pool's marks on it, in one
// atomic word, so that every check and change is one atomic step. Any thread.
//
// Life (Phase), in this order only:
//   kOutside    made, not in the pool yet: kicks do not reach it.
//   kInPool     join() (SocketPool::add): its socket is watched; kicks queue it.
//   kTakenApart leave() (SocketPool::takeApart, on the worker of its last doTask): off
//               the watch and out of the services; the pool thread frees it once no
//               worker may still touch it.
// Requests, each set once and never cleared:
//   askClose()   (setClosing) drop it soon: the next doTask asks for its removal;
//   askRemoval() (SocketPool::remove) take it apart after its running doTask, or at
//                once by the next worker when it is idle; only the first asks.
// Marks of the pool while in the pool:
//   claim()    queued or running on a worker (a claimed member is never queued again);
//   release()  its doTask ended (SocketPool::taskDone);
//   keepKick() a kick that found it claimed, which takeKick() gives back at the end of
//              its doTask, so that no wake-up is lost.
// And of the connection itself: hold() leaves its frames unread until resume().
#pragma once
#include <atomic>
#include <cstdint>

class MemberState {
 public:
  enum Phase : uint32_t { kOutside = 0, kInPool = 1, kTakenApart = 2 };

  Phase phase() const { return static_cast<Phase>(word_.load() & kPhaseMask); }
  void join() { setPhase(kInPool); }
  // Taken apart: claimed for good, so nothing queues it again.
  void leave() {
    setPhase(kTakenApart);
    word_.fetch_or(kClaimed);
  }

  // True when this call claimed it.
  bool claim() { return (word_.fetch_or(kClaimed) & kClaimed) == 0; }
  void release() { word_.fetch_and(~kClaimed); }
  bool claimed() const { return (word_.load() & kClaimed) != 0; }
  void keepKick() { word_.fetch_or(kKickKept); }
  bool takeKick() { return (word_.fetch_and(~kKickKept) & kKickKept) != 0; }

  void askClose() { word_.fetch_or(kClosing); }
  bool closing() const { return (word_.load() & kClosing) != 0; }
  // True for the first caller.
  bool askRemoval() { return (word_.fetch_or(kRemoval) & kRemoval) == 0; }
  bool removalAsked() const { return (word_.load() & kRemoval) != 0; }

  void hold() { word_.fetch_or(kHolding); }
  void resume() { word_.fetch_and(~kHolding); }
  bool holding() const { return (word_.load() & kHolding) != 0; }

 private:
  static constexpr uint32_t kPhaseMask = 0x3;
  static constexpr uint32_t kClaimed = 0x4;
  static constexpr uint32_t kKickKept = 0x8;
  static constexpr uint32_t kClosing = 0x10;
  static constexpr uint32_t kRemoval = 0x20;
  static constexpr uint32_t kHolding = 0x40;

  void setPhase(Phase phase) {
    uint32_t seen = word_.load();
    while (!word_.compare_exchange_weak(seen, (seen & ~kPhaseMask) | phase)) {
    }
  }

  std::atomic<uint32_t> word_{kOutside};
};
