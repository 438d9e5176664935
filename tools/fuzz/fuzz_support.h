// Shared pieces of the fuzz targets: a quiet output channel that still formats every
// message (so a bad format argument shows up under the sanitizers), the check that
// stops a run when an invariant breaks, byte-string builders for inputs and seeds, a
// growing memory stream that frees itself, and a few fixed file records to judge
// search trees against. Each fuzz process is single-threaded unless a target says so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"

class ClientConnection;
class Meta;
class SearchNode;

namespace fuzz {

// Installs the quiet channel (verbose on, so verbose messages are formatted too) and
// fills the tag table. Call from every target's first input; idempotent.
void setUp();

// Whether each input is played twice, on the state kept from the inputs before and on
// state made new for it, the two to give the same answers: on in the replay driver,
// and in a fuzzing run when the environment has FUZZ_TWINS=1.
bool twinRuns();
void setTwinRuns(bool on);

// Stops the run with a report when an invariant does not hold.
#define FUZZ_CHECK(condition)                                       \
  do {                                                              \
    if (!(condition)) ::fuzz::fail(#condition, __FILE__, __LINE__); \
  } while (0)
[[noreturn]] void fail(const char* what, const char* file, int line);

// A memory stream that grows in 1024-byte steps; its buffer is freed with it.
class GrowingStream {
 public:
  GrowingStream();
  ~GrowingStream();
  i4_buffer_file& stream() { return stream_; }
  // What was written so far.
  std::string bytes() const;
  GrowingStream(const GrowingStream&) = delete;
  GrowingStream& operator=(const GrowingStream&) = delete;

 private:
  i4_buffer_file stream_;
};

// A read-only stream over bytes the caller keeps alive.
i4_buffer_file readStream(const uint8_t* data, size_t size);
i4_buffer_file readStream(const std::string& bytes);

// Little-endian fields and texts as they stand on the wire.
std::string u8(uint8_t value);
std::string u16(uint16_t value);
std::string u32(uint32_t value);
std::string text(const std::string& value);  // 16-bit length, then the bytes

// Tags in their byte form; a name of one character 0x01..0x17 names a well-known tag.
std::string intTag(const std::string& name, uint32_t value);
std::string stringTag(const std::string& name, const std::string& value);
std::string hashTag(const std::string& name, uint8_t fill);
// A record in its network form: hash filled with `key`, client ID, port, tags.
std::string recordBytes(uint8_t key, uint32_t clientId, uint16_t port, const std::vector<std::string>& tags);

// Has the connection offer these records (hash filled with a key each, and a name) as
// its client would, so that it withdraws them when it leaves.
void offerFiles(ClientConnection& client, const std::vector<std::pair<uint8_t, std::string>>& files);

// Search nodes in their byte form.
std::string boolNode(uint8_t op, const std::string& left, const std::string& right);
std::string anyStringNode(const std::string& value);
std::string stringTagNode(const std::string& value, const std::string& tagName);
std::string intCompareNode(int32_t value, uint8_t op, const std::string& tagName);
std::string allNode();

// How a search tree judges a record, worked out here from the node kinds' rules
// (substring of the value folded to small letters, exact stored tag names, signed
// comparisons, the five boolean operators) without the nodes' own matches().
bool referenceMatches(const SearchNode& node, Meta& record);

// Whether a frame body the server sends a client (opcode first) has exactly the shape
// of its message; at most kMaxRecordsListed records in a list, kMaxSourcesListed
// sources.
constexpr int kMaxRecordsListed = 201;
constexpr int kMaxSourcesListed = 230;
bool wellFormedServerMessage(const std::string& body);

// A few file records with names, sizes, types and an odd tag or two: what search trees
// and filters are judged against. Built once; owned by this module.
const std::vector<std::unique_ptr<Meta>>& sampleRecords();

}  // namespace fuzz
