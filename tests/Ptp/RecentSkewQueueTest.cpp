/*
 * Drives the free functions that append, overwrite, remove and read entries of an index-keyed
 * linked queue, and compares its whole state after the calls. The typed suite runs its cases once
 * for the numerator entry class and once for the denominator one; the last fixture uses both
 * queues together. Expected lists are index and value pairs copied by walking the chain, so gaps
 * and order show as well as values. The version counter tells whether a call counted as a change,
 * while allocation totals and live object counts tell whether entries were made, kept or
 * destroyed.
 */
#include "Ptp/RecentSkewQueue.h"

#include "KelTestSupport.h"

#include <Kel/Exception.h>
#include <Kel/LinkQueue.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace {

using Horvane::U32;
using Horvane::U64;

// Stand-ins for the state machine's nested entry classes, declared the way
// it declares them.
struct TestNum final : Horvane::RecentSkewEntry<TestNum> {
    using RecentSkewEntry::RecentSkewEntry;
};
// A class of its own and not an alias of TestNum: allocation tracking is looked up by typeid, so
// an alias would merge the two counts.
struct TestDen final : Horvane::RecentSkewEntry<TestDen> {
    using RecentSkewEntry::RecentSkewEntry;
};

// The largest U32 index. The one after it wraps to 0, which is what the full-queue cases turn on.
constexpr U32 kTop = 4294967295u;

template <class Entry>
using Queue = Horvane::RecentSkewQueue<Entry>;

// Walks the chain with raw pointers, so it adds no references that would upset the references()
// checks. The result is a copy and stays valid as a snapshot after the queue changes.
template <class Entry>
std::vector<std::pair<U32, U64>> contents(Queue<Entry> const& q)
{
    std::vector<std::pair<U32, U64>> out;
    for (Entry const* e = q.head_.ptr(); e; e = e->next.ptr())
        out.emplace_back(e->kel_index, e->value);
    return out;
}

// Running total of entries made, not of those alive: an entry that is destroyed again still
// counts. Tests compare it before and after a call, since earlier tests in the same process have
// already raised it. A type without a tracker reads as 0.
template <class Entry>
U64 allocations()
{
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(Entry));
    return info ? info->allocations() : 0;
}

template <class Entry>
class RecentSkewQueueTest : public KelTest::LeakCheck {
};

using EntryTypes = ::testing::Types<TestNum, TestDen>;
TYPED_TEST_SUITE(RecentSkewQueueTest, EntryTypes);

TYPED_TEST(RecentSkewQueueTest, EnqFrontBackDeq)
{
    Queue<TypeParam> q;
    Horvane::recentSkewEnq(q, 5);
    Horvane::recentSkewEnq(q, 7);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 5}, {1, 7}}));
    EXPECT_EQ(Horvane::recentSkewFront(q), 5u);
    EXPECT_EQ(Horvane::recentSkewBack(q), 7u);
    EXPECT_EQ(Horvane::recentSkewDeq(q), 5u);
    Horvane::recentSkewEnq(q, 9);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{1, 7}, {2, 9}}));
    // Three appends and one removal make 4; the front and back reads add nothing.
    EXPECT_EQ(q.version_, 4u);
    EXPECT_EQ(q.count(), 2u);
}

TYPED_TEST(RecentSkewQueueTest, EmptyQueue)
{
    Queue<TypeParam> q;
    // Removing from an empty queue returns 0 and, unlike the clear below, leaves the version alone
    // because nothing changed.
    EXPECT_EQ(Horvane::recentSkewDeq(q), 0u);
    EXPECT_EQ(Horvane::recentSkewDel(q, 0), 0u);
    EXPECT_EQ(Horvane::recentSkewFront(q), 0u);
    EXPECT_EQ(Horvane::recentSkewBack(q), 0u);
    EXPECT_EQ(q.version_, 0u);
    Horvane::recentSkewDelAll(q);
    EXPECT_EQ(q.version_, 1u) << "clearing an empty queue still counts as a change";
}

TYPED_TEST(RecentSkewQueueTest, StoredZeroReadsLikeEmpty)
{
    Queue<TypeParam> q;
    // Zero is also the result for an empty queue, so only count() tells a stored 0 from no entry.
    Horvane::recentSkewEnq(q, 0);
    EXPECT_EQ(Horvane::recentSkewFront(q), 0u);
    EXPECT_EQ(Horvane::recentSkewBack(q), 0u);
    EXPECT_EQ(q.count(), 1u);
}

TYPED_TEST(RecentSkewQueueTest, IsOverwritesInPlace)
{
    Queue<TypeParam> q;
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(q, v);
    TypeParam* entry1 = q.member(1);
    // The iterator stands on index 0, so it adds no reference to entry 1 and the count of 1
    // checked below is the queue's alone.
    auto it = q.iteratorConst();
    U64 const madeBefore = allocations<TypeParam>();
    Horvane::recentSkewIs(q, 1, 9);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 10}, {1, 9}, {2, 12}}));
    EXPECT_EQ(q.member(1), entry1) << "the same entry, only its value changed";
    EXPECT_EQ(allocations<TypeParam>(), madeBefore);
    // Still the 3 from the appends: an overwrite does not advance the version, so the iterator's
    // recorded version continues to match.
    EXPECT_EQ(q.version_, 3u);
    EXPECT_EQ(entry1->references(), 1u) << "the temporary reference is gone again";
    it.advance();
    EXPECT_EQ(it.value(), 9u) << "the iterator goes on undisturbed";
    EXPECT_EQ(it.queueVersion_, q.version_);
}

TYPED_TEST(RecentSkewQueueTest, IsAtTheNextIndexAppends)
{
    Queue<TypeParam> q;
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(q, v);
    // After indexes 0 to 2 the next index is 3, so this set has the same effect as an append.
    Horvane::recentSkewIs(q, 3, 9);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 10}, {1, 11}, {2, 12}, {3, 9}}));
    EXPECT_EQ(q.nextIndex_, 4u);
    EXPECT_EQ(q.version_, 4u);
}

TYPED_TEST(RecentSkewQueueTest, IsBeyondTheTailLeavesAGap)
{
    Queue<TypeParam> q;
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(q, v);
    // Indexes 3 to 5 stay unused. The next index becomes 7, which the following append takes.
    Horvane::recentSkewIs(q, 6, 9);
    Horvane::recentSkewEnq(q, 8);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 10}, {1, 11}, {2, 12}, {6, 9}, {7, 8}}));
}

TYPED_TEST(RecentSkewQueueTest, IsInsideAGapAndBelowTheHead)
{
    Queue<TypeParam> q;
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(q, v);
    Horvane::recentSkewDel(q, 1);
    Horvane::recentSkewDeq(q);
    // Only index 2 is left here. Setting 1 and then 0 links each new entry in front, so the list
    // stays in index order although it is written in descending order, and the head index goes
    // back to 0.
    Horvane::recentSkewIs(q, 1, 21);
    Horvane::recentSkewIs(q, 0, 20);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 20}, {1, 21}, {2, 12}}));
    EXPECT_EQ(q.headIndex_, 0u);
}

TYPED_TEST(RecentSkewQueueTest, DelByIndex)
{
    Queue<TypeParam> q;
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(q, v);
    EXPECT_EQ(Horvane::recentSkewDel(q, 2), 12u);
    // Removing the tail takes the next index back from 3 to 2. Clearing the whole queue does not
    // do this; see DelAllKeepsNumbering.
    EXPECT_EQ(q.nextIndex_, 2u);
    Horvane::recentSkewEnq(q, 13);
    EXPECT_EQ(q.tail_->kel_index, 2u) << "the removed tail's index is used again";
    U32 const version = q.version_;
    // No entry has index 5, so the call returns 0 and the version stays put.
    EXPECT_EQ(Horvane::recentSkewDel(q, 5), 0u);
    EXPECT_EQ(q.version_, version);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 10}, {1, 11}, {2, 13}}));
}

TYPED_TEST(RecentSkewQueueTest, DelThroughAnIterator)
{
    Queue<TypeParam> q;
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(q, v);
    auto it = q.iterator();
    it.advance();
    ASSERT_EQ(it.key(), 1u);
    EXPECT_EQ(Horvane::recentSkewDel(q, it), 11u);
    EXPECT_EQ(it.key(), 1u) << "the iterator still holds the removed entry";
    // Two entries are linked and the third lives only by the iterator's reference.
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 3u);
    EXPECT_EQ(Horvane::recentSkewDel(q, it), 0u) << "its index is gone from the queue";
    // Moving on drops the last reference to the removed entry, so the live count falls to 2. The
    // iterator still finds index 2 although the entry it stood on has left the queue.
    it.advance();
    EXPECT_EQ(it.key(), 2u);
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 2u);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 10}, {2, 12}}));
}

TYPED_TEST(RecentSkewQueueTest, DelAllKeepsNumbering)
{
    Queue<TypeParam> q;
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(q, v);
    Horvane::recentSkewDelAll(q);
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 0u);
    EXPECT_EQ(q.count(), 0u);
    // Three appends and one clear: the clear counts once, however many entries it removes.
    EXPECT_EQ(q.version_, 4u);
    Horvane::recentSkewEnq(q, 13);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{3, 13}}));
}

// Made through kelNew (one tracked allocation each), notification active,
// and living by the queue's reference alone.
TYPED_TEST(RecentSkewQueueTest, MadeEntries)
{
    Queue<TypeParam> q;
    U64 const before = allocations<TypeParam>();
    Horvane::recentSkewEnq(q, 10);
    // Setting past the tail must make its entry the same way as an append, so both paths are
    // checked here.
    Horvane::recentSkewIs(q, 4, 14);
    EXPECT_EQ(allocations<TypeParam>(), before + 2);
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 2u);
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(TypeParam));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(TypeParam::kelAllocTrackTypeInfo_, info);
    EXPECT_EQ(info->objectSize(), sizeof(TypeParam));
    for (TypeParam const* e = q.head_.ptr(); e; e = e->next.ptr()) {
        EXPECT_TRUE(e->hasNotificationActive());
        EXPECT_EQ(e->references(), 1u);
        EXPECT_FALSE(e->kelMarkedForDeletion());
    }
    // Fields after the base, in order: kel_index, value, next.
    TypeParam const* e = q.head_.ptr();
    auto at = [e](void const* field) { return static_cast<char const*>(field) - reinterpret_cast<char const*>(e); };
    // Only a lower bound, so padding ahead of the first field is allowed.
    EXPECT_GE(at(&e->kel_index), std::ptrdiff_t(sizeof(Kel::PtrInterface)));
    EXPECT_LT(at(&e->kel_index), at(&e->value));
    EXPECT_LT(at(&e->value), at(&e->next));
}

TYPED_TEST(RecentSkewQueueTest, KelIndexIsOnlyStores)
{
    auto e = Kel::kelNew<TypeParam>(3u, 30u);
    // Changes the number inside an entry that is in no queue; value and next must stay as they
    // were.
    e->kel_indexIs(8);
    EXPECT_EQ(e->kel_index, 8u);
    EXPECT_EQ(e->value, 30u);
    EXPECT_EQ(e->next, nullptr);
}

// A full queue refuses the append; the entry made for it is destroyed and
// the queue is as before.
TYPED_TEST(RecentSkewQueueTest, FullQueueRefusesAndDestroysTheNewEntry)
{
    Queue<TypeParam> q;
    Horvane::recentSkewEnq(q, 10);
    Horvane::recentSkewEnq(q, 11);
    // Brings the next index to 4294967295 with only three entries. Full is a matter of indexes,
    // not of count: an append at 4294967295 would wrap the next index to 0, which the head still
    // has.
    Horvane::recentSkewIs(q, kTop - 1, 12);
    auto const want = contents(q);
    U32 const version = q.version_;
    U64 const made = allocations<TypeParam>();
    EXPECT_THROW(Horvane::recentSkewEnq(q, 13), Kel::LinkQueueFullException);
    EXPECT_EQ(allocations<TypeParam>(), made + 1) << "the entry was made";
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 3u) << "and destroyed again";
    EXPECT_EQ(contents(q), want);
    EXPECT_EQ(q.version_, version);
    EXPECT_EQ(q.nextIndex_, kTop);
    EXPECT_EQ(q.headIndex_, 0u);
    EXPECT_EQ(q.count(), 3u);
    // The set path refuses the same index and must also leave no entry behind.
    EXPECT_THROW(Horvane::recentSkewIs(q, kTop, 13), Kel::LinkQueueFullException);
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 3u);
    EXPECT_EQ(contents(q), want);
    // With index 0 gone the head is 1, so 4294967295 can be used and the next index wraps to 0.
    // Appending at 0 would then make the next index 1, the head's, so that append is refused in
    // turn.
    Horvane::recentSkewDeq(q);
    Horvane::recentSkewEnq(q, 13);
    EXPECT_EQ(q.tail_->kel_index, kTop);
    EXPECT_THROW(Horvane::recentSkewEnq(q, 14), Kel::LinkQueueFullException) << "index 0 while 1 is the head";
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 3u);
}

// The mended case: a set at 4294967295 past the tail while the head has
// index 0 would make the next append give index 0 twice; it is refused.
TYPED_TEST(RecentSkewQueueTest, SetAtTheTopWhileTheHeadIsZeroIsRefused)
{
    Queue<TypeParam> q;
    Horvane::recentSkewEnq(q, 10);
    Horvane::recentSkewEnq(q, 11);
    EXPECT_THROW(Horvane::recentSkewIs(q, kTop, 13), Kel::LinkQueueFullException);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{0, 10}, {1, 11}}));
    EXPECT_EQ(q.nextIndex_, 2u);
    EXPECT_EQ(q.version_, 2u);
    EXPECT_EQ(KelTest::liveObjects<TypeParam>(), 2u);
    // Control: once index 0 has gone the same set is taken.
    Horvane::recentSkewDeq(q);
    Horvane::recentSkewIs(q, kTop, 13);
    EXPECT_EQ(contents(q), (std::vector<std::pair<U32, U64>>{{1, 11}, {kTop, 13}}));
    // 4294967295 + 1 wraps to 0, which is free now that the head has index 1.
    EXPECT_EQ(q.nextIndex_, 0u);
}

// The numerator and denominator queues are twins that never touch each other.
class RecentSkewTwinsTest : public KelTest::LeakCheck {};

TEST_F(RecentSkewTwinsTest, QueuesAreIndependent)
{
    Queue<TestNum> num;
    Queue<TestDen> den;
    Horvane::recentSkewEnq(den, 100);
    auto const denBefore = contents(den);
    // Compares the denominator queue with its snapshot; it runs after the numerator appends and
    // again after the removals, sets and clear.
    auto check = [&] {
        EXPECT_EQ(contents(den), denBefore);
        EXPECT_EQ(den.headIndex_, 0u);
        EXPECT_EQ(den.nextIndex_, 1u);
        EXPECT_EQ(den.version_, 1u);
        EXPECT_EQ(den.count(), 1u);
        EXPECT_EQ(KelTest::liveObjects<TestDen>(), 1u);
    };
    for (U64 v : {10u, 11u, 12u})
        Horvane::recentSkewEnq(num, v);
    check();
    Horvane::recentSkewDeq(num);
    Horvane::recentSkewDel(num, 2);
    Horvane::recentSkewIs(num, 7, 17);
    // The numerator queue holds indexes 1 and 7 here, so the iterator stands on 1. It keeps that
    // entry alive through the removal and the clear.
    auto it = num.iterator();
    Horvane::recentSkewDel(num, it);
    Horvane::recentSkewDelAll(num);
    check();
    EXPECT_EQ(KelTest::liveObjects<TestNum>(), 1u) << "the iterator's entry";
    // Assigning an empty iterator releases the last reference, which destroys the entry.
    it = {};
    EXPECT_EQ(KelTest::liveObjects<TestNum>(), 0u);
    EXPECT_NE(Kel::AllocTrackTypeInfo::find(typeid(TestNum)), Kel::AllocTrackTypeInfo::find(typeid(TestDen)))
        << "each class has its own tracker";
}

} // namespace
