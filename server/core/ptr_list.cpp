/*
 * Keeps pointers in a ring of nodes that starts and ends at a sentinel inside the list object. The
 * sentinel's null item stops a walk, which is why null items are turned away, and tail_ names the
 * last node, or the sentinel when the list is empty. Every change of links must keep both true.
 * LockedPtrList runs the same operations under its lock, which has to be reentrant because base
 * methods such as addUnique and appendAll call other virtual methods that lock again.
 */
#include "server/core/ptr_list.h"

// The sentinel points at itself, so a walk over an empty list stops at once and the first node
// needs no special case.
PtrList::PtrList() : sentinel_{nullptr, &sentinel_}, tail_(&sentinel_) {}

PtrList::~PtrList() { PtrList::clear(); }

void PtrList::append(void* item) {
  if (!item) return;
  Node* node = new Node{item, &sentinel_};
  tail_->next = node;
  tail_ = node;
}

void PtrList::prepend(void* item) {
  if (!item) return;
  Node* node = new Node{item, sentinel_.next};
  sentinel_.next = node;
  // Only a list that was empty gets a new last node from a prepend.
  if (tail_ == &sentinel_) tail_ = node;
}

bool PtrList::addUnique(void* item) {
  if (contains(item)) return false;
  append(item);
  return true;
}

// Replaces the item at index in place; a negative index, or one at or past the end, appends
// instead.
void PtrList::set(int index, void* item) {
  if (!item) return;  // a null item would end every walk early
  if (index >= 0) {
    int position = 0;
    for (Node* n = sentinel_.next; n->item; n = n->next, ++position) {
      if (position == index) {
        n->item = item;
        return;
      }
    }
  }
  append(item);
}

// Index 0 prepends, and an index equal to the count lands behind the last node, which moves tail_.
// With [A, B], index 1 gives [A, X, B]; index 5 or -1 gives [A, B, X].
void PtrList::insertAt(int index, void* item) {
  if (!item) return;
  if (index == 0) {
    prepend(item);
    return;
  }
  if (index > 0) {
    // The node at index - 1, after which the item goes.
    int position = 0;
    for (Node* n = sentinel_.next; n->item; n = n->next, ++position) {
      if (position == index - 1) {
        Node* node = new Node{item, n->next};
        n->next = node;
        if (tail_ == n) tail_ = node;
        return;
      }
    }
  }
  append(item);
}

// Takes out the first match only: removing A from [A, B, A] leaves [B, A]. The walk stays one node
// behind, since unlinking needs the predecessor and nodes have no back link.
bool PtrList::remove(void* item) {
  if (!item) return false;
  for (Node* previous = &sentinel_; previous->next->item; previous = previous->next) {
    Node* n = previous->next;
    if (n->item == item) {
      previous->next = n->next;
      if (tail_ == n) tail_ = previous;
      delete n;
      return true;
    }
  }
  return false;
}

void PtrList::clear() {
  Node* n = sentinel_.next;
  while (n != &sentinel_) {
    // Read before the delete, as the node's memory is gone afterwards.
    Node* next = n->next;
    delete n;
    n = next;
  }
  sentinel_.next = &sentinel_;
  tail_ = &sentinel_;
}

int PtrList::count() {
  int total = 0;
  for (Node* n = sentinel_.next; n->item; n = n->next) ++total;
  return total;
}

// The index type limits this to the first 65536 items; position reaches any index before it could
// wrap.
void* PtrList::get(uint16_t index) {
  uint16_t position = 0;
  for (Node* n = sentinel_.next; n->item; n = n->next, ++position)
    if (position == index) return n->item;
  return nullptr;
}

// Removes the node behind the given one, or the first node for null. It returns the node before
// the gap, so a walk can go on from its next; null means nothing followed.
PtrList::Node* PtrList::removeAfter(Node* node) {
  Node* start = node ? node : &sentinel_;
  Node* victim = start->next;
  if (victim == &sentinel_) return nullptr;
  start->next = victim->next;
  if (tail_ == victim) tail_ = start;
  delete victim;
  return start;
}

bool PtrList::contains(void* item) {
  if (!item) return false;
  for (Node* n = sentinel_.next; n->item; n = n->next)
    if (n->item == item) return true;
  return false;
}

void PtrList::appendAll(PtrList& other) {
  if (&other == this) {
    // Appending a list to itself: copy only the items present at the start.
    Node* last = tail_;
    if (last == &sentinel_) return;
    // The end test comes after the append and compares with the old last node, so [A, B] becomes
    // [A, B, A, B]; a walk to the sentinel would chase its own copies forever.
    for (Node* n = sentinel_.next;; n = n->next) {
      append(n->item);
      if (n == last) break;
    }
    return;
  }
  for (Node* n = other.sentinel_.next; n->item; n = n->next) append(n->item);
}

void PtrList::removeAll(PtrList& other) {
  // Walking the list while remove deletes its nodes would read freed memory, so this case empties
  // it directly.
  if (&other == this) {
    clear();
    return;
  }
  // Each entry of other takes out one match: [A, A, B] less [A] leaves [A, B].
  for (Node* n = other.sentinel_.next; n->item; n = n->next) remove(n->item);
}

// Insertion sort that relinks nodes without allocating. Equal items keep their order, because a
// node passes every sorted one it does not go before. For 3, 1, 2 in rising order: 1 moves ahead
// of 3, then 2 goes between them, giving 1, 2, 3.
void PtrList::sort(Before before) {
  Node* unsorted = sentinel_.next;
  if (unsorted == &sentinel_) return;
  // The sorted part starts as the first node; each following node is moved in front
  // of the first sorted node it goes before (at the latest in front of itself).
  Node* sortedLast = unsorted;
  unsorted = unsorted->next;
  while (unsorted != &sentinel_) {
    Node* node = unsorted;
    Node* following = node->next;
    Node* previous = &sentinel_;
    Node* s = sentinel_.next;
    while (s != node && !before(node->item, s->item)) {
      previous = s;
      s = s->next;
    }
    if (s == node) {
      sortedLast = node;  // stays in place, at the end of the sorted part
    } else {
      // Closes the gap the node leaves before linking it in further forward; following was saved
      // because node->next changes here.
      sortedLast->next = following;
      node->next = s;
      previous->next = node;
    }
    unsorted = following;
  }
  // tail_ was not kept up during the moves, so the last node is looked up again.
  Node* last = &sentinel_;
  while (last->next != &sentinel_) last = last->next;
  tail_ = last;
}

// Emptied here while lock_ still exists; the base destructor then finds no nodes.
LockedPtrList::~LockedPtrList() {
  i4_lock guard(lock_);
  PtrList::clear();
}

void LockedPtrList::append(void* item) {
  i4_lock guard(lock_);
  PtrList::append(item);
}

void LockedPtrList::prepend(void* item) {
  i4_lock guard(lock_);
  PtrList::prepend(item);
}

bool LockedPtrList::addUnique(void* item) {
  i4_lock guard(lock_);
  return PtrList::addUnique(item);
}

void LockedPtrList::set(int index, void* item) {
  if (!item) return;
  lock_.lock();
  if (index >= 0) {
    int position = 0;
    for (Node* n = sentinel_.next; n->item; n = n->next, ++position) {
      if (position == index) {
        n->item = item;
        lock_.unlock();
        return;
      }
    }
  }
  lock_.unlock();
  append(item);
}

void LockedPtrList::insertAt(int index, void* item) {
  i4_lock guard(lock_);
  PtrList::insertAt(index, item);
}

bool LockedPtrList::remove(void* item) {
  i4_lock guard(lock_);
  return PtrList::remove(item);
}

void LockedPtrList::clear() {
  i4_lock guard(lock_);
  PtrList::clear();
}

int LockedPtrList::count() {
  i4_lock guard(lock_);
  return PtrList::count();
}

void* LockedPtrList::get(uint16_t index) {
  i4_lock guard(lock_);
  return PtrList::get(index);
}

PtrList::Node* LockedPtrList::removeAfter(Node* node) {
  i4_lock guard(lock_);
  return PtrList::removeAfter(node);
}

bool LockedPtrList::contains(void* item) {
  i4_lock guard(lock_);
  return PtrList::contains(item);
}

// Only this list is locked; the caller has to keep other from changing during the walk.
void LockedPtrList::appendAll(PtrList& other) {
  i4_lock guard(lock_);
  PtrList::appendAll(other);
}

void LockedPtrList::removeAll(PtrList& other) {
  i4_lock guard(lock_);
  PtrList::removeAll(other);
}

void LockedPtrList::sort(Before before) {
  i4_lock guard(lock_);
  PtrList::sort(before);
}

// Reading and unlinking are one step under the lock, so two threads cannot take the same node. On
// an empty list the first node is the sentinel itself, whose null item is returned.
void* LockedPtrList::takeFirst() {
  i4_lock guard(lock_);
  void* item = sentinel_.next->item;
  if (item) PtrList::removeAfter(nullptr);
  return item;
}
