// Builders of the messages the server sends to clients (the opcodes are in
// server/core/opcodes.h). Each builder gives a new Packet ready for a send queue (the caller hands it
// on). Record builders read the records they are given: the caller holds whatever
// lock guards them. Any thread.
#pragma once
#include <cstdint>
#include <optional>

#include "server/core/opcodes.h"
#include "server/search/file_index.h"

class FileList;
class i4_file;
class Meta;
class Packet;

// Longest text a string field carries (its 16-bit length never holds 65535).
constexpr uint32_t kMaxWireText = 65534;

// Writes text as a string field, cut to kMaxWireText bytes; null writes length 0.
void writeWireText(i4_file& out, const char* text);

// 0x38: one text line shown to the user.
Packet* makeTextMessage(const char* text);
// 0x40: the client's ID; with serverFlags, the server's flags after it (what the server
// can do beside the plain protocol, FrameCodec::kCompressionFlag).
Packet* makeIdMessage(uint32_t id, std::optional<uint32_t> serverFlags = std::nullopt);
// 0x34: number of client connections and of publications.
Packet* makeServerStatus(uint32_t clients, uint32_t files);
// 0x35: a client with this ID (its address) and port asks to be called back.
Packet* makeCallbackRequested(uint32_t askerId, uint16_t askerPort);
// 0x36: the callback target could not be asked.
Packet* makeCallbackFailed(uint32_t targetId);
// opcode followed by one record in network form (0x3B, 0x41).
Packet* makeRecordMessage(uint8_t opcode, Meta& record);
// opcode followed by a record list in network form (0x33 without its flag, 0x3D, 0x43).
// The packet is not finished when more fields are to follow: call finish() after them.
Packet* makeRecordListMessage(uint8_t opcode, FileList& records);
// The same for index entries found by a search (the index's lock held while it runs).
Packet* makeFoundFilesMessage(uint8_t opcode, const FoundFiles& found);
