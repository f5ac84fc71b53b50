// Fuzz target: Kel::LinkQueue against the reference model, step by step.
//
// Input layout: four bytes (little-endian) give the index the empty queue
// starts at, so that inputs can work near the top of the 32-bit index range
// and across its wrap; then one operation per byte (the byte modulo the
// operation count), each followed by the bytes its arguments need (see
// Op). After every operation the queue's fields, its entries in list order
// (index, value, identity), the three iterators and the number of live
// entries must match the model, and the queue must keep the invariants that
// the model, which follows the same rules, cannot vouch for: indexes are
// unique, they ascend along the list except at most once (where the index
// space wraps, and then the tail's index is below the head's: the list is
// sorted cyclically), and headIndex_ is the head's index. The first difference aborts with a
// description. At the end every entry must be gone.
#include "FuzzInput.h"
#include "LinkQueueModel.h"
#include "LinkQueueTestEntry.h"

#include <Kel/AllocTrack.h>
#include <Kel/Exception.h>
#include <Kel/LinkQueue.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

namespace {

using HorvaneFuzz::FuzzInput;
using Kel::U32;
using Kel::U64;
using Entry = KelTest::LinkQueueTestEntry;
using Queue = KelTest::LinkQueueTestQueue;
using Model = KelTest::LinkQueueModel;

// Operations, one per byte value modulo kOpCount. Arguments follow the
// operation byte: <index> is one selector byte plus what it needs (see
// pickIndex), <k> one byte choosing an iterator, <v> one value byte.
enum Op : unsigned {
    kAppend,        // <v>
    kRemoveFront,   //
    kRemoveIndex,   // <index>
    kSetAt,         // <index> <v>: doMemberIs with a new entry
    kDeleteAt,      // <index>: doMemberIs with null
    kClear,         //
    kBegin,         // <k>
    kAdvance,       // <k>: no-op at the end
    kDeleteCurrent, // <k>: memberDel(key) of the iterator's entry
    kDrop,          // <k>
    kLookUp,        // <index> <v>: member(); stores v into a found entry
    kAppendMany,    // <n>: n % 64 appends, to reach a full index space sooner
    kOpCount
};

// More steps than this in one input are ignored, and the queue is not
// grown past kMaxEntries: the comparison walks the whole queue after every
// step, so the cost of an input grows with steps times length. (Lengths
// near the 2^32 limit are not needed: indexes start where the input says.)
constexpr unsigned kMaxSteps = 4096;
constexpr std::size_t kMaxEntries = 1024;

[[noreturn]] void fail(unsigned step, char const* op, std::string const& what)
{
    std::fprintf(stderr, "link queue differs from the model after step %u (%s): %s\n", step, op, what.c_str());
    std::abort();
}

class Run {
public:
    explicit Run(FuzzInput& in) : in_(in)
    {
        base_ = in_.u32();
        q_.headIndex_ = q_.nextIndex_ = base_;
        m_.headIndex = m_.nextIndex = base_;
    }

    void execute()
    {
        for (unsigned step = 0; step < kMaxSteps && !in_.empty(); ++step) {
            unsigned const op = in_.below(kOpCount);
            std::string bad = apply(op);
            if (bad.empty())
                bad = compare();
            if (!bad.empty())
                fail(step, kOpNames[op], bad);
        }
        for (unsigned k = 0; k < 3; ++k)
            its_.with(k, [](auto& it, Model::Iterator& mit) {
                it = std::remove_reference_t<decltype(it)>();
                mit = {};
            });
        std::string const bad = compare();
        if (!bad.empty())
            fail(kMaxSteps, "drop the iterators", bad);
    }

private:
    static constexpr char const* kOpNames[kOpCount] = {
        "append", "remove front", "remove index",   "set at", "delete at", "clear",
        "begin",  "advance",      "delete current", "drop",   "look up",   "append many",
    };

    std::string apply(unsigned op)
    {
        switch (op) {
        case kAppend:
            return append();
        case kRemoveFront:
            return sameValue(q_.memberDelFront(), m_.delFront());
        case kRemoveIndex: {
            U32 const index = pickIndex();
            return sameValue(q_.memberDel(index), m_.del(index));
        }
        case kSetAt:
            return link(pickIndex());
        case kDeleteAt: {
            U32 const index = pickIndex();
            q_.doMemberIs(index, nullptr);
            m_.memberIs(index, nullptr);
            return {};
        }
        case kClear:
            q_._memberDelAll();
            m_.delAll();
            return {};
        case kBegin:
            its_.with(in_.below(3), [&](auto& it, Model::Iterator& mit) {
                it = std::remove_reference_t<decltype(it)>(q_);
                mit = m_.begin();
            });
            return {};
        case kAdvance:
            its_.with(in_.below(3), [&](auto& it, Model::Iterator& mit) {
                if (it.atEnd())
                    return;
                it.advance();
                m_.advance(mit);
            });
            return {};
        case kDeleteCurrent: {
            std::string bad;
            its_.with(in_.below(3), [&](auto& it, Model::Iterator&) {
                if (it.atEnd())
                    return;
                U32 const index = it.key();
                bad = sameValue(q_.memberDel(index), m_.del(index));
            });
            return bad;
        }
        case kDrop:
            its_.with(in_.below(3), [](auto& it, Model::Iterator& mit) {
                it = std::remove_reference_t<decltype(it)>();
                mit = {};
            });
            return {};
        case kLookUp: {
            U32 const index = pickIndex();
            U64 const v = in_.u8();
            Entry* e = q_.member(index);
            Model::Ref const w = m_.lookup(index);
            if ((e == nullptr) != (w == nullptr) || (e && e->serial != w->serial))
                return "look-up of " + std::to_string(index) + " found " +
                       (e ? "serial " + std::to_string(e->serial) : std::string("nothing")) + ", want " +
                       (w ? "serial " + std::to_string(w->serial) : std::string("nothing"));
            if (e)
                e->value = w->value = v;
            return {};
        }
        case kAppendMany: {
            unsigned const n = in_.u8() % 64;
            for (unsigned i = 0; i < n; ++i) {
                std::string bad = append();
                if (!bad.empty())
                    return bad;
            }
            return {};
        }
        }
        return {};
    }

    // An append as the queue's users make it: next-index rule, then link.
    std::string append()
    {
        q_.nextIndex_ = q_.kelNextIndex();
        m_.nextIndex = m_.nextIndexRule();
        return link(q_.nextIndex_);
    }

    // Index selectors (one byte, modulo 8): an index the model holds (one
    // more byte picks which), the next index, the head's index or the one
    // below it, just past the tail, near the starting index (one more byte,
    // signed offset), any 32-bit index (four more bytes), the top of the
    // range.
    U32 pickIndex()
    {
        switch (in_.below(8)) {
        case 0:
            if (!m_.list.empty())
                return m_.list[in_.u8() % m_.list.size()]->index;
            return m_.nextIndex;
        case 1:
            return m_.nextIndex;
        case 2:
            return m_.headIndex;
        case 3:
            return m_.headIndex - 1;
        case 4:
            return m_.list.empty() ? base_ : m_.list.back()->index + 1 + in_.below(3);
        case 5:
            return base_ + static_cast<U32>(static_cast<int>(static_cast<signed char>(in_.u8())));
        case 6:
            return in_.u32();
        default:
            return 4294967295u - in_.below(4);
        }
    }

    // Links a new entry at `index` in both; a refusal (queue full) must agree.
    std::string link(U32 index)
    {
        U64 const value = in_.u8();
        if (m_.list.size() >= kMaxEntries)
            return {};
        bool refused = false;
        std::string const bad = KelTest::linkQueueLinkBoth(q_, m_, index, value, ++serial_, &refused);
        return bad.empty() ? bad : "at index " + std::to_string(index) + ": " + bad;
    }

    static std::string sameValue(U64 got, U64 want)
    {
        if (got == want)
            return {};
        return "removed value " + std::to_string(got) + " want " + std::to_string(want);
    }

    std::string invariants() const
    {
        if (q_.head_ && q_.headIndex_ != q_.head_->kel_index)
            return "headIndex_ " + std::to_string(q_.headIndex_) + " but the head has index " +
                   std::to_string(q_.head_->kel_index);
        std::set<U32> seen;
        unsigned descents = 0;
        for (Entry const* e = q_.head_.ptr(); e; e = e->next.ptr()) {
            if (!seen.insert(e->kel_index).second)
                return "index " + std::to_string(e->kel_index) + " is linked twice";
            if (e->next && e->next->kel_index < e->kel_index)
                ++descents;
        }
        if (descents > 1)
            return "indexes descend " + std::to_string(descents) + " times along the list";
        if (descents == 1 && q_.tail_->kel_index >= q_.head_->kel_index)
            return "the list runs more than once round the index space";
        return {};
    }

    std::string compare()
    {
        std::string const bad = invariants();
        if (!bad.empty())
            return bad;
        return KelTest::linkQueueStateMismatch(q_, m_, its_, liveEntries());
    }

    static U64 liveEntries()
    {
        auto const* info = Kel::AllocTrackTypeInfo::find(typeid(Entry));
        return info ? info->liveObjects() : 0;
    }

    FuzzInput& in_;
    U32 base_ = 0;
    U64 serial_ = 0;
    Queue q_;
    Model m_;
    KelTest::LinkQueueIterators its_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzInput in(data, size);
    {
        Run run(in);
        run.execute();
    }
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(Entry));
    if (info && info->liveObjects() != 0) {
        std::fprintf(stderr, "%llu queue entries outlive the queue\n",
                     static_cast<unsigned long long>(info->liveObjects()));
        std::abort();
    }
    return 0;
}
