/*
 * Runs PtrList and LockedPtrList through their operations on a few fixed addresses and compares
 * the order of items found by walking the nodes with the order expected. fill puts items in
 * through append and contents reads them back from head, so most cases rest on these two. Many
 * cases append once more after the operation under test, because a tail left pointing at the wrong
 * node shows only then. The locked list is also used while the caller already holds its lock, and
 * last by several threads at once, where the items taken and those left must add up.
 */
#include "server/core/ptr_list.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Just the addresses count here. The array gives distinct pointers that are not null and outlive
// each list; the ints behind them are never read.
int items[8];
void* const a = &items[0];
void* const b = &items[1];
void* const c = &items[2];
void* const d = &items[3];
void* const x = &items[4];

std::vector<void*> contents(PtrList& list) {
  std::vector<void*> out;
  // The end of a list is a node whose item is null, not a null next pointer. An empty list must
  // therefore still return a node from head(), and a stored null would hide the items behind it.
  for (PtrList::Node* n = list.head(); n->item; n = n->next) out.push_back(n->item);
  return out;
}

void fill(PtrList& list, std::initializer_list<void*> values) {
  for (void* v : values) list.append(v);
}

using Items = std::vector<void*>;

TEST(PtrList, EmptyAndNullItems) {
  PtrList list;
  list.append(nullptr);
  list.prepend(nullptr);
  list.set(0, nullptr);
  list.insertAt(0, nullptr);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.get(0), nullptr);
  EXPECT_EQ(list.first(), nullptr);
  // The node that ends a walk carries a null item, so a search for null must not take it for a
  // match.
  EXPECT_FALSE(list.remove(nullptr));
  EXPECT_EQ(list.removeAfter(nullptr), nullptr);

  fill(list, {a, b});
  list.set(1, nullptr);  // a null would cut every walk short
  EXPECT_EQ(contents(list), (Items{a, b}));
}

TEST(PtrList, PositionalOperations) {
  // Each row starts from a, b, c. The lambdas capture nothing, which lets them convert to the
  // plain function pointer in apply.
  struct Case {
    const char* name;
    void (*apply)(PtrList&);
    Items expected;
  };
  const Case cases[] = {
      {"set replaces", [](PtrList& l) { l.set(1, x); }, {a, x, c}},
      {"set past end appends", [](PtrList& l) { l.set(5, x); }, {a, b, c, x}},
      {"set at count appends", [](PtrList& l) { l.set(3, x); }, {a, b, c, x}},
      {"insertAt 0 goes first", [](PtrList& l) { l.insertAt(0, x); }, {x, a, b, c}},
      {"insertAt 2", [](PtrList& l) { l.insertAt(2, x); }, {a, b, x, c}},
      {"insertAt count appends", [](PtrList& l) { l.insertAt(3, x); }, {a, b, c, x}},
      {"insertAt past count appends", [](PtrList& l) { l.insertAt(9, x); }, {a, b, c, x}},
      {"prepend", [](PtrList& l) { l.prepend(x); }, {x, a, b, c}},
      {"remove middle", [](PtrList& l) { EXPECT_TRUE(l.remove(b)); }, {a, c}},
      {"remove absent", [](PtrList& l) { EXPECT_FALSE(l.remove(x)); }, {a, b, c}},
      {"removeAfter null takes head",
       [](PtrList& l) { EXPECT_EQ(l.removeAfter(nullptr), l.sentinel()); },
       {b, c}},
      {"addUnique known", [](PtrList& l) { EXPECT_FALSE(l.addUnique(b)); }, {a, b, c}},
      {"addUnique new", [](PtrList& l) { EXPECT_TRUE(l.addUnique(x)); }, {a, b, c, x}},
  };
  for (const Case& t : cases) {
    PtrList list;
    fill(list, {a, b, c});
    t.apply(list);
    EXPECT_EQ(contents(list), t.expected) << t.name;
    // The count is checked apart from the walk, since an operation could link the nodes correctly
    // and still leave the number wrong.
    EXPECT_EQ(list.count(), static_cast<int>(t.expected.size())) << t.name;
    // The tail must still be the last node: a later append lands at the end.
    list.append(d);
    Items withD = t.expected;
    withD.push_back(d);
    EXPECT_EQ(contents(list), withD) << t.name << " then append";
  }
}

TEST(PtrList, TailFollowsRemovalOfTheLastNode) {
  PtrList list;
  fill(list, {a, b});
  EXPECT_TRUE(list.remove(b));
  // With b gone, a is the last node. If the tail still named b, c would be linked behind a removed
  // node and the walk would not reach it.
  list.append(c);
  EXPECT_EQ(contents(list), (Items{a, c}));

  list.removeAfter(list.head());  // removes c, the tail
  list.append(d);
  EXPECT_EQ(contents(list), (Items{a, d}));

  list.clear();
  // After clear the prepended node is first and last at once, so prepend has to set the tail too
  // or the next append is lost.
  list.prepend(x);
  list.append(a);
  EXPECT_EQ(contents(list), (Items{x, a}));
}

TEST(PtrList, RemoveAfterLetsAWalkDropItems) {
  PtrList list;
  fill(list, {a, b, c, d, x});
  // Drop b and d while walking, as the index owners do.
  for (PtrList::Node* previous = list.sentinel(); previous && previous->next->item;) {
    void* item = previous->next->item;
    if (item == b || item == d)
      previous = list.removeAfter(previous);
    else
      previous = previous->next;
  }
  EXPECT_EQ(contents(list), (Items{a, c, x}));
  EXPECT_EQ(list.removeAfter(list.head()->next->next), nullptr);  // after the last node
}

TEST(PtrList, GetAndContains) {
  PtrList list;
  fill(list, {a, b, c});
  EXPECT_EQ(list.get(0), a);
  EXPECT_EQ(list.get(2), c);
  // Index 3 equals the count, one past the last item, and gives null rather than wrapping round to
  // the first.
  EXPECT_EQ(list.get(3), nullptr);
  EXPECT_TRUE(list.contains(b));
  EXPECT_FALSE(list.contains(x));
  EXPECT_FALSE(list.contains(nullptr));
}

TEST(PtrList, AppendAllAndRemoveAll) {
  PtrList list, other;
  fill(list, {a, b});
  fill(other, {c, a, d});
  list.appendAll(other);
  EXPECT_EQ(contents(list), (Items{a, b, c, a, d}));
  // The steps are a b c a d, then without c a b a d, then without the first a b a d, then without
  // d b a.
  list.removeAll(other);  // one node per item of other, first match first
  EXPECT_EQ(contents(list), (Items{b, a}));
  EXPECT_EQ(contents(other), (Items{c, a, d}));

  list.appendAll(list);  // the items present at the start, once
  EXPECT_EQ(contents(list), (Items{b, a, b, a}));
  // Here each removal changes the very list that supplies the items to remove, and still none may
  // be skipped.
  list.removeAll(list);
  EXPECT_TRUE(list.empty());
}

// A list that counts appends, to see that batch operations go through the slot.
class CountingList : public PtrList {
 public:
  void append(void* item) override {
    ++appends;
    PtrList::append(item);
  }
  int appends = 0;
};

TEST(PtrList, AppendAllGoesThroughTheVirtualAppend) {
  CountingList list;
  PtrList other;
  fill(other, {a, b, c});
  list.appendAll(other);
  // Linking the nodes in directly would give the right contents but leave this at 0.
  EXPECT_EQ(list.appends, 3);
}

// True on a tie, so the two equal values in the sort below need no order between them.
bool lessOrEqual(void* moved, void* sorted) {
  return *static_cast<int*>(moved) <= *static_cast<int*>(sorted);
}

TEST(PtrList, SortOrdersAndKeepsTail) {
  int values[] = {3, 1, 4, 1, 5, 9, 2, 6};
  PtrList list;
  for (int& v : values) list.append(&v);
  list.sort(lessOrEqual);
  std::vector<int> sorted;
  for (void* item : contents(list)) sorted.push_back(*static_cast<int*>(item));
  EXPECT_EQ(sorted, (std::vector<int>{1, 1, 2, 3, 4, 5, 6, 9}));
  // Sorting changes which node is last, so this append checks that the tail was set again. It is
  // the ninth item after the eight values.
  list.append(a);
  EXPECT_EQ(contents(list).back(), a);
  EXPECT_EQ(list.count(), 9);

  PtrList empty, one;
  empty.sort(lessOrEqual);
  one.append(&values[0]);
  one.sort(lessOrEqual);
  EXPECT_EQ(contents(one), (Items{&values[0]}));
}

TEST(LockedPtrList, SetPastEndAndTakeFirst) {
  LockedPtrList list;
  fill(list, {a, b});
  list.set(7, c);
  EXPECT_EQ(contents(list), (Items{a, b, c}));
  EXPECT_EQ(list.takeFirst(), a);
  EXPECT_EQ(list.takeFirst(), b);
  list.append(d);  // the tail moved correctly when c became the only node
  EXPECT_EQ(list.takeFirst(), c);
  EXPECT_EQ(list.takeFirst(), d);
  EXPECT_EQ(list.takeFirst(), nullptr);
  // Taking the last item must leave the list ready for use, with nothing of the old tail kept.
  list.append(x);
  EXPECT_EQ(contents(list), (Items{x}));
}

TEST(LockedPtrList, HolderMayCallLockedOperations) {
  LockedPtrList list;
  fill(list, {a, b});
  // The operations below take the same lock again on this thread, so it must allow nested holds or
  // the test would hang.
  i4_lock guard(list.lock());
  list.append(c);
  list.set(10, d);  // releases only its own hold before appending
  EXPECT_EQ(list.count(), 4);
  EXPECT_TRUE(list.remove(a));
  EXPECT_EQ(list.get(0), b);
}

TEST(LockedPtrList, ConcurrentProducersAndConsumersLoseNothing) {
  constexpr int kPerThread = 2000;
  static int payload[4][kPerThread];
  LockedPtrList list;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&list, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every address in payload is handed out once, so addUnique must succeed for each even i,
        // whatever the other threads do.
        if (i % 2)
          list.append(&payload[t][i]);
        else
          EXPECT_TRUE(list.addUnique(&payload[t][i]));
      }
    });
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    // Both limits end the loop: enough items taken, or too many tries when the producers are slow.
    // How many it takes may differ from run to run.
    for (int spins = 0; spins < 100000 && taken < 2000; ++spins)
      if (list.takeFirst()) ++taken;
  });
  for (auto& p : producers) p.join();
  consumer.join();
  // Taken and left together must make 4 * 2000 = 8000, however the threads interleave.
  EXPECT_EQ(list.count() + taken.load(), 4 * kPerThread);
}

}  // namespace
