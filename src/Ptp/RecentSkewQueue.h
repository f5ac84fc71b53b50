// The state machine's two queues of recent skew samples (numerator and
// denominator): the entry base their entry classes derive from, and the
// queue operations both share, so that each generated member
// (recentSkewNumeratorEnq, recentSkewDenominatorEnq, ...) is one call here.
//
// Usage examples live in tests/Ptp/RecentSkewQueueTest.cpp.
#pragma once

#include <Kel/LinkQueue.h>
#include <Kel/PtrInterface.h>
#include <Kel/Types.h>

namespace Horvane {

using Kel::U32;
using Kel::U64;

// An entry of a recent-skew queue. `Derived` is the entry class itself, so
// that each class gets its own allocation tracker and `next` links entries
// of that class only:
//   class KelRecentSkewNumerator final : public RecentSkewEntry<KelRecentSkewNumerator> {
//   public:
//       using RecentSkewEntry::RecentSkewEntry;
//   };
// Made only through Kel::kelNew; destroyed when its last reference goes.
template <class Derived>
class RecentSkewEntry : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()

    RecentSkewEntry(U32 index, U64 sample) noexcept : kel_index(index), value(sample) {}

    U32 kel_index;
    U64 value; // the sample (ns)
    Kel::Ptr<Derived> next;

    void kel_indexIs(U32 index) noexcept { kel_index = index; }

protected:
    // Releases `next`; the queue clears it first for every entry it unlinks,
    // so this reaches the rest of a list only for an entry that was never cut.
    ~RecentSkewEntry() override { next = nullptr; }
};

template <class Entry>
using RecentSkewQueue = Kel::LinkQueue<Entry, U64>;

// Makes an entry with `index` and `sample` and links it at `index`. The
// maker's reference goes when this returns, also while a queue-full
// exception passes, which then destroys the entry.
template <class Entry>
void recentSkewMemberIs(RecentSkewQueue<Entry>& q, U32 index, U64 sample)
{
    Kel::Ptr<Entry> const entry = Kel::kelNew<Entry>(index, sample);
    entry->hasNotificationActiveIs(true);
    q.doMemberIs(index, entry.ptr());
}

// Appends `sample` with the next index. Throws Kel::LinkQueueFullException
// (queue unchanged) when no index is left.
template <class Entry>
void recentSkewEnq(RecentSkewQueue<Entry>& q, U64 sample)
{
    q.nextIndex_ = q.kelNextIndex();
    recentSkewMemberIs(q, q.nextIndex_, sample);
}

// Removes the oldest sample and returns it; 0 when empty.
template <class Entry>
U64 recentSkewDeq(RecentSkewQueue<Entry>& q)
{
    return q.memberDelFront();
}

// Removes the sample at `index` and returns it; 0 when there is none.
template <class Entry>
U64 recentSkewDel(RecentSkewQueue<Entry>& q, U32 index)
{
    return q.memberDel(index);
}

// Removes the entry the iterator designates (found by its index); the
// iterator keeps the removed entry until it advances. Precondition: not at
// the end.
template <class Entry>
U64 recentSkewDel(RecentSkewQueue<Entry>& q, typename RecentSkewQueue<Entry>::Iterator const& it)
{
    return q.memberDel(it.key());
}

// Sets the sample at `index`: overwrites an entry in place (no structural
// change, so iterators go on undisturbed), otherwise makes and links one.
template <class Entry>
void recentSkewIs(RecentSkewQueue<Entry>& q, U32 index, U64 sample)
{
    if (Entry* found = q.member(index)) {
        Kel::Ptr<Entry> const hold = found;
        hold->value = sample;
        return;
    }
    recentSkewMemberIs(q, index, sample);
}

template <class Entry>
void recentSkewDelAll(RecentSkewQueue<Entry>& q) noexcept
{
    q._memberDelAll();
}

// The oldest sample; 0 when empty (as is a stored 0).
template <class Entry>
U64 recentSkewFront(RecentSkewQueue<Entry> const& q)
{
    return q.front();
}

// The newest sample; 0 when empty (as is a stored 0).
template <class Entry>
U64 recentSkewBack(RecentSkewQueue<Entry> const& q)
{
    return q.back();
}

} // namespace Horvane
