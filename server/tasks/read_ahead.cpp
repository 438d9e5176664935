/*
 * Serves frame reads from a window (data_, begin_, end_) over the earlier spill or the thread's
 * scratch, and asks the socket only once that window is empty. Call keepHeld() before another
 * ReadAhead reads on the same thread, as it would overwrite the scratch.
 */
#include "server/tasks/read_ahead.h"

#include <cstring>

#include "i4min/network/address.h"
#include "i4min/network/socket.h"

namespace {

// Each worker's scratch: a plain array, so that the thread registers nothing for it.
thread_local uint8_t scratch[ReadAhead::kScratchBytes];

}  // namespace

ReadAhead::ReadAhead(i4_socket* socket, std::unique_ptr<std::string>& spill)
    : socket_(socket), spill_(spill) {
  if (spill_ != nullptr && !spill_->empty()) {
    // The move leaves spill_ null for keepHeld() to fill, while served_ keeps the bytes under
    // data_ alive.
    served_ = std::move(spill_);
    data_ = reinterpret_cast<const uint8_t*>(served_->data());
    end_ = static_cast<uint32_t>(served_->size());
  }
}

uint32_t ReadAhead::read(void* out, uint32_t count) {
  if (count == 0) return 0;
  if (begin_ == end_) {
    if (drained_) return 0;  // the kernel had nothing more a moment ago
    served_.reset();
    if (count >= kScratchBytes) {
      const uint32_t got = socket_->read(out, count);
      if (got != I4_SOCKET_ERROR) drained_ = got < count;
      return got;
    }
    const uint32_t got = socket_->read(scratch, kScratchBytes);
    if (got == I4_SOCKET_ERROR || got == 0) return got;
    drained_ = got < kScratchBytes;
    data_ = scratch;
    begin_ = 0;
    end_ = got;
  }
  // May give less than count even if the socket has more; the caller reads again. A 5-byte header
  // out of 105 received leaves 100 held.
  const uint32_t n = count < end_ - begin_ ? count : end_ - begin_;
  std::memcpy(out, data_ + begin_, n);
  begin_ += n;
  return n;
}

bool ReadAhead::keepHeld() {
  if (begin_ == end_) return false;
  spill_ = std::make_unique<std::string>(reinterpret_cast<const char*>(data_ + begin_), end_ - begin_);
  // Empties the window, so a second call returns false and leaves the spill as it is.
  begin_ = end_;
  return true;
}
