// ClientList: the client connections in the order they were added, as an intrusive
// doubly linked list: each connection carries its own links (ClientList::Links), so
// adding and removing are O(1) whatever the crowd and need no memory. A connection is
// in at most one list. Not locked: the client table guards it with its client-list lock.
#pragma once

class ClientConnection;

class ClientList {
 public:
  // A connection's place in the list; owned by the connection, changed by the list.
  struct Links {
    ClientConnection* prev = nullptr;
    ClientConnection* next = nullptr;
    bool listed = false;
  };

  ClientList() = default;
  // Adds client at the end (a listed one is left where it is); O(1).
  void append(ClientConnection* client);
  // Takes client out; false when it was not listed. O(1).
  bool remove(ClientConnection* client);
  static bool contains(const ClientConnection* client);
  int count() const { return count_; }
  // Walk: for (ClientConnection* c = list.first(); c != nullptr; c = ClientList::next(c))
  ClientConnection* first() const { return first_; }
  static ClientConnection* next(const ClientConnection* client);

  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

 private:
  ClientConnection* first_ = nullptr;
  ClientConnection* last_ = nullptr;
  int count_ = 0;
};
