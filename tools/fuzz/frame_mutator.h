// The structure-aware mutation of the frame targets (packet_fuzz, connection_fuzz), whose
// inputs are a prefix of the target's own (flags, plan) and then TCP frames (marker,
// 32-bit body length, body). libFuzzer's own mutations seldom keep a length field true
// and never build a body of tens of kilobytes, so no input ever took the receive buffer
// past its first 64 KiB; half of the mutations here change one frame as a frame instead.
#pragma once
#include <cstddef>
#include <cstdint>

// libFuzzer's own mutation (the replay driver, which never mutates, has a stand-in).
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace fuzz {

// Mutates the size bytes at data (room for maxSize) whose frames start at prefix, and
// gives the new size. The frame mutations: a body resized (now and then to either side
// of one of the buffer's doubling steps, 64, 128 or 256 KiB, else up to twice its
// length) with its length field following; a frame repeated; a frame cut short by the
// end of the input; a length field declaring far more than follows; a plain frame
// packed (marker 0xD4, the opcode, the zlib stream of the fields); a new frame at the
// end.
size_t mutateFrames(uint8_t* data, size_t size, size_t maxSize, unsigned int seed, size_t prefix);

}  // namespace fuzz
