#include "server/tasks/packet.h"

Packet::Packet() : body_(nullptr, 0, kGrowth) {}
Packet::Packet(uint32_t) : body_(nullptr, 0, kGrowth) {}
Packet::~Packet() = default;
int Packet::send(i4_socket*, uint32_t& count) { count = 0; return kPacketFailed; }
int Packet::receive(i4_socket*, uint32_t& count) { count = 0; return kPacketFailed; }
void Packet::finish() {}
Packet* Packet::clone() const { return nullptr; }
void Packet::reset() {}
void Packet::setLengthField(uint32_t) {}

DatagramPacket::DatagramPacket(uint32_t n) : Packet(n) {}
int DatagramPacket::send(i4_socket*, uint32_t& count) { count = 0; return kPacketFailed; }
int DatagramPacket::sendTo(uint32_t, uint16_t) { return -1; }
