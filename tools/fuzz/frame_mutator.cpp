#include "tools/fuzz/frame_mutator.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace fuzz {
namespace {

constexpr size_t kHeader = 5;
constexpr uint32_t kFirstStep = 64 * 1024;  // the receive buffer's first size, doubled as bytes arrive
constexpr uint32_t kLargest = 8u * 1024 * 1024;

uint32_t lengthAt(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + 1 + i])) << (8 * i);
  return v;
}
void setLength(std::string& in, size_t at, uint32_t length) {
  for (int i = 0; i < 4; ++i) in[at + 1 + i] = static_cast<char>(length >> (8 * i));
}

// Where each frame starts and where what it declares (or the input) ends.
struct Frame {
  size_t start;
  size_t end;
};
std::vector<Frame> framesOf(const std::string& in, size_t prefix) {
  std::vector<Frame> frames;
  for (size_t at = prefix; at + kHeader <= in.size();) {
    const size_t end = at + kHeader + std::min<size_t>(lengthAt(in, at), in.size() - at - kHeader);
    frames.push_back({at, end});
    at = end;
  }
  return frames;
}

class Mutation {
 public:
  Mutation(std::string& in, size_t maxSize, unsigned int seed) : in_(in), maxSize_(maxSize), random_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // A body length for a frame that may take up to room bytes: one time in 32 beside one
  // of the buffer's first doubling steps (64, 128 or 256 KiB), else up to twice the old
  // one and a bit (large inputs are slow ones: most stay small).
  size_t newLength(size_t old, size_t room) {
    size_t length;
    if (below(32) == 0) {
      const size_t step = static_cast<size_t>(kFirstStep) << below(3);
      length = step - 1 + below(3);
    } else {
      length = 1 + below(2 * old + 64);
    }
    return std::min(length, room);
  }

  bool resize(const Frame& f) {
    const size_t body = f.end - f.start - kHeader;
    const size_t room = maxSize_ - (in_.size() - body);
    const size_t length = newLength(body, std::min<size_t>(room, kLargest));
    if (length == 0) return false;
    std::string grown = in_.substr(f.start + kHeader, body);
    if (grown.empty()) grown.assign(1, static_cast<char>(below(256)));
    // Longer: the body repeated (records stay records) or one byte over and over.
    if (below(2) == 0)
      while (grown.size() < length) grown += grown.substr(0, length - grown.size());
    else
      grown.append(length > grown.size() ? length - grown.size() : 0, static_cast<char>(below(256)));
    grown.resize(length);
    in_.replace(f.start + kHeader, body, grown);
    setLength(in_, f.start, static_cast<uint32_t>(length));
    return true;
  }

  bool repeat(const Frame& f) {
    if (in_.size() + (f.end - f.start) > maxSize_) return false;
    in_.insert(f.end, in_.substr(f.start, f.end - f.start));
    return true;
  }

  bool cutShort(const Frame& f) {
    if (f.end - f.start <= kHeader) return false;
    in_.resize(f.start + kHeader + below(f.end - f.start - kHeader));
    return true;
  }

  bool declareMore(const Frame& f) {
    const uint32_t body = static_cast<uint32_t>(f.end - f.start - kHeader);
    if (body >= kLargest) return false;
    setLength(in_, f.start, body + 1 + static_cast<uint32_t>(below(kLargest - body)));
    in_.resize(f.end);  // what follows would be read as its body
    return true;
  }

  bool pack(const Frame& f) {
    if (f.end - f.start <= kHeader || static_cast<uint8_t>(in_[f.start]) != 0xE3) return false;
    const std::string fields = in_.substr(f.start + kHeader + 1, f.end - f.start - kHeader - 1);
    uLongf length = compressBound(fields.size());
    std::string stream(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(stream.data()), &length,
                  reinterpret_cast<const Bytef*>(fields.data()), fields.size(),
                  static_cast<int>(below(10))) != Z_OK)
      return false;
    stream.resize(length);
    std::string packed = std::string(1, '\xD4') + std::string(4, '\0') + in_[f.start + kHeader] + stream;
    setLength(packed, 0, static_cast<uint32_t>(stream.size() + 1));
    if (in_.size() - (f.end - f.start) + packed.size() > maxSize_) return false;
    in_.replace(f.start, f.end - f.start, packed);
    return true;
  }

  bool append() {
    if (in_.size() + kHeader + 1 > maxSize_) return false;
    const size_t at = in_.size();
    in_ += std::string(1, '\xE3') + std::string(4, '\0') + static_cast<char>(below(256));
    setLength(in_, at, 1);
    return resize(Frame{at, in_.size()});
  }

 private:
  std::string& in_;
  size_t maxSize_;
  std::minstd_rand random_;
};

}  // namespace

size_t mutateFrames(uint8_t* data, size_t size, size_t maxSize, unsigned int seed, size_t prefix) {
  std::string in(reinterpret_cast<const char*>(data), size);
  Mutation m(in, maxSize, seed);
  if (size < prefix || size > maxSize || m.below(2) == 0) return LLVMFuzzerMutate(data, size, maxSize);
  const std::vector<Frame> frames = framesOf(in, prefix);
  bool changed;
  if (frames.empty()) {
    changed = m.append();
  } else {
    const Frame f = frames[m.below(frames.size())];
    switch (m.below(8)) {
      case 0:
      case 1:
      case 2:
        changed = m.resize(f);
        break;
      case 3:
        changed = m.repeat(f);
        break;
      case 4:
        changed = m.cutShort(f);
        break;
      case 5:
        changed = m.declareMore(f);
        break;
      case 6:
        changed = m.pack(f);
        break;
      default:
        changed = m.append();
        break;
    }
  }
  if (!changed || in.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, in.data(), in.size());
  return in.size();
}

}  // namespace fuzz
