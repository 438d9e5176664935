/*
 * Decodes the bodies of server messages into plain structures and turns those, or whole frames,
 * into printable text. A reader puts a stream over the body and takes the fields in the order they
 * were sent; where a read can raise i4_err, the catch block makes it a false result. Record lists
 * are first read into a FileList, whose records then pass to the caller's vector. frameText sits
 * on top: it picks the reader by opcode and formats what the reader filled in.
 */
#include "tools/client/server_messages.h"

#include <cstdio>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/network/address.h"
#include "i4min/string/string.h"
#include "server/records/file_list.h"
#include "tools/client/byte_stream.h"
#include "tools/client/file_size.h"

namespace {

// A null string becomes an empty one. The length is passed along so that zero bytes inside the
// text do not cut it.
std::string readString(i4_file& stream) {
  i4_string text(stream);
  return text.c_str() ? std::string(text.c_str(), text.length()) : std::string();
}

// Moves the records of a list that owns them into out.
void takeRecords(FileList& list, Records& out) {
  // The list ends at a node whose item is null, so the test is on the item and not on the node.
  for (PtrList::Node* n = list.records().head(); n->item; n = n->next)
    out.emplace_back(static_cast<Meta*>(n->item));
  // The records now belong to out, so the list must let go of them before it is destroyed.
  list.clear();
}

bool readListFrom(ByteStream& stream, Records& out) {
  FileList list;
  bool ok = list.fromNetwork(stream);
  if (!ok) {
    // A list that breaks off may already hold some records. They are dropped here, and out gets
    // nothing, because takeRecords runs only after the whole list has parsed.
    list.deleteAll();
    return false;
  }
  takeRecords(list, out);
  return true;
}

}  // namespace

bool readRecordList(const std::vector<uint8_t>& body, Records& out) {
  ByteStream stream(body);
  return readListFrom(stream, out);
}

// The body is a record list followed by one byte that tells whether more results wait. When that
// byte is missing, out is cleared completely, including records the caller had in it before, so
// pass an empty vector.
bool readSearchResults(const std::vector<uint8_t>& body, Records& out, bool& more) {
  ByteStream stream(body);
  if (!readListFrom(stream, out)) return false;
  try {
    more = read_8(stream) != 0;
    return true;
  } catch (const i4_err&) {
    out.clear();
    return false;
  }
}

bool readRecord(const std::vector<uint8_t>& body, Meta& out) {
  ByteStream stream(body);
  return out.fromNetwork(stream);
}

bool readUserInfo(const std::vector<uint8_t>& body, bool& found, Meta& out) {
  ByteStream stream(body);
  try {
    found = read_8(stream) != 0;
  } catch (const i4_err&) {
    return false;
  }
  // A user that was not found is still a good message: the result is true, found is false and out
  // is not touched. Callers have to check both.
  return !found || out.fromNetwork(stream);
}

// The layout is a 16-byte hash, a one-byte count, then 6 bytes for each source (ID 4, port 2), so
// two sources take 16 + 1 + 12 = 29 bytes. The count limits a message to 255 sources. After false,
// out may be partly filled.
bool readSources(const std::vector<uint8_t>& body, SourceList& out) {
  ByteStream stream(body);
  try {
    readAll(stream, out.hash, 16);
    uint8_t n = read_8(stream);
    out.sources.clear();
    for (uint8_t i = 0; i < n; ++i) {
      Endpoint e;
      e.id = read_32(stream);
      e.port = read_16(stream);
      out.sources.push_back(e);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

// Same count and 6-byte entries as in readSources, but without a hash in front. Old entries go
// once the count has been read; entries read before a cut remain in out.
bool readServerList(const std::vector<uint8_t>& body, std::vector<Endpoint>& out) {
  ByteStream stream(body);
  try {
    uint8_t n = read_8(stream);
    out.clear();
    for (uint8_t i = 0; i < n; ++i) {
      Endpoint e;
      e.id = read_32(stream);
      e.port = read_16(stream);
      out.push_back(e);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool readRooms(const std::vector<uint8_t>& body, std::vector<RoomInfo>& out) {
  ByteStream stream(body);
  try {
    uint8_t n = read_8(stream);
    out.clear();
    for (uint8_t i = 0; i < n; ++i) {
      RoomInfo room;
      room.name = readString(stream);
      // The member count comes before the room's ID. Both have 16 bits, so swapping these reads
      // would still parse but give wrong values.
      room.members = read_16(stream);
      room.id = read_16(stream);
      out.push_back(room);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

// The sender may already be set when the text after it fails to read, so use neither unless the
// result is true.
bool readRoomMessage(const std::vector<uint8_t>& body, uint32_t& sender, std::string& text) {
  ByteStream stream(body);
  try {
    sender = read_32(stream);
    text = readString(stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool readText(const std::vector<uint8_t>& body, std::string& text) {
  ByteStream stream(body);
  try {
    text = readString(stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool readU32(const std::vector<uint8_t>& body, uint32_t& value) {
  ByteStream stream(body);
  try {
    value = read_32(stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool readStatus(const std::vector<uint8_t>& body, ServerStatus& out) {
  ByteStream stream(body);
  try {
    out.clients = read_32(stream);
    out.files = read_32(stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool readEndpoint(const std::vector<uint8_t>& body, Endpoint& out) {
  ByteStream stream(body);
  try {
    out.id = read_32(stream);
    out.port = read_16(stream);
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

std::string dottedIp(uint32_t ip) {
  char text[kDottedIpSize];
  // The return value is copied into a std::string before the local buffer goes away.
  return i4_dotted_ip(ip, text);
}

// The limit is 16777215: ID 51 prints as 51, while 16777216 is the first to print as an address.
std::string idText(uint32_t id) { return id > 0xFFFFFF ? dottedIp(id) : std::to_string(id); }

// Reads exactly 16 bytes and gives 32 small hex digits, high half first: 0xA5 becomes a5.
std::string hexHash(const uint8_t* hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kDigits[hash[i] >> 4];
    text += kDigits[hash[i] & 15];
  }
  return text;
}

std::string recordText(Meta& record) {
  std::string line =
      hexHash(record.hash()) + " " + idText(record.clientId()) + ":" + std::to_string(record.port());
  // The Size tag shows the whole size; a high-half tag is folded into it.
  uint64_t size = 0;
  // Null when there is no usable size; the loop then prints a Size tag like any other.
  MetaTag* sizeTag = fileSize(record, size) ? record.findTag(tagIdText(kTagSize)) : nullptr;
  const MetaTag* highTag = sizeHighTag(record);
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
    MetaTag* tag = static_cast<MetaTag*>(n->item);
    // highTag may be null, which matches nothing, as the loop ends at a null item.
    if (tag == highTag) continue;
    char value[256] = {};
    if (tag == sizeTag) std::snprintf(value, sizeof value, "%llu", static_cast<unsigned long long>(size));
    // The buffer has two uses: it holds the whole size for the Size tag, and is working space for
    // valueText for the others. Since text may point into it, it must live until the line has been
    // extended.
    const char* text = tag == sizeTag ? value : tag->valueText(value, sizeof value);
    const char* name = getName(*tag);
    line += "  ";
    // A tag without a name shows as ?, and one without a value text has nothing after the equals
    // sign.
    line += name ? name : "?";
    line += "=";
    line += text ? text : "";
  }
  return line;
}

namespace {

std::string recordsText(const char* title, Records& records) {
  std::string text = std::string(title) + ": " + std::to_string(records.size()) + " records";
  for (auto& record : records) text += "\n  " + recordText(*record);
  return text;
}

// The line break stands before each entry, so an empty list adds nothing and the last line has no
// trailing break.
std::string endpointsText(const std::vector<Endpoint>& list) {
  std::string text;
  for (const Endpoint& e : list) text += "\n  " + idText(e.id) + ":" + std::to_string(e.port);
  return text;
}

}  // namespace

// Formats one frame by its opcode. Records and lists live in the case that reads them and are
// freed on return, so the text is all that remains.
std::string frameText(const Frame& frame) {
  const std::vector<uint8_t>& body = frame.body;
  // Built before the switch so that any case whose reader fails can return it.
  const std::string bad = "malformed message 0x" + [&] {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", frame.opcode);
    return std::string(hex);
  }();
  switch (frame.opcode) {
    case kOpText: {
      std::string text;
      if (!readText(body, text)) return bad;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return "text: " + text;
    }
    case kOpIdAssignment: {
      uint32_t id;
      // id has no starting value; the condition runs first, so id is used only after a good read.
      // High and low split at the same limit as in idText.
      return readU32(body, id) ? "id: " + idText(id) + (id > 0xFFFFFF ? " (high)" : " (low)") : bad;
    }
    case kOpServerStatus: {
      ServerStatus status;
      if (!readStatus(body, status)) return bad;
      return "status: " + std::to_string(status.clients) + " users, " + std::to_string(status.files) +
             " files";
    }
    case kOpSearchResults: {
      Records records;
      bool more = false;
      if (!readSearchResults(body, records, more)) return bad;
      return recordsText("results", records) + (more ? "\nmore results pending" : "");
    }
    case kOpUserSearchResults: {
      Records records;
      return readRecordList(body, records) ? recordsText("users", records) : bad;
    }
    case kOpRoomMembers: {
      Records records;
      return readRecordList(body, records) ? recordsText("members", records) : bad;
    }
    // Both messages carry a single record as their body and differ only in the word put in front.
    case kOpServerIdentity:
    case kOpMemberJoined: {
      Meta record;
      if (!readRecord(body, record)) return bad;
      return std::string(frame.opcode == kOpServerIdentity ? "server: " : "joined: ") + recordText(record);
    }
    case kOpUserInfo: {
      Meta record;
      bool found = false;
      if (!readUserInfo(body, found, record)) return bad;
      return found ? "user: " + recordText(record) : "user: not found";
    }
    case kOpSources: {
      SourceList list;
      if (!readSources(body, list)) return bad;
      return "sources of " + hexHash(list.hash) + ": " + std::to_string(list.sources.size()) +
             endpointsText(list.sources);
    }
    case kOpServerList: {
      std::vector<Endpoint> list;
      if (!readServerList(body, list)) return bad;
      return "servers: " + std::to_string(list.size()) + endpointsText(list);
    }
    case kOpRoomList: {
      std::vector<RoomInfo> rooms;
      if (!readRooms(body, rooms)) return bad;
      std::string text = "rooms: " + std::to_string(rooms.size());
      for (const RoomInfo& r : rooms)
        text += "\n  " + std::to_string(r.id) + " " + r.name + " (" + std::to_string(r.members) + " members)";
      return text;
    }
    case kOpRoomMessage: {
      uint32_t sender;
      std::string text;
      if (!readRoomMessage(body, sender, text)) return bad;
      return "chat " + idText(sender) + ": " + text;
    }
    case kOpMemberLeft: {
      uint32_t id;
      return readU32(body, id) ? "left: " + idText(id) : bad;
    }
    case kOpCallbackRequested: {
      Endpoint e;
      return readEndpoint(body, e) ? "callback requested by " + idText(e.id) + ":" + std::to_string(e.port)
                                   : bad;
    }
    case kOpCallbackFailed: {
      uint32_t id;
      return readU32(body, id) ? "callback failed: " + idText(id) : bad;
    }
    // An opcode without a case is not treated as malformed; its number and body size are shown
    // instead.
    default: {
      char line[64];
      std::snprintf(line, sizeof line, "message 0x%02x, %zu bytes", frame.opcode, body.size());
      return line;
    }
  }
}
