#include "server/tasks/door.h"

Door::Door(socketpool* pool, int32_t port) : Connection(nullptr, pool), listenPort_(port) {}
Door::~Door() = default;
void Door::doTask(socketpool*) {}
bool Door::isReady() { return false; }
bool Door::listen(int) { return false; }
bool ClientDoor::canAccept() { return true; }
Connection* ClientDoor::createConnection(i4_socket*, socketpool*) { return nullptr; }
Connection* AdminDoor::createConnection(i4_socket*, socketpool*) { return nullptr; }
