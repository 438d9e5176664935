/*
 * Links and unlinks connections through pointers stored in the connections themselves; the listed
 * flag decides whether append or remove does anything, so repeating either call changes nothing.
 */
#include "server/service/client_list.h"

#include "server/service/client_connection.h"

void ClientList::append(ClientConnection* client) {
  Links& links = client->listLinks();
  if (links.listed) return;
  links.listed = true;
  links.prev = last_;
  links.next = nullptr;
  if (last_ != nullptr)
    last_->listLinks().next = client;
  else
    first_ = client;
  last_ = client;
  ++count_;
}

bool ClientList::remove(ClientConnection* client) {
  Links& links = client->listLinks();
  if (!links.listed) return false;
  if (links.prev != nullptr)
    links.prev->listLinks().next = links.next;
  else
    first_ = links.next;
  if (links.next != nullptr)
    links.next->listLinks().prev = links.prev;
  else
    last_ = links.prev;
  // Clears both neighbours along with listed, so a walk must read next before it removes its
  // current client.
  links = Links();
  --count_;
  return true;
}

bool ClientList::contains(const ClientConnection* client) {
  return const_cast<ClientConnection*>(client)->listLinks().listed;
}

ClientConnection* ClientList::next(const ClientConnection* client) {
  return const_cast<ClientConnection*>(client)->listLinks().next;
}
