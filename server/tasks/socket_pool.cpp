#include "server/tasks/socket_pool.h"

socketpool::~socketpool() = default;
void socketpool::start() {}
void socketpool::run() {}
void socketpool::add(Connection*) {}
void socketpool::remove(Connection*) {}
Connection* socketpool::takeReady() { return nullptr; }
Connection* socketpool::waitReady(uint32_t) { return nullptr; }
void socketpool::destroyAll() {}
void socketpool::applyPendingChanges() {}
