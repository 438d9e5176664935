// Singly linked lists of non-null pointers with a sentinel node. Lists never own
// their items: whoever removes an item decides whether to destroy it. PtrList has no
// lock; LockedPtrList locks single operations with a reentrant lock, and a walk over
// its nodes needs the caller to hold lock() for the whole walk.
#pragma once
#include <cstdint>

#include "i4min/thread/critical_section.h"

class PtrList {
 public:
  struct Node {
    void* item;  // null only in the sentinel, which marks the end of a walk
    Node* next;
  };
  using Before = bool (*)(void* moved, void* sorted);

  PtrList();
  virtual ~PtrList();
  virtual void append(void* item);
  virtual void prepend(void* item);
  virtual bool addUnique(void* item);
  virtual void set(int index, void* item);
  virtual void insertAt(int index, void* item);
  virtual bool remove(void* item);
  virtual void clear();
  virtual int count();
  virtual void* get(uint16_t index);
  virtual Node* removeAfter(Node* node);
  virtual bool contains(void* item);
  virtual void appendAll(PtrList& other);
  virtual void removeAll(PtrList& other);
  virtual void sort(Before before);

  // Walk: for (Node* n = list.head(); n->item; n = n->next) ...
  Node* head() const { return sentinel_.next; }
  Node* sentinel() { return &sentinel_; }
  bool empty() const { return sentinel_.next == &sentinel_; }
  void* first() const { return sentinel_.next->item; }  // null when empty

  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;

 protected:
  Node sentinel_;
  Node* tail_;
};

class LockedPtrList : public PtrList {
 public:
  ~LockedPtrList() override;
  void append(void* item) override;
  void prepend(void* item) override;
  void set(int index, void* item) override;
  bool remove(void* item) override;
  void clear() override;
  int count() override;
  void* get(uint16_t index) override;
  void appendAll(PtrList& other) override;
  void removeAll(PtrList& other) override;
  void sort(Before before) override;
  // These four also run under the lock, so that a check and its append are one step
  // and no unlocked walk meets a node another thread is freeing.
  bool addUnique(void* item) override;
  void insertAt(int index, void* item) override;
  Node* removeAfter(Node* node) override;
  bool contains(void* item) override;

  // Takes the first item out under the lock; null when empty.
  void* takeFirst();
  i4_critical_section& lock() { return lock_; }

 private:
  i4_critical_section lock_;
};
