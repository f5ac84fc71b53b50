/*
 * Pins down the numbering, linking, ownership and iteration rules of an intrusive queue whose
 * 32-bit indexes may run past the largest value and go on at 0. Small helpers build entries and
 * link them either at the queue's own next index or at a chosen one, and the tests then compare
 * the links, counters and live entries with expected values. Two tables carry most cases: one for
 * changes to the queue, one for changes made between two steps of an iterator. Tests write queue
 * fields such as nextIndex_ directly, to reach states near the top index without billions of
 * appends. The remaining tests cover look-up, entry lifetime, inserts into a wrapped queue, a lost
 * tail and very long lists.
 */
#include <Kel/LinkQueue.h>

#include "KelTestSupport.h"
#include "LinkQueueTestEntry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Kel::U32;
using Kel::U64;
using Entry = KelTest::LinkQueueTestEntry;
using Queue = KelTest::LinkQueueTestQueue;
using Contents = std::vector<std::pair<U32, U64>>;

// The largest U32. Adding one in 32 bits gives 0, so this is the index after which a queue's
// numbering wraps.
constexpr U32 kTop = 4294967295u;

// offsetof is guaranteed only for standard-layout types, so the order checks below depend on this
// one. They fix the order of the fields, not their distances.
static_assert(std::is_standard_layout_v<Queue>);
static_assert(offsetof(Queue, headIndex_) < offsetof(Queue, nextIndex_));
static_assert(offsetof(Queue, nextIndex_) < offsetof(Queue, version_));
static_assert(offsetof(Queue, version_) < offsetof(Queue, count_));
static_assert(offsetof(Queue, count_) < offsetof(Queue, head_));
static_assert(offsetof(Queue, head_) < offsetof(Queue, tail_));
// An iterator refers to its queue by plain pointer but to its entry by counted pointer. It
// therefore keeps the entry alive and not the queue.
static_assert(std::is_same_v<decltype(Queue::IteratorConst::queue_), Queue const*>);
static_assert(std::is_same_v<decltype(Queue::IteratorConst::current_), Kel::Ptr<Entry>>);
static_assert(std::is_same_v<decltype(Queue::Iterator::current_), Kel::Ptr<Entry>>);

// Runs on across tests and is never set back, so each entry made in a process gets its own serial,
// starting at 1.
U64 serials = 0;

// The returned pointer holds a reference, so an entry that is never linked is destroyed when its
// maker lets go of it.
Kel::Ptr<Entry> make(U64 value) { return Kel::kelNew<Entry>(value, ++serials); }

// An append as the queue's users make it: next-index rule, then link.
void append(Queue& q, U64 value)
{
    // Holding the entry here covers both outcomes: once linked, it lives on by the queue's
    // reference; if doMemberIs throws, leaving the function destroys it.
    Kel::Ptr<Entry> e = make(value);
    // kelNextIndex computes without storing, so the result is written back before the link is
    // made. After a refused append nextIndex_ thus holds the index that was refused.
    q.nextIndex_ = q.kelNextIndex();
    q.doMemberIs(q.nextIndex_, e.ptr());
}

// Links at the given index without asking the next-index rule, so it can leave a gap, fill one,
// replace an entry or go before the head.
void set(Queue& q, U32 index, U64 value)
{
    Kel::Ptr<Entry> e = make(value);
    q.doMemberIs(index, e.ptr());
}

// Appends values 10, 11, ... at indexes 0, 1, ...
void appendN(Queue& q, int n)
{
    for (int i = 0; i < n; ++i)
        append(q, U64(10 + i));
}

// Follows the links themselves, not an iterator, so the result shows the list even where iteration
// is what is being tested. The order is link order: a wrapped queue gives 4294967295 before 0.
Contents contents(Queue const& q)
{
    Contents out;
    for (Entry const* e = q.head_.ptr(); e; e = e->next.ptr())
        out.emplace_back(e->kel_index, e->value);
    return out;
}

// The invariants every operation keeps.
void expectSound(Queue const& q)
{
    // head_ and tail_ must be null together, and exactly when count_ is 0.
    EXPECT_EQ(q.head_ == nullptr, q.tail_ == nullptr);
    EXPECT_EQ(q.head_ == nullptr, q.count_ == 0);
    U32 n = 0;
    Entry const* last = nullptr;
    for (Entry const* e = q.head_.ptr(); e; e = e->next.ptr(), ++n)
        last = e;
    EXPECT_EQ(n, q.count_);
    // tail_ must be the entry the links really end at; an append linked after a stale tail would
    // be lost from the list.
    EXPECT_EQ(last, q.tail_);
    // An empty queue has no head to take the index from, so headIndex_ must equal nextIndex_.
    // After three appends and a clear both are 3.
    EXPECT_EQ(q.headIndex_, q.head_ ? q.head_->kel_index : q.nextIndex_);
}

class LinkQueueTest : public KelTest::LeakCheck {};

// One scenario on a new queue, with the state it must end in. `want` is in link order. `version`
// counts the changes from 0: an append, a set, a removal or a clear adds one, while a refused or
// ineffective call adds nothing.
struct Row {
    char const* name;
    std::function<void(Queue&)> steps;
    Contents want;
    U32 headIndex;
    U32 nextIndex;
    U32 version;
};

// Rows are independent: each starts from a new queue, so its numbers can be traced from zero. To
// add a row, count the changes its steps make to get `version`.
TEST_F(LinkQueueTest, EdgeCases)
{
    Row const rows[] = {
        {"appends are numbered 0, 1, 2", [](Queue& q) { appendN(q, 3); }, {{0, 10}, {1, 11}, {2, 12}}, 0, 3, 3},
        {"numbering continues after removing every entry from the front",
         [](Queue& q) {
             appendN(q, 3);
             for (U64 want : {10u, 11u, 12u})
                 EXPECT_EQ(q.memberDelFront(), want);
             // The queue is empty here but nextIndex_ is still 3, so the entry gets index 3 and
             // not 0. Three appends, three removals and this append make version 7.
             append(q, 13);
         },
         {{3, 13}},
         3,
         4,
         7},
        {"numbering continues after clearing",
         [](Queue& q) {
             appendN(q, 3);
             // However many entries go, a clear is one change: 3 appends + 1 clear + 1 append = 5.
             q._memberDelAll();
             append(q, 13);
         },
         {{3, 13}},
         3,
         4,
         5},
        {"removing the tail lowers nextIndex_",
         [](Queue& q) {
             appendN(q, 3);
             // With index 2 gone the tail is index 1, and nextIndex_ falls from 3 to 2, so index 2
             // is free to be given again.
             EXPECT_EQ(q.memberDel(2), 12u);
         },
         {{0, 10}, {1, 11}},
         0,
         2,
         4},
        {"the next append reuses the removed tail's index",
         [](Queue& q) {
             appendN(q, 3);
             q.memberDel(2);
             append(q, 20);
         },
         {{0, 10}, {1, 11}, {2, 20}},
         0,
         3,
         5},
        {"removing the only entry by index leaves nextIndex_",
         [](Queue& q) {
             appendN(q, 1);
             // This entry is head and tail at once, and the head's rule wins: nextIndex_ stays 1
             // instead of falling to 0, and headIndex_ moves up to 1.
             EXPECT_EQ(q.memberDel(0), 10u);
         },
         {},
         1,
         1,
         2},
        {"removing the front by index leaves nextIndex_",
         [](Queue& q) {
             appendN(q, 3);
             EXPECT_EQ(q.memberDel(0), 10u);
         },
         {{1, 11}, {2, 12}},
         1,
         3,
         4},
        {"removing a middle entry by index",
         [](Queue& q) {
             appendN(q, 3);
             EXPECT_EQ(q.memberDel(1), 11u);
         },
         {{0, 10}, {2, 12}},
         0,
         3,
         4},
        {"doMemberIs with null deletes like removal by index",
         [](Queue& q) {
             appendN(q, 3);
             // Index 2 is the tail, so nextIndex_ drops to 2 just as it does with memberDel(2).
             q.doMemberIs(2, nullptr);
         },
         {{0, 10}, {1, 11}},
         0,
         2,
         4},
        {"doMemberIs with null on an absent index changes nothing, not even version_",
         [](Queue& q) {
             appendN(q, 3);
             q.doMemberIs(5, nullptr);
             q.doMemberIs(3, nullptr); // the next index
         },
         {{0, 10}, {1, 11}, {2, 12}},
         0,
         3,
         3},
        {"doMemberIs with null on an empty queue", [](Queue& q) { q.doMemberIs(0, nullptr); }, {}, 0, 0, 0},
        {"removing from an empty queue gives 0 and changes nothing",
         [](Queue& q) {
             // A result of 0 does not tell an absent entry from a stored 0; the unchanged version_
             // shows that nothing was removed.
             EXPECT_EQ(q.memberDelFront(), 0u);
             EXPECT_EQ(q.memberDel(0), 0u);
             EXPECT_EQ(q.memberDel(7), 0u);
         },
         {},
         0,
         0,
         0},
        {"removing an absent index gives 0 and changes nothing",
         [](Queue& q) {
             appendN(q, 3);
             EXPECT_EQ(q.memberDel(5), 0u);
         },
         {{0, 10}, {1, 11}, {2, 12}},
         0,
         3,
         3},
        {"clearing an empty queue bumps version_ and sets headIndex_ to nextIndex_",
         [](Queue& q) {
             // Written by hand, this leaves headIndex_ at 0 while nextIndex_ is 5. The clear
             // brings the two together again, and counts as a change although no entry goes.
             q.nextIndex_ = 5;
             q._memberDelAll();
         },
         {},
         5,
         5,
         1},
        {"an index beyond the tail leaves a gap",
         [](Queue& q) {
             appendN(q, 3);
             set(q, 7, 17);
         },
         {{0, 10}, {1, 11}, {2, 12}, {7, 17}},
         0,
         8,
         4},
        {"the append after a gap takes the following index",
         [](Queue& q) {
             appendN(q, 3);
             set(q, 7, 17);
             // The tail's index is 7, so this append takes 8 and leaves nextIndex_ at 9; the
             // unused indexes 3 to 6 are not filled.
             append(q, 18);
         },
         {{0, 10}, {1, 11}, {2, 12}, {7, 17}, {8, 18}},
         0,
         9,
         5},
        {"an index below the head makes the new head",
         [](Queue& q) {
             appendN(q, 3);
             // After two removals only index 2 is linked. Setting index 0 then goes before it and
             // pulls headIndex_ back from 2 to 0, while nextIndex_ stays 3.
             q.memberDelFront();
             q.memberDelFront();
             set(q, 0, 20);
         },
         {{0, 20}, {2, 12}},
         0,
         3,
         6},
        {"an index inside a gap inserts in order",
         [](Queue& q) {
             // Starting from index 0, setting 2 leaves a hole at 1, which the last set must fill
             // between its neighbours and not at the end.
             appendN(q, 1);
             set(q, 2, 12);
             set(q, 1, 11);
         },
         {{0, 10}, {1, 11}, {2, 12}},
         0,
         3,
         3},
        {"an existing index replaces the entry, count unchanged",
         [](Queue& q) {
             appendN(q, 3);
             set(q, 1, 99);
         },
         {{0, 10}, {1, 99}, {2, 12}},
         0,
         3,
         4},
        {"replacing the head",
         [](Queue& q) {
             appendN(q, 3);
             set(q, 0, 99);
         },
         {{0, 99}, {1, 11}, {2, 12}},
         0,
         3,
         4},
        {"replacing the tail",
         [](Queue& q) {
             appendN(q, 3);
             set(q, 2, 99);
             // Shows that tail_ moved to the replacement: if it still pointed at the old entry, 13
             // would be linked behind an entry that is no longer in the list.
             append(q, 13);
         },
         {{0, 10}, {1, 11}, {2, 99}, {3, 13}},
         0,
         4,
         5},
        {"an insert into an empty queue below nextIndex_ keeps nextIndex_",
         [](Queue& q) {
             appendN(q, 3);
             q._memberDelAll();
             set(q, 0, 20);
             // The tail's index plus one is only 1, but nextIndex_ is still 3 from before the
             // clear, and the larger of the two wins.
             append(q, 21);
         },
         {{0, 20}, {3, 21}},
         0,
         4,
         6},
        {"an insert into an empty queue above nextIndex_", [](Queue& q) { set(q, 5, 15); }, {{5, 15}}, 5, 6, 1},
        {"the append after index 4294967295 takes 0",
         [](Queue& q) {
             // Both fields are set together because an empty queue must have them equal. The three
             // appends then take 4294967294, 4294967295 and 0, leaving nextIndex_ at 1.
             q.headIndex_ = q.nextIndex_ = kTop - 1;
             appendN(q, 3);
         },
         {{kTop - 1, 10}, {kTop, 11}, {0, 12}},
         kTop - 1,
         1,
         3},
        {"full: the append whose index plus one is the head's is refused",
         [](Queue& q) {
             // Three entries are enough to fill the queue, since being full depends on the
             // distance from tail to head and not on the count. The next index is 4294967295, and
             // one more is 0, the head's index.
             appendN(q, 2);
             set(q, kTop - 1, 12);
             EXPECT_EQ(q.nextIndex_, kTop);
             EXPECT_THROW(append(q, 13), Kel::LinkQueueFullException);
         },
         {{0, 10}, {1, 11}, {kTop - 1, 12}},
         0,
         kTop,
         3},
        {"full: after the front goes, the append takes 4294967295",
         [](Queue& q) {
             appendN(q, 2);
             set(q, kTop - 1, 12);
             // The head is now index 1. The append at 4294967295 would be followed by 0, which no
             // longer meets the head, so it is taken and nextIndex_ wraps to 0.
             q.memberDelFront();
             append(q, 13);
         },
         {{1, 11}, {kTop - 1, 12}, {kTop, 13}},
         1,
         0,
         5},
        {"full: then index 0 is refused while index 1 is the head",
         [](Queue& q) {
             appendN(q, 2);
             set(q, kTop - 1, 12);
             q.memberDelFront();
             append(q, 13);
             // Index 0 plus one is 1, the head's index, so the limit has moved on by exactly the
             // one entry removed. The refusal adds nothing to version_.
             EXPECT_THROW(append(q, 14), Kel::LinkQueueFullException);
         },
         {{1, 11}, {kTop - 1, 12}, {kTop, 13}},
         1,
         0,
         5},
        {"full: a direct doMemberIs at the next index is refused too",
         [](Queue& q) {
             appendN(q, 2);
             set(q, kTop - 1, 12);
             // The check belongs to doMemberIs itself, so callers that bypass the next-index rule
             // meet it too.
             EXPECT_THROW(set(q, kTop, 13), Kel::LinkQueueFullException);
         },
         {{0, 10}, {1, 11}, {kTop - 1, 12}},
         0,
         kTop,
         3},
        // Mended: an insert at 4294967295 past the tail would leave
        // nextIndex_ at 0, the head's index, and the next append would then
        // give index 0 twice. It is refused like a full append.
        {"mended: an insert at 4294967295 while the head has index 0 is refused",
         [](Queue& q) {
             appendN(q, 3);
             EXPECT_THROW(set(q, kTop, 13), Kel::LinkQueueFullException);
         },
         {{0, 10}, {1, 11}, {2, 12}},
         0,
         3,
         3},
        {"mended: refused with a single entry at index 0",
         [](Queue& q) {
             appendN(q, 1);
             EXPECT_THROW(set(q, kTop, 13), Kel::LinkQueueFullException);
         },
         {{0, 10}},
         0,
         1,
         1},
        {"mended control: an insert at 4294967295 while the head has index 1 is taken",
         [](Queue& q) {
             appendN(q, 3);
             // Removing the front moves the head to index 1, so the 0 that follows 4294967295 no
             // longer collides with it.
             q.memberDelFront();
             set(q, kTop, 13);
             EXPECT_THROW(append(q, 14), Kel::LinkQueueFullException); // index 0, then head 1
         },
         {{1, 11}, {2, 12}, {kTop, 13}},
         1,
         0,
         5},
        {"mended control: an insert at 4294967295 into an empty queue is taken",
         [](Queue& q) {
             set(q, kTop, 13);
             // The first entry is head and tail at 4294967295. Index 0 is followed by 1, which is
             // not the head's, so the append is taken.
             append(q, 14);
         },
         {{kTop, 13}, {0, 14}},
         kTop,
         1,
         2},
        {"mended control: replacing the entry at 4294967295 before the head at 0",
         [](Queue& q) {
             // Puts 4294967295 at the head with 0 right behind it. The set finds its index already
             // linked, so it swaps the entry and leaves nextIndex_ at 1.
             q.headIndex_ = q.nextIndex_ = kTop;
             appendN(q, 2); // 4294967295, 0
             set(q, kTop, 99);
         },
         {{kTop, 99}, {0, 11}},
         kTop,
         1,
         3},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The inner block destroys the queue before the last check of the row, which can then
            // demand that no entry is left.
            Queue q;
            row.steps(q);
            EXPECT_EQ(contents(q), row.want);
            EXPECT_EQ(q.headIndex_, row.headIndex);
            EXPECT_EQ(q.nextIndex_, row.nextIndex);
            EXPECT_EQ(q.version_, row.version);
            EXPECT_EQ(q.count(), row.want.size());
            expectSound(q);
            // Every entry lives by the queue's reference alone.
            EXPECT_EQ(KelTest::liveObjects<Entry>(), row.want.size());
            // The tail is held to one reference as well, although both its predecessor's link (or
            // head_) and tail_ point at it: tail_ must not count as a reference.
            for (Entry const* e = q.head_.ptr(); e; e = e->next.ptr()) {
                EXPECT_EQ(e->references(), 1u);
            }
        }
        EXPECT_EQ(KelTest::liveObjects<Entry>(), 0u);
    }
}

// front() and back() answer 0 on an empty queue, the same as for a stored 0, so count() is what
// tells the cases apart.
TEST_F(LinkQueueTest, StartsEmptyAndZero)
{
    Queue q;
    EXPECT_EQ(q.headIndex_, 0u);
    EXPECT_EQ(q.nextIndex_, 0u);
    EXPECT_EQ(q.version_, 0u);
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.head_, nullptr);
    EXPECT_EQ(q.tail_, nullptr);
    EXPECT_EQ(q.front(), 0u);
    EXPECT_EQ(q.back(), 0u);
    EXPECT_EQ(q.member(0), nullptr);
    EXPECT_TRUE(q.iteratorConst().atEnd());
}

// The rule takes the larger of nextIndex_ and the tail's index plus one, or nextIndex_ alone when
// there is no tail.
TEST_F(LinkQueueTest, NextIndexRule)
{
    Queue q;
    EXPECT_EQ(q.kelNextIndex(), 0u); // empty: nextIndex_ as it is
    q.nextIndex_ = 9;
    EXPECT_EQ(q.kelNextIndex(), 9u);
    // Back to 0 so that the appends get indexes 0, 1 and 2; left at 9, numbering would start
    // there.
    q.nextIndex_ = 0;
    appendN(q, 3);
    q.nextIndex_ = 1; // below the tail's index plus one: raised
    EXPECT_EQ(q.kelNextIndex(), 3u);
    EXPECT_EQ(q.nextIndex_, 1u) << "the rule computes; it does not store";
    q.nextIndex_ = 7; // above: used unchanged
    EXPECT_EQ(q.kelNextIndex(), 7u);
    // Removing the tail overrides even a nextIndex_ raised by hand: it was 7, and the next index
    // is now 2, the one just freed.
    q.memberDel(2);
    EXPECT_EQ(q.kelNextIndex(), 2u);
}

TEST_F(LinkQueueTest, NextIndexRuleAfterTheTopIndex)
{
    Queue q;
    q.headIndex_ = q.nextIndex_ = kTop;
    appendN(q, 1);
    EXPECT_EQ(q.nextIndex_, 0u);
    // The comparison has to be made wider than 32 bits. There 4294967295 + 1 is 4294967296 and
    // beats 5; in 32 bits the sum would be 0 and 5 would be chosen.
    q.nextIndex_ = 5; // 5 < 4294967296: the tail's index plus one, truncated
    EXPECT_EQ(q.kelNextIndex(), 0u);
    q.nextIndex_ = 0;
}

TEST_F(LinkQueueTest, LookUpByIndex)
{
    Queue q;
    appendN(q, 3);
    set(q, 7, 17);
    EXPECT_EQ(q.member(0), q.head_.ptr());
    EXPECT_EQ(q.member(7), q.tail_);
    ASSERT_NE(q.member(1), nullptr);
    EXPECT_EQ(q.member(1)->value, 11u);
    EXPECT_EQ(q.member(2)->value, 12u);
    // Index 3 lies in the gap and index 8 past the tail; both give null. The version of 4 checked
    // below is three appends and one set, so looking up counts as no change.
    EXPECT_EQ(q.member(3), nullptr);
    EXPECT_EQ(q.member(8), nullptr);
    EXPECT_EQ(q.version_, 4u);
    EXPECT_EQ(q.front(), 10u);
    EXPECT_EQ(q.back(), 17u);
}

TEST_F(LinkQueueTest, ReplacedEntryIsDestroyedUnlessHeldElsewhere)
{
    Queue q;
    appendN(q, 3);
    // A second reference to entry 1, beside the queue's. It is what keeps the entry alive through
    // the replacement: three linked entries and this one make 4.
    Kel::Ptr<Entry> held = q.member(1);
    set(q, 1, 99);
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 4u) << "the replaced entry lives by `held`";
    EXPECT_EQ(held->next, nullptr) << "an unlinked entry keeps nothing of the list alive";
    EXPECT_EQ(held->value, 11u);
    held = nullptr;
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 3u);
    set(q, 1, 98); // nobody else holds entry 1 now
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 3u);
    EXPECT_EQ(contents(q), (Contents{{0, 10}, {1, 98}, {2, 12}}));
}

TEST_F(LinkQueueTest, RefusedEntryIsLeftToItsMaker)
{
    Queue q;
    appendN(q, 2);
    set(q, kTop - 1, 12);
    Kel::Ptr<Entry> e = make(13);
    // The next index comes out as 4294967295, whose follower is the head's 0, so both calls below
    // try the same refused index.
    q.nextIndex_ = q.kelNextIndex();
    EXPECT_THROW(q.doMemberIs(q.nextIndex_, e.ptr()), Kel::LinkQueueFullException);
    // A refusal must take no reference and set no link. Then dropping `e` destroys the entry, and
    // only the queue's three remain.
    EXPECT_EQ(e->references(), 1u);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_THROW(q.doMemberIs(kTop, e.ptr()), Kel::LinkQueueFullException);
    EXPECT_EQ(e->references(), 1u);
    e = nullptr;
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 3u);
}

// Iterators. Disrupters change the queue between two steps.

std::vector<U32> walk(Queue const& q)
{
    std::vector<U32> keys;
    // atEnd() is asked before every key(), as an iterator at its end has no entry to read a key
    // from.
    for (auto it = q.iteratorConst(); !it.atEnd(); it.advance())
        keys.push_back(it.key());
    return keys;
}

TEST_F(LinkQueueTest, IteratorWalksAnUnchangedQueue)
{
    Queue q;
    EXPECT_TRUE(walk(q).empty());
    appendN(q, 3);
    set(q, 7, 17);
    EXPECT_EQ(walk(q), (std::vector<U32>{0, 1, 2, 7}));
    auto it = q.iteratorConst();
    EXPECT_EQ(it.queue_, &q);
    EXPECT_EQ(it.queueVersion_, q.version_);
    EXPECT_EQ(it.value(), 10u);
    EXPECT_EQ(it.entry(), q.head_.ptr());
    EXPECT_EQ(q.head_->references(), 2u) << "the iterator holds its entry";
}

// The iterator is brought to startKey, `disrupt` changes the queue, and one more step must end or
// land on wantKey. wantKey is not looked at when wantEnd is set; such rows carry 0.
struct IteratorRow {
    char const* name;
    std::function<void(Queue&)> setup;
    U32 startKey;
    std::function<void(Queue&)> disrupt;
    bool wantEnd;
    U32 wantKey;
};

// When the versions differ, the step looks for the place after the current index instead of
// following the entry's link, which may have been cut.
TEST_F(LinkQueueTest, IteratorFindsItsPlaceAfterAChange)
{
    // In a wrapped queue the entries after index k are not simply those with larger indexes. From
    // 4294967295 the next is 0, while a removed head at 4294967294 lies between tail 2 and the new
    // head 4294967295, so nothing follows it.
    auto wrapped = [](Queue& q) { // indexes 4294967294, 4294967295, 0, 1, 2
        q.headIndex_ = q.nextIndex_ = kTop - 1;
        appendN(q, 5);
    };
    IteratorRow const rows[] = {
        {"current entry removed: lands on the next one", [](Queue& q) { appendN(q, 3); }, 1,
         [](Queue& q) { q.memberDel(1); }, false, 2},
        {"entry before removed: lands on the next one", [](Queue& q) { appendN(q, 3); }, 1,
         [](Queue& q) { q.memberDelFront(); }, false, 2},
        {"entry after removed: lands on the one after that", [](Queue& q) { appendN(q, 4); }, 1,
         [](Queue& q) { q.memberDel(2); }, false, 3},
        {"queue cleared: ends", [](Queue& q) { appendN(q, 3); }, 1, [](Queue& q) { q._memberDelAll(); }, true, 0},
        {"queue cleared and refilled above the index: lands on the new head", [](Queue& q) { appendN(q, 3); }, 1,
         [](Queue& q) {
             // The iterator stands on index 1. Numbering went on at 3, so the first entry past 1
             // is the new head.
             q._memberDelAll();
             appendN(q, 3); // 3, 4, 5
         },
         false, 3},
        {"entry inserted after the current one: lands on it",
         [](Queue& q) {
             appendN(q, 1);
             set(q, 2, 12);
         },
         0, [](Queue& q) { set(q, 1, 11); }, false, 1},
        {"current entry replaced: goes on after the replacement", [](Queue& q) { appendN(q, 3); }, 1,
         [](Queue& q) { set(q, 1, 99); }, false, 2},
        {"last entry removed: ends", [](Queue& q) { appendN(q, 3); }, 2, [](Queue& q) { q.memberDel(2); }, true, 0},
        {"last entry removed and its index appended again: ends", [](Queue& q) { appendN(q, 3); }, 2,
         [](Queue& q) {
             // The new entry has index 2 again, the iterator's own. The search is for what comes
             // after 2, so the new entry is not visited.
             q.memberDel(2);
             append(q, 20);
         },
         true, 0},
        {"head removed, unwrapped queue: lands on the new head", [](Queue& q) { appendN(q, 3); }, 0,
         [](Queue& q) { q.memberDelFront(); }, false, 1},
        {"head removed, wrapped queue: ends (its index lies between tail and head)", wrapped, kTop - 1,
         [](Queue& q) { q.memberDelFront(); }, true, 0},
        {"wrapped queue, index above the head: stops at the wrap point", wrapped, kTop,
         [](Queue& q) { q.memberDel(kTop); }, false, 0},
        {"wrapped queue, index above the head, not removed", wrapped, kTop, [](Queue& q) { q.memberDel(1); }, false, 0},
        {"wrapped queue, index below the tail: seeks past the wrap point", wrapped, 0, [](Queue& q) { q.memberDel(0); },
         false, 1},
        {"wrapped queue, current entry is the tail", wrapped, 2, [](Queue& q) { q.memberDel(1); }, true, 0},
        {"current index above an unwrapped tail: ends", [](Queue& q) { appendN(q, 3); }, 2,
         [](Queue& q) {
             // The tail drops to index 0 while the iterator still stands on 2, so its index is
             // beyond everything linked.
             q.memberDel(2);
             q.memberDel(1);
         },
         true, 0},
        {"queue emptied by removals: ends", [](Queue& q) { appendN(q, 2); }, 0,
         [](Queue& q) {
             q.memberDelFront();
             q.memberDelFront();
         },
         true, 0},
    };
    for (IteratorRow const& row : rows) {
        SCOPED_TRACE(row.name);
        Queue q;
        row.setup(q);
        auto it = q.iteratorConst();
        // startKey must be linked by `setup`; the loop has no other stop.
        while (it.key() != row.startKey)
            it.advance();
        row.disrupt(q);
        // Makes sure the row really changed the structure; with equal versions the step below
        // would not test the search at all.
        EXPECT_NE(it.queueVersion_, q.version_);
        it.advance();
        ASSERT_EQ(it.atEnd(), row.wantEnd);
        if (!row.wantEnd) {
            EXPECT_EQ(it.key(), row.wantKey);
        }
        // The step takes over the queue's version, even when it ends, so one change costs one
        // search.
        EXPECT_EQ(it.queueVersion_, q.version_);
    }
}

TEST_F(LinkQueueTest, IteratorKeepsARemovedEntryAliveUntilItMovesOn)
{
    Queue q;
    appendN(q, 3);
    Queue::Iterator it = q.iterator();
    it.advance();
    ASSERT_EQ(it.key(), 1u);
    // A plain pointer that adds no reference, so the count of 1 checked below is the iterator's
    // alone.
    Entry* removed = it.entry();
    EXPECT_EQ(q.memberDel(1), 11u);
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 3u) << "entry 1 lives by the iterator";
    EXPECT_EQ(it.entry(), removed);
    EXPECT_EQ(it.value(), 11u);
    EXPECT_EQ(removed->next, nullptr);
    EXPECT_EQ(removed->references(), 1u);
    // The removed entry's link is null, so the step has to find index 2 through the queue. Moving
    // on drops the last reference to entry 1, and `removed` must not be used after this.
    it.advance();
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 2u);
    EXPECT_EQ(it.key(), 2u);
    it.advance();
    EXPECT_TRUE(it.atEnd());
}

TEST_F(LinkQueueTest, IteratorOutlivesItsQueue)
{
    Queue::IteratorConst it;
    EXPECT_TRUE(it.atEnd());
    {
        Queue q;
        appendN(q, 3);
        it = q.iteratorConst();
        it.advance();
    }
    // The queue's destructor cut the links, so holding index 1 does not keep index 2 alive. queue_
    // now dangles, so from here the iterator may be read for its entry but not advanced.
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 1u) << "the iterator's entry, cut from the rest";
    EXPECT_EQ(it.entry()->next, nullptr);
    it = Queue::IteratorConst();
}

TEST_F(LinkQueueTest, ValueChangeIsNoStructuralChange)
{
    Queue q;
    appendN(q, 3);
    auto it = q.iteratorConst();
    // Written straight into the entry, past the queue, so version_ does not move and the iterator
    // reads the new value when it gets there.
    q.member(1)->value = 99;
    EXPECT_EQ(it.queueVersion_, q.version_);
    it.advance();
    EXPECT_EQ(it.value(), 99u);
}

// An explicit index into the part of a wrapped queue after its wrap goes
// there, in order: the list stays sorted cyclically from the head, and an
// iterator's re-seek finds its place by index on either side of the wrap.
// (It went before the head, as plain comparison with the head's index
// would have it; the list then ran twice round the index space, re-seeks
// could end early or start over at the head, and later sets and appends
// linked indexes twice, as the link queue fuzz target found.)
TEST_F(LinkQueueTest, InsertAfterTheWrapGoesInOrderAfterTheWrap)
{
    Queue q;
    q.headIndex_ = q.nextIndex_ = kTop - 1;
    appendN(q, 5); // 4294967294, 4294967295, 0, 1, 2
    // Opens a hole at index 1, between 0 and 2 in the part after the wrap, for the set that
    // follows.
    q.memberDel(1);
    set(q, 1, 21);
    EXPECT_EQ(contents(q), (Contents{{kTop - 1, 10}, {kTop, 11}, {0, 12}, {1, 21}, {2, 14}}));
    EXPECT_EQ(q.headIndex_, kTop - 1);
    EXPECT_EQ(q.nextIndex_, 3u);
    // An index in the gap between tail and head still goes before the head.
    set(q, 100, 22);
    EXPECT_EQ(contents(q).front(), (std::pair<U32, U64>{100, 22}));
    EXPECT_EQ(q.headIndex_, 100u);
    // Takes index 100 off again, so the head is back at 4294967294 for the iterator steps.
    q.memberDelFront();
    auto it = q.iteratorConst();
    while (it.key() != kTop)
        it.advance();
    q.memberDel(kTop);
    it.advance();
    EXPECT_EQ(it.key(), 0u) << "past the wrap, the entry after index 4294967295's place";
    q.memberDel(0);
    it.advance();
    EXPECT_EQ(it.key(), 1u) << "after the wrap, the entry after index 0's place";
    // Appends continue from the tail and stop short of a head set in the gap.
    set(q, 7, 23);
    // Now the head is index 7 and the tail index 2. Appends take 3, 4 and 5; the last is followed
    // by 6, still short of the head.
    append(q, 15);
    append(q, 16);
    append(q, 17);
    EXPECT_EQ(contents(q), (Contents{{7, 23}, {kTop - 1, 10}, {1, 21}, {2, 14}, {3, 15}, {4, 16}, {5, 17}}));
    EXPECT_THROW(append(q, 18), Kel::LinkQueueFullException) << "index 6 would be followed by the head's 7";
}

// A set at an index that is linked already after the wrap replaces that
// entry where it stands. (It went before the head as a second entry with
// that index, until the link queue fuzz target's uniqueness check caught it.)
TEST_F(LinkQueueTest, SetAtAnIndexLinkedAfterTheWrapReplacesIt)
{
    Queue q;
    q.headIndex_ = q.nextIndex_ = kTop - 1;
    appendN(q, 5); // 4294967294, 4294967295, 0, 1, 2
    U32 const version = q.version_;
    auto it = q.iteratorConst();
    it.advance();
    it.advance(); // on index 0
    set(q, 0, 20);
    EXPECT_EQ(contents(q), (Contents{{kTop - 1, 10}, {kTop, 11}, {0, 20}, {1, 13}, {2, 14}}));
    EXPECT_EQ(q.count(), 5u);
    EXPECT_EQ(q.headIndex_, kTop - 1);
    EXPECT_EQ(q.version_, version + 1);
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 6u) << "the replaced entry lives on in the iterator";
    // The set changed the version, so the step searches from index 0 and lands on 1; the
    // replacement, having the same index, is passed over.
    it.advance();
    EXPECT_EQ(it.key(), 1u);
    // Replacing the tail after the wrap keeps the next index.
    set(q, 2, 22);
    EXPECT_EQ(q.back(), 22u);
    EXPECT_EQ(q.tail_->kel_index, 2u);
    EXPECT_EQ(q.kelNextIndex(), 3u);
    EXPECT_EQ(q.count(), 5u);
}

// An index above the head's goes before the wrap point of a wrapped queue,
// never after its tail, where the next append would then take an index the
// part after the wrap already holds. (It went after the tail, until the link
// queue fuzz target's uniqueness check caught it.)
TEST_F(LinkQueueTest, SetAboveTheHeadOfAWrappedQueueStaysBeforeTheWrap)
{
    Queue q;
    q.headIndex_ = q.nextIndex_ = kTop - 2;
    appendN(q, 4); // 4294967293, 4294967294, 4294967295, 0
    // Index 4294967295 is larger than the tail's 0, so comparing with the tail alone would put it
    // last. Its place is between 4294967294 and 0.
    q.memberDel(kTop);
    set(q, kTop, 21);
    EXPECT_EQ(contents(q), (Contents{{kTop - 2, 10}, {kTop - 1, 11}, {kTop, 21}, {0, 13}}));
    EXPECT_EQ(q.tail_->kel_index, 0u);
    EXPECT_EQ(q.kelNextIndex(), 1u);
    append(q, 14);
    EXPECT_EQ(contents(q).back(), (std::pair<U32, U64>{1, 14}));
}

// A queue whose tail was lost: the iterator's re-seek stops the process,
// in every build (NDEBUG included).
TEST_F(LinkQueueTest, LostTailDeathTest)
{
    // In this style the death test runs in a newly started copy of the test program, not in a bare
    // fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Queue q;
    appendN(q, 3);
    auto it = q.iteratorConst();
    Entry* tail = q.tail_;
    q.tail_ = nullptr;
    // Makes the iterator's version stale. Without this the step would follow the link from index 0
    // and never need the tail.
    ++q.version_;
    EXPECT_DEATH(it.advance(), "/usr/include/Kel/LinkQueue:[0-9]+: .*Assertion `tail_ != nullptr' failed");
    // The death happened in the child process, so here the iterator is still on index 0. The tail
    // must be back before the next step and before the queue is used further.
    q.tail_ = tail;
    // Control: with its tail back, the same step succeeds.
    it.advance();
    EXPECT_EQ(it.key(), 1u);
}

// Destroying and clearing long lists takes no recursion through the
// entries' destructors (a million nested destructor frames would overflow
// the stack, the more so under AddressSanitizer).
TEST_F(LinkQueueTest, MillionEntriesWithoutRecursion)
{
    constexpr U32 kMillion = 1000000;
    {
        // This block tests destruction of the queue; the second half of the test clears a queue
        // that lives on.
        Queue q;
        for (U32 i = 0; i < kMillion; ++i)
            append(q, i);
        EXPECT_EQ(q.count(), kMillion);
        EXPECT_EQ(q.back(), kMillion - 1);
        EXPECT_EQ(KelTest::liveObjects<Entry>(), kMillion);
    }
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 0u);
    Queue q;
    for (U32 i = 0; i < kMillion; ++i)
        append(q, i);
    q._memberDelAll();
    EXPECT_EQ(KelTest::liveObjects<Entry>(), 0u);
    // A clear keeps the numbering, so headIndex_ moves up to nextIndex_, one past the last index
    // used, 999999.
    EXPECT_EQ(q.headIndex_, kMillion);
}

} // namespace
