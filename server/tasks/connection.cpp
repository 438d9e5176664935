#include "server/tasks/connection.h"

Connection::Connection(i4_socket* socket, socketpool* pool) : socket_(socket), socketPool_(pool) {}
void Connection::doTask(socketpool*) {}
bool Connection::handleMessage(uint8_t, i4_file&) { return true; }
Connection* Connection::createLike(i4_socket*, socketpool*) { return nullptr; }
Connection::~Connection() = default;
void Connection::onRemoved() {}
bool Connection::canAccept() { return false; }
bool Connection::create() { return true; }
void Connection::reserved() {}
void Connection::destroy() { delete this; }
bool Connection::isReady() { return false; }
void Connection::onRegistered() {}
const i4_string& Connection::idText() { return idText_; }
void Connection::queuePacket(Packet*) {}
void Connection::peerAddressText(i4_string&) {}
void Connection::requestRemoval() {}
void Connection::discardQueue() {}
