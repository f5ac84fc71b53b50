// The framework's keyed first-in-first-out container: a singly linked list of
// counted entries, each with a 32-bit index (kel_index) and a value. Appends
// take the next free index; the owner may also set, insert and delete at
// explicit indexes. Iterators survive changes: each holds its entry and, when
// the queue has changed since its last step, finds its place again by index.
//
// Indexes are U32 and wrap: 4294967295 is followed by 0. Entries stay in
// ascending index order except at most once, where the index space wraps:
// the list is sorted cyclically from the head, also after inserts at
// explicit indexes into a wrapped queue (LinkQueueTest,
// InsertAfterTheWrapGoesInOrderAfterTheWrap), so an index is never linked
// twice.
//
// Usage examples live in tests/Kel/LinkQueueTest.cpp; a reference model of
// every operation is tests/support/LinkQueueModel.h.
#pragma once

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/PtrInterface.h>
#include <Kel/Types.h>

#include <utility>

// The queue's one assertion stays on in every build (Kel/Assert.h).

namespace Kel {

// Entry requirements: derives PtrInterface and has `U32 kel_index`,
// `Value value`, `Ptr<Entry> next` and `void kel_indexIs(U32)`. An entry
// that is not linked into a queue has a null `next`.
template <class Entry, class Value>
class LinkQueue {
public:
    // Owns one reference per linked entry (head_, then each predecessor's
    // next); tail_ holds none.
    U32 headIndex_ = 0; // the head's kel_index; equals nextIndex_ when empty
    U32 nextIndex_ = 0; // index of the next append, read through kelNextIndex()
    U32 version_ = 0;   // +1 (wrapping) per link, unlink or clear; never reset
    U32 count_ = 0;
    Ptr<Entry> head_;
    Entry* tail_ = nullptr;

    // Iterators hold, in this order: queue_, current_ (the entry; null at
    // the end), queueVersion_ (version_ when they last synchronised).
    class IteratorConst;
    class Iterator;

    LinkQueue() noexcept = default;
    LinkQueue(LinkQueue const&) = delete;
    LinkQueue& operator=(LinkQueue const&) = delete;
    ~LinkQueue()
    {
        _memberDelAll();
        head_ = nullptr;
    }

    // The index the next append takes: nextIndex_, raised to just past the
    // tail when it lies below (compared in 64 bits, so a tail at 4294967295
    // gives 0). Callers store it into nextIndex_ before they append.
    U32 kelNextIndex() const noexcept
    {
        if (tail_ && U64(nextIndex_) < U64(tail_->kel_index) + 1)
            return tail_->kel_index + 1;
        return nextIndex_;
    }

    // Sets the entry at `index` to `member`: append when `index` is the next
    // index, insert in order or replace otherwise; a null `member` deletes.
    // `member` is freshly made, linked nowhere, and the caller holds a
    // reference to it. Throws through throwLinkQueueFull() (queue unchanged)
    // when the append would reach the head's index, or when an insert past
    // the tail would leave the next index equal to the head's, so that the
    // next append would take the head's index a second time.
    void doMemberIs(U32 index, Entry* member)
    {
        nextIndex_ = kelNextIndex();
        if (index == nextIndex_) {
            if (!member)
                return;
            if (U32(index + 1) == headIndex_)
                throwLinkQueueFull();
            if (!head_) {
                head_ = member;
                headIndex_ = index;
            } else {
                tail_->next = member;
            }
            member->next = nullptr;
            member->kel_indexIs(index);
            tail_ = member;
            nextIndex_ = index + 1;
            ++version_;
            ++count_;
            return;
        }
        if (!member) {
            if (index == headIndex_)
                memberDelFront();
            else
                unlinkAfterHead(index);
            return;
        }
        if (!head_) {
            ++count_;
            member->kel_indexIs(index);
            headIndex_ = index;
            head_ = member;
            tail_ = member;
            nextIndexPast(index);
            ++version_;
            return;
        }
        // The position: the entry the new one goes before, null for after
        // the tail. The list stays sorted cyclically from the head: an index
        // above the head's goes before the first entry with an index >= it
        // or before the wrap point, whichever comes first; in a wrapped
        // queue an index up to the tail's goes after the wrap point, before
        // the first entry with an index >= it; any other index (the gap
        // between tail and head) goes before the head. So an index is never
        // linked twice, and appends, which continue from the tail, never
        // reach an index already linked before the head's.
        Entry* prev = nullptr;
        Entry* pos = head_.ptr();
        U32 const h = pos->kel_index;
        if (index > h) {
            do {
                prev = pos;
                pos = pos->next.ptr();
            } while (pos && pos->kel_index < index && pos->kel_index >= prev->kel_index);
        } else if (index < h && h > tail_->kel_index && index <= tail_->kel_index) {
            do {
                prev = pos;
                pos = pos->next.ptr();
            } while (pos->kel_index >= prev->kel_index); // stops at the wrap point, which exists
            while (pos->kel_index < index) {             // stops at the tail at the latest
                prev = pos;
                pos = pos->next.ptr();
            }
        }
        if (!pos && nextIndexAfter(index) == headIndex_)
            throwLinkQueueFull();
        Ptr<Entry>& link = prev ? prev->next : head_;
        if (pos && pos->kel_index == index) {
            member->next = std::move(pos->next);
            link = member; // drops the queue's reference to the replaced entry
        } else {
            ++count_;
            member->next = pos;
            if (!prev)
                headIndex_ = index;
            link = member;
        }
        member->kel_indexIs(index);
        if (!member->next) {
            tail_ = member;
            nextIndexPast(index);
        }
        ++version_;
    }

    // Removes the head and returns its value; Value{} with no change when
    // empty. The entry lives on while an iterator holds it.
    Value memberDelFront()
    {
        if (!head_)
            return Value{};
        Ptr<Entry> old = head_;
        head_ = std::move(old->next);
        if (old.ptr() == tail_) {
            tail_ = nullptr;
            headIndex_ = nextIndex_;
        } else {
            headIndex_ = head_->kel_index;
            nextIndex_ = kelNextIndex();
        }
        ++version_;
        --count_;
        return old->value;
    }

    // Removes the entry with `index` and returns its value; Value{} with no
    // change when there is none. Removing the tail lowers nextIndex_ to just
    // past its predecessor, so the next append reuses the index.
    Value memberDel(U32 index)
    {
        if (index == headIndex_)
            return memberDelFront();
        Ptr<Entry> removed = unlinkAfterHead(index);
        return removed ? removed->value : Value{};
    }

    // The entry with `index` (head and tail are compared first), or null.
    Entry* member(U32 index) const noexcept
    {
        if (!head_)
            return nullptr;
        if (head_->kel_index == index)
            return head_.ptr();
        if (tail_ && tail_->kel_index == index)
            return tail_;
        for (Entry* e = head_->next.ptr(); e; e = e->next.ptr())
            if (e->kel_index == index)
                return e;
        return nullptr;
    }

    Value front() const { return head_ ? head_->value : Value{}; }
    Value back() const { return tail_ ? tail_->value : Value{}; }
    U32 count() const noexcept { return count_; }

    // Removes every entry, one at a time from the head: each is cut from its
    // successor before its reference goes, so destroying a long list never
    // recurses through the entries' destructors. Index numbering continues.
    void _memberDelAll() noexcept
    {
        Ptr<Entry> current = std::move(head_);
        while (current) {
            Ptr<Entry> successor = std::move(current->next);
            current = std::move(successor);
        }
        tail_ = nullptr;
        ++version_;
        headIndex_ = nextIndex_;
        count_ = 0;
    }

    IteratorConst iteratorConst() const { return IteratorConst(*this); }
    Iterator iterator() { return Iterator(*this); }

private:
    template <class Queue>
    class IteratorOver;

    U32 nextIndexAfter(U32 index) const noexcept { return nextIndex_ > index ? nextIndex_ : index + 1; }
    void nextIndexPast(U32 index) noexcept { nextIndex_ = nextIndexAfter(index); }

    // Unlinks the first entry after the head with `index` and returns it
    // (with its next cleared), or null when there is none.
    Ptr<Entry> unlinkAfterHead(U32 index)
    {
        if (!head_)
            return nullptr;
        Entry* prev = head_.ptr();
        Entry* e = prev->next.ptr();
        while (e && e->kel_index != index) {
            prev = e;
            e = e->next.ptr();
        }
        if (!e)
            return nullptr;
        Ptr<Entry> removed = e;
        if (e == tail_) {
            tail_ = prev;
            nextIndex_ = prev->kel_index + 1;
        }
        prev->next = std::move(e->next);
        ++version_;
        --count_;
        return removed;
    }

    // Where an iterator whose entry had index `c` goes after the queue
    // changed: the entry after index c's place, by indexes alone, or null.
    Entry* seekAfter(U32 c) const noexcept
    {
        if (!head_)
            return nullptr;
        // The installed header's name and no function: what the message has always named.
        KEL_ASSERT_AT(tail_ != nullptr, "/usr/include/Kel/LinkQueue", __LINE__, "");
        U32 const h = head_->kel_index;
        U32 const t = tail_->kel_index;
        Entry* found = nullptr;
        if (c == h) {
            found = head_.ptr();
        } else if (c == t) {
            found = tail_;
        } else if (h <= t) {
            if (c > t)
                return nullptr;
            found = head_.ptr();
            while (found && found->kel_index < c && found->kel_index >= h)
                found = found->next.ptr();
        } else if (c >= h) {
            // Up to the wrap point, which lies past every index >= h.
            Entry* prev = head_.ptr();
            found = prev->next.ptr();
            while (found && found->kel_index < c && found->kel_index >= prev->kel_index) {
                prev = found;
                found = found->next.ptr();
            }
        } else if (c <= t) {
            Entry* prev = head_.ptr();
            found = prev->next.ptr();
            while (found && found->kel_index >= prev->kel_index) {
                prev = found;
                found = found->next.ptr();
            }
            while (found && found->kel_index < c)
                found = found->next.ptr();
        } else {
            return nullptr; // between tail and head of a wrapped queue
        }
        if (found && found->kel_index == c)
            return found->next.ptr();
        return found;
    }
};

// Walks a queue from head to tail. Holds a reference to its entry, so an
// entry removed under it lives until the iterator moves on.
template <class Entry, class Value>
template <class Queue>
class LinkQueue<Entry, Value>::IteratorOver {
public:
    Queue* queue_ = nullptr;
    Ptr<Entry> current_; // null at the end
    U32 queueVersion_ = 0;

    IteratorOver() noexcept = default;
    explicit IteratorOver(Queue& queue) noexcept : queue_(&queue), current_(queue.head_), queueVersion_(queue.version_)
    {
    }

    // Along `next` while the queue is unchanged, by index after a change.
    // Takes the new reference before dropping the old one. Precondition:
    // not at the end.
    void advance() noexcept
    {
        Entry* to;
        if (queue_->version_ == queueVersion_) {
            to = current_->next.ptr();
        } else {
            to = queue_->seekAfter(current_->kel_index);
            queueVersion_ = queue_->version_;
        }
        if (to != current_.ptr())
            current_ = to;
    }

    bool atEnd() const noexcept { return !current_; }
    U32 key() const noexcept { return current_->kel_index; }
    Value const& value() const noexcept { return current_->value; }
    Entry* entry() const noexcept { return current_.ptr(); }
};

template <class Entry, class Value>
class LinkQueue<Entry, Value>::IteratorConst : public IteratorOver<LinkQueue const> {
public:
    using IteratorOver<LinkQueue const>::IteratorOver;
};

// An iterator over a queue its holder may change.
template <class Entry, class Value>
class LinkQueue<Entry, Value>::Iterator : public IteratorOver<LinkQueue> {
public:
    using IteratorOver<LinkQueue>::IteratorOver;
};

} // namespace Kel
