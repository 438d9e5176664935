#include "server/service/client_messages.h"

#include "i4min/file/file.h"
#include "i4min/string/string.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/tasks/packet.h"

void writeWireText(i4_file& out, const char* text) {
  uint32_t length = i4_strlen(text);
  // The length field has 16 bits, so the text is cut before the cast and the prefix matches the
  // bytes that follow.
  if (length > kMaxWireText) length = kMaxWireText;
  write_16(out, static_cast<uint16_t>(length));
  if (length) out.write(text, length);
}

Packet* makeTextMessage(const char* text) {
  uint32_t length = i4_strlen(text);
  // Same cut as in writeWireText, so "abc" gives 1 + 2 + 3 = 6 bytes.
  if (length > kMaxWireText) length = kMaxWireText;
  Packet* packet = new Packet(1 + 2 + length);
  write_8(packet->body(), kOpTextMessage);
  writeWireText(packet->body(), text);
  packet->finish();
  return packet;
}

Packet* makeIdMessage(uint32_t id, std::optional<uint32_t> serverFlags) {
  // Opcode and ID take 5 bytes, the flags 4 more; flags of 0 are still sent, only an absent value
  // shortens the message.
  Packet* packet = new Packet(serverFlags ? 9 : 5);
  write_8(packet->body(), kOpIdAssignment);
  write_32(packet->body(), id);
  if (serverFlags) write_32(packet->body(), *serverFlags);
  return packet;
}

Packet* makeServerStatus(uint32_t clients, uint32_t files) {
  Packet* packet = new Packet(9);
  write_8(packet->body(), kOpServerStatus);
  write_32(packet->body(), clients);
  write_32(packet->body(), files);
  return packet;
}

Packet* makeCallbackRequested(uint32_t askerId, uint16_t askerPort) {
  Packet* packet = new Packet(7);
  write_8(packet->body(), kOpCallbackRequested);
  write_32(packet->body(), askerId);
  write_16(packet->body(), askerPort);
  return packet;
}

Packet* makeCallbackFailed(uint32_t targetId) {
  Packet* packet = new Packet(5);
  write_8(packet->body(), kOpCallbackFailed);
  write_32(packet->body(), targetId);
  return packet;
}

Packet* makeRecordMessage(uint8_t opcode, Meta& record) {
  Packet* packet = new Packet(1 + record.byteSize());
  write_8(packet->body(), opcode);
  record.toNetwork(packet->body());
  packet->finish();
  return packet;
}

Packet* makeFoundFilesMessage(uint8_t opcode, const FoundFiles& found) {
  // The page is gathered straight into what becomes the packet's body: room for records
  // of a usual size (it grows for larger ones) and the byte a caller may add after them.
  NetworkBytes page;
  page.reserve(2 + 4 + 128 * found.size());
  uint8_t* head = page.grow(5);
  head[0] = opcode;
  const uint32_t count = static_cast<uint32_t>(found.size());
  for (int i = 0; i < 4; ++i)
    head[1 + i] = static_cast<uint8_t>(count >> (8 * i));  // little-endian, as write_32
  // A page's records were read only in part by the search: the rest of each is fetched
  // a few results ahead of writing it.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < found.size() && i < kAhead; ++i) found[i]->prefetchRecord();
  for (size_t i = 0; i < found.size(); ++i) {
    if (i + kAhead < found.size()) found[i + kAhead]->prefetchRecord();
    found[i]->appendRecord(page);
  }
  if (page.size() == page.room()) page.reserve(page.size() + 1);
  const auto length = static_cast<uint32_t>(page.size());
  const auto capacity = static_cast<uint32_t>(page.room());
  return new Packet(page.release(), length, capacity);
}

Packet* makeRecordListMessage(uint8_t opcode, FileList& records) {
  // The records are read twice, for size and for content; searchUsers holds the client-list lock
  // across both.
  Packet* packet = new Packet(2 + records.byteSize());
  write_8(packet->body(), opcode);
  records.toNetwork(packet->body());
  packet->finish();
  return packet;
}
