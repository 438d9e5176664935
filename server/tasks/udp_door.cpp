#include "server/tasks/udp_door.h"

UDPDoor::UDPDoor(socketpool* pool, int32_t, int)
    : Connection(nullptr, pool), inStream_(nullptr, 0, 0), outStream_(nullptr, 0, 0) {}
UDPDoor::~UDPDoor() = default;
void UDPDoor::doTask(socketpool*) {}
bool UDPDoor::isReady() { return false; }
int UDPDoor::reply(uint32_t) { return -1; }
