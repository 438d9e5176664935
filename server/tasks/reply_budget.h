// ReplyBudget: how many bytes of answers each address may still be sent, refilled at a
// steady rate up to one second's worth (a token bucket an address). A door that answers
// datagrams asks it before each answer, so that no one can have the server send a
// third party more than the budget by forging that party's address. Times are given by
// the caller (milliseconds of a steady clock). Used by one thread at a time (its door's).
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

class ReplyBudget {
 public:
  // True, and the bytes taken from ip's budget (unless only asked whether they fit, with
  // commit false), when they fit; false (nothing taken) otherwise. bytesPerSecond 0: no
  // budget, always true.
  bool take(uint32_t ip, uint32_t bytes, uint32_t bytesPerSecond, uint64_t nowMs, bool commit = true);

 private:
  struct Bucket {
    double left;
    uint64_t since;  // when left was worked out
  };
  // Addresses last seen this long ago hold a full budget again and are forgotten.
  static constexpr uint64_t kForgetAfterMs = 2000;
  static constexpr size_t kSweepAt = 4096;

  std::unordered_map<uint32_t, Bucket> buckets_;
};
