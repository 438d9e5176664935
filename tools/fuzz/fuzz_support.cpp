#include "tools/fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"
#include "server/core/console_channel.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/search_node.h"
#include "server/service/client_connection.h"

// ASan keeps every distinct allocation and free stack it records for the whole run, and
// the recursive search trees give a new one for almost every tree shape: with its 30
// frames that store alone took search_node_fuzz from 0.2 to 1.5 GB in ten minutes. Stacks
// of 12 frames still reach from the allocation to the target's step; the stack of a
// fault itself is printed whole. ASAN_OPTIONS overrides this.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "malloc_context_size=12";
}

namespace fuzz {
namespace {

// Formats like the console channel, then drops the text.
class QuietChannel : public ConsoleChannel {
 public:
  // The implicit this counts as argument one, so 2 is the format and 3 the first value to print.
  void printLine(const char* format, ...) override OMBRIX_PRINTF(2, 3) {
    OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  }
  void printMessage(const char* format, ...) override OMBRIX_PRINTF(2, 3) {
    OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  }
  void printVerbose(const char* format, ...) override OMBRIX_PRINTF(2, 3) {
    OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  }
  void printRaw(const char* format, ...) override OMBRIX_PRINTF(2, 3) {
    OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  }
};

}  // namespace

// Targets call this for every input, so all calls after the first return at once.
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  // The channel is static because its address is handed to setCurrentChannel and has to stay valid
  // after this function returns.
  static QuietChannel channel;
  channel.setVerbose(true);
  setCurrentChannel(&channel);
  fillTagTable();
}

namespace {
bool twins = [] {
  const char* value = std::getenv("FUZZ_TWINS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}();
}  // namespace

bool twinRuns() { return twins; }
void setTwinRuns(bool on) { twins = on; }

// Writes to stderr directly, as the installed channel would drop the text. abort then ends the
// process, which libFuzzer reports as a crash on the current input.
void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

GrowingStream::GrowingStream() : stream_(nullptr, 0, 1024) {}
// The buffer goes away with this object, so a pointer taken from the stream must not be kept;
// bytes() returns a copy that may outlive it.
GrowingStream::~GrowingStream() { free4(stream_.buffer()); }
std::string GrowingStream::bytes() const {
  i4_buffer_file& s = const_cast<i4_buffer_file&>(stream_);
  return std::string(reinterpret_cast<const char*>(s.buffer()), s.size());
}

// Passes on the caller's pointer without making a copy, so the bytes must outlive the stream. The
// cast only fits the constructor's parameter; use the stream for reading.
i4_buffer_file readStream(const uint8_t* data, size_t size) {
  return i4_buffer_file(const_cast<uint8_t*>(data), static_cast<uint32_t>(size), 0);
}
// The string must stay alive and unchanged while the stream is in use, so give it a named string
// and not a temporary.
i4_buffer_file readStream(const std::string& bytes) {
  return readStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string u8(uint8_t value) { return std::string(1, static_cast<char>(value)); }
// Low byte first, and both characters are kept even when zero: u16(2) is 02 00.
std::string u16(uint16_t value) { return {static_cast<char>(value), static_cast<char>(value >> 8)}; }
// Shifting fixes the order as low byte first on any host: u32(0x04030201) is 01 02 03 04.
std::string u32(uint32_t value) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(value >> (8 * i));
  return s;
}
// The value is not zero-terminated; its 16-bit length comes first, so it must be shorter than
// 65536 bytes. text("abc") is 03 00 61 62 63.
std::string text(const std::string& value) { return u16(static_cast<uint16_t>(value.size())) + value; }

std::string intTag(const std::string& name, uint32_t value) { return u8(3) + text(name) + u32(value); }
std::string stringTag(const std::string& name, const std::string& value) {
  return u8(2) + text(name) + text(value);
}
// The 16 bytes have no length in front of them, unlike the value of a string tag.
std::string hashTag(const std::string& name, uint8_t fill) {
  return u8(1) + text(name) + std::string(16, fill);
}

// The fixed part is 16 + 4 + 2 + 4 = 26 bytes. The tag count is taken from the vector, so it
// agrees with the tags as long as each element is exactly one tag.
std::string recordBytes(uint8_t key, uint32_t clientId, uint16_t port, const std::vector<std::string>& tags) {
  std::string bytes(16, static_cast<char>(key));
  bytes += u32(clientId) + u16(port) + u32(static_cast<uint32_t>(tags.size()));
  for (const std::string& tag : tags) bytes += tag;
  return bytes;
}

void offerFiles(ClientConnection& client, const std::vector<std::pair<uint8_t, std::string>>& files) {
  std::string body = u32(static_cast<uint32_t>(files.size()));
  for (const auto& [key, name] : files)
    body += recordBytes(key, 0, 0, {stringTag(std::string(1, '\x01'), name)});
  i4_buffer_file in = readStream(body);
  client.handleMessage(0x15, in);
}

std::string boolNode(uint8_t op, const std::string& left, const std::string& right) {
  return u8(0) + u8(op) + left + right;
}
std::string anyStringNode(const std::string& value) { return u8(1) + text(value); }
// The searched text comes before the tag name, the reverse of stringTag.
std::string stringTagNode(const std::string& value, const std::string& tagName) {
  return u8(2) + text(value) + text(tagName);
}
// A negative value is sent as its two's complement bits, so -5 becomes FB FF FF FF.
std::string intCompareNode(int32_t value, uint8_t op, const std::string& tagName) {
  return u8(3) + u32(static_cast<uint32_t>(value)) + u8(op) + text(tagName);
}
std::string allNode() { return u8(4); }

namespace {

// Folds A to Z only and leaves other bytes alone, whatever the locale. The text must not be null;
// holds() checks that before calling.
std::string folded(const char* text) {
  std::string s = text;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A null name equals nothing, not even another null name. The comparison is case-sensitive.
bool sameName(const MetaTag& tag, const i4_string& name) {
  return !tag.name().is_null() && !name.is_null() && std::string(tag.name().c_str()) == name.c_str();
}

// Whether any string tag (of that name, when one is given) holds text in its value.
bool holds(Meta& record, const i4_string& text, const i4_string* name) {
  // Only the tag's value is folded, not this text: "song" is found in "Song One.MP3", but "Song"
  // is not. A null text counts as empty, and an empty text is held by any string tag considered
  // whose value is not null.
  const std::string needle = text.c_str() ? text.c_str() : "";
  // The list ends at a node whose item is null, not at a null node, so the item is tested before
  // it is used.
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
    auto* tag = static_cast<MetaTag*>(n->item);
    if (tag->type() != kTagKindString || (name && !sameName(*tag, *name))) continue;
    const char* value = static_cast<const char*>(tag->valuePtr());
    const std::string haystack = value ? folded(value) : std::string();
    // memmem is linear in the lengths, so the reference never stalls on a long text.
    if (value && (needle.empty() || memmem(haystack.data(), haystack.size(), needle.data(), needle.size())))
      return true;
  }
  return false;
}

// The comparison is signed, so -5 is less than 2. An operator outside the six matches nothing.
bool compares(int32_t a, uint32_t op, int32_t b) {
  switch (op) {
    case kCmpEqual:
      return a == b;
    case kCmpGreater:
      return a > b;
    case kCmpLess:
      return a < b;
    case kCmpGreaterEqual:
      return a >= b;
    case kCmpLessEqual:
      return a <= b;
    case kCmpNotEqual:
      return a != b;
    default:
      return false;
  }
}

}  // namespace

// Recurses over the tree without calling the nodes' own matches(), since sharing that code would
// hide its errors. A missing child counts as false, so kBoolAndNot without a right side gives the
// verdict of the left.
bool referenceMatches(const SearchNode& node, Meta& record) {
  switch (node.kind()) {
    case kSnBool: {
      const auto& b = static_cast<const SN_Bool&>(node);
      auto judge = [&record](const SearchNode* child) { return child && referenceMatches(*child, record); };
      switch (b.op()) {
        case kBoolAnd:
          return judge(b.left()) && judge(b.right());
        case kBoolOr:
          return judge(b.left()) || judge(b.right());
        case kBoolAndNot:
          return judge(b.left()) && !judge(b.right());
        case kBoolXor:
          return judge(b.left()) != judge(b.right());
        case kBoolNotAnd:
          return !judge(b.left()) && judge(b.right());
        default:
          return false;
      }
    }
    case kSnAnyString:
      return holds(record, static_cast<const SN_AnyString&>(node).text(), nullptr);
    case kSnStringTag: {
      const auto& t = static_cast<const SN_StringTag&>(node);
      return holds(record, t.text(), &t.tagName());
    }
    case kSnIntTagCompare: {
      const auto& c = static_cast<const SN_IntTagCompare&>(node);
      // Looks on past a tag that fails the comparison, because a later tag of the same name may
      // satisfy it. The kind is tested first, as the cast to MetaTagInt is valid only for integer
      // tags.
      for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
        auto* tag = static_cast<MetaTag*>(n->item);
        if (tag->type() == kTagKindInt && sameName(*tag, c.tagName()) &&
            compares(static_cast<MetaTagInt*>(tag)->value(), c.op(), c.value()))
          return true;
      }
      return false;
    }
    case kSnAll:
      return true;
    default:
      fail("unknown node kind", __FILE__, __LINE__);
  }
}

// Reads the whole body of one queued answer as its opcode says; false when it does
// not have that shape.
bool wellFormedServerMessage(const std::string& body) {
  if (body.empty()) return false;
  std::string copy = body;
  // The stream starts after the opcode, so size and tell() both leave that byte out.
  i4_buffer_file in(copy.data() + 1, static_cast<uint32_t>(copy.size() - 1), 0);
  const uint32_t size = static_cast<uint32_t>(copy.size() - 1);
  try {
    switch (static_cast<uint8_t>(body[0])) {
      case 0x40:  // ID, then the server's flags while compression is on (only bit 0x01)
        read_32(in);
        // The second word is read only while compression is on. With it off, an extra word stays
        // unread and fails the length test at the end.
        if (serverSettings()->compression_ && read_32(in) != 0x01) return false;
        break;
      case 0x36:  // callback failed
      case 0x3C:  // member left
        read_32(in);
        break;
      case 0x34:  // server status
        read_32(in);
        read_32(in);
        break;
      case 0x35:  // callback requested
        read_32(in);
        read_16(in);
        break;
      case 0x38: {  // text
        i4_string text(in);
        break;
      }
      case 0x3A: {  // room text
        read_32(in);
        i4_string text(in);
        break;
      }
      case 0x32: {  // server list
        const uint8_t n = read_8(in);
        // An entry is a 4-byte address and a 2-byte port, so two servers need 1 + 12 = 13 bytes.
        // The entries are not examined; the seek moves past them for the final test.
        if (size != 1u + 6u * n) return false;
        in.seek(size);
        break;
      }
      case 0x42: {  // sources
        uint8_t hash[16];
        readAll(in, hash, 16);
        const uint8_t n = read_8(in);
        // The hash and the count take 17 bytes, so one source makes 23. An answer with no sources
        // is refused.
        if (n == 0 || n > kMaxSourcesListed || size != 17u + 6u * n) return false;
        in.seek(size);
        break;
      }
      case 0x33:    // search results, then the more flag
      case 0x43:    // user search results
      case 0x3D: {  // room members
        FileList list;
        const bool ok = list.fromNetwork(in);
        const int count = list.count();
        // The count is taken before this empties the list. Records are released before any return,
        // as a failed read can leave some behind.
        list.deleteAll();
        if (!ok || count > kMaxRecordsListed) return false;
        if (body[0] == 0x33 && read_8(in) > 1) return false;
        break;
      }
      case 0x3F: {  // user info
        const uint8_t found = read_8(in);
        if (found > 1) return false;
        if (found == 1) {
          Meta record;
          if (!record.fromNetwork(in)) return false;
        }
        break;
      }
      case 0x41:    // server identity
      case 0x3B: {  // member joined
        Meta record;
        if (!record.fromNetwork(in)) return false;
        break;
      }
      case 0x39: {  // room list
        const uint8_t n = read_8(in);
        for (int i = 0; i < n; ++i) {
          i4_string name(in);
          read_16(in);
          read_16(in);
        }
        break;
      }
      default:
        return false;
    }
  } catch (const i4_err&) {
    return false;
  }
  // Leftover bytes make the message malformed: a 0x36 body of six bytes stops at 4 while size is
  // 5.
  return in.tell() == size;
}

// Built on the first call and shared by all later inputs, so callers must leave the records
// unchanged. It runs setUp() itself and can be called before a target has done so.
const std::vector<std::unique_ptr<Meta>>& sampleRecords() {
  static const std::vector<std::unique_ptr<Meta>> records = [] {
    setUp();
    std::vector<std::unique_ptr<Meta>> v;
    auto make = [&v](const char* name, int32_t size, const char* type, const char* format) {
      auto record = std::make_unique<Meta>();
      record->setName(name);
      record->setTagById(kTagSize, &size);
      if (type) record->setTagById(kTagType, type);
      if (format) record->setTagById(kTagFormat, format);
      v.push_back(std::move(record));
    };
    make("Song One.MP3", 4000000, "Audio", "mp3");
    // The negative size lets a signed comparison differ from an unsigned one.
    make("holiday video", -5, "Video", "avi");
    make("", 0, nullptr, nullptr);
    make("report 2001 final.doc", 1000, "Doc", "doc");
    // A record with odd tags: an unnamed string, a named integer, a hash, and a
    // second Size tag of the wrong kind.
    auto odd = std::make_unique<Meta>();
    odd->addTag(makeTag(kTagKindString, nullptr, "nameless value"));
    int32_t seven = 7;
    odd->addTag(makeTag(kTagKindInt, "count", &seven));
    odd->addTag(makeTagById(kTagPartHash, nullptr));
    // An integer comparison on Size has to pass this tag by: the name agrees, but the kind is a
    // string.
    odd->addTag(makeTag(kTagKindString, tagIdText(kTagSize), "12"));
    v.push_back(std::move(odd));
    return v;
  }();
  return records;
}

}  // namespace fuzz
