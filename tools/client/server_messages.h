// Readers for the bodies of the messages the server sends to a client, and their text
// forms for printing. Every reader gives false when the body does not parse (too
// short, a bad record); it never raises. Records read here are owned by the caller.
// Any thread may call (no shared state).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/records/meta.h"
#include "tools/client/frame_socket.h"

// The opcodes of both protocols are the server's own.
#include "server/core/opcodes.h"

enum : uint8_t { kOpText = kOpTextMessage };

using Records = std::vector<std::unique_ptr<Meta>>;

// A client ID (or IPv4 address) with its port.
struct Endpoint {
  uint32_t id = 0;
  uint16_t port = 0;
};

struct SourceList {
  uint8_t hash[16] = {};
  std::vector<Endpoint> sources;
};

struct RoomInfo {
  std::string name;
  uint16_t members = 0;
  uint16_t id = 0;
};

struct ServerStatus {
  uint32_t clients = 0;
  uint32_t files = 0;
};

bool readRecordList(const std::vector<uint8_t>& body, Records& out);
bool readSearchResults(const std::vector<uint8_t>& body, Records& out, bool& more);
bool readRecord(const std::vector<uint8_t>& body, Meta& out);
bool readUserInfo(const std::vector<uint8_t>& body, bool& found, Meta& out);
bool readSources(const std::vector<uint8_t>& body, SourceList& out);
bool readServerList(const std::vector<uint8_t>& body, std::vector<Endpoint>& out);
bool readRooms(const std::vector<uint8_t>& body, std::vector<RoomInfo>& out);
bool readRoomMessage(const std::vector<uint8_t>& body, uint32_t& sender, std::string& text);
bool readText(const std::vector<uint8_t>& body, std::string& text);
bool readU32(const std::vector<uint8_t>& body, uint32_t& value);
bool readStatus(const std::vector<uint8_t>& body, ServerStatus& out);
bool readEndpoint(const std::vector<uint8_t>& body, Endpoint& out);

// "1.2.3.4" for an address; a low ID (at most 0xFFFFFF) as its decimal number.
std::string idText(uint32_t id);
std::string dottedIp(uint32_t ip);
std::string hexHash(const uint8_t* hash);
// One line: hash, source, then each tag as "Name=value"; Size shows the whole size,
// unsigned, with a high-half tag folded into it (see file_size.h).
std::string recordText(Meta& record);
// The message as printable lines (no trailing line end), e.g. "text: Hello".
std::string frameText(const Frame& frame);
