// A counted entry class for Kel::LinkQueue tests, and the comparison of a real
// queue (and its iterators) with KelTest::LinkQueueModel.
#pragma once

#include "LinkQueueModel.h"

#include <Kel/Exception.h>
#include <Kel/LinkQueue.h>
#include <Kel/PtrInterface.h>

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace KelTest {

// `serial` names the entry for the model: two entries with the same index
// and value are still told apart (a replaced entry, an entry an iterator kept).
class LinkQueueTestEntry final : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()

    LinkQueueTestEntry(Kel::U64 v, Kel::U64 s) noexcept : value(v), serial(s) {}

    Kel::U32 kel_index = 0;
    Kel::U64 value;
    Kel::Ptr<LinkQueueTestEntry> next;
    Kel::U64 serial;

    void kel_indexIs(Kel::U32 index) noexcept { kel_index = index; }

private:
    ~LinkQueueTestEntry() override = default;
};

using LinkQueueTestQueue = Kel::LinkQueue<LinkQueueTestEntry, Kel::U64>;

// Empty when the queue matches the model in every field and entry, else a
// description of the first difference.
inline std::string linkQueueMismatch(LinkQueueTestQueue const& q, LinkQueueModel const& m)
{
    std::ostringstream out;
    if (q.headIndex_ != m.headIndex)
        out << "headIndex_ " << q.headIndex_ << " want " << m.headIndex << "; ";
    if (q.nextIndex_ != m.nextIndex)
        out << "nextIndex_ " << q.nextIndex_ << " want " << m.nextIndex << "; ";
    if (q.version_ != m.version)
        out << "version_ " << q.version_ << " want " << m.version << "; ";
    if (q.count_ != m.count)
        out << "count_ " << q.count_ << " want " << m.count << "; ";
    if (q.count_ != m.list.size())
        out << "count_ " << q.count_ << " but the model links " << m.list.size() << "; ";
    std::size_t i = 0;
    LinkQueueTestEntry const* last = nullptr;
    for (LinkQueueTestEntry const* e = q.head_.ptr(); e; e = e->next.ptr(), ++i) {
        if (i >= m.list.size()) {
            out << "entry " << i << " (index " << e->kel_index << ") beyond the model's " << m.list.size() << "; ";
            break;
        }
        auto const& w = *m.list[i];
        if (e->kel_index != w.index || e->value != w.value || e->serial != w.serial) {
            out << "entry " << i << " is (index " << e->kel_index << ", value " << e->value << ", serial " << e->serial
                << ") want (" << w.index << ", " << w.value << ", " << w.serial << "); ";
            break;
        }
        last = e;
    }
    if (i < m.list.size() && out.tellp() == 0)
        out << "list ends after " << i << " entries, want " << m.list.size() << "; ";
    if (q.tail_ != last)
        out << "tail_ is not the last entry; ";
    if (q.front() != m.front() || q.back() != m.back())
        out << "front/back " << q.front() << "/" << q.back() << " want " << m.front() << "/" << m.back() << "; ";
    return out.str();
}

// Empty when the iterator stands where the model's does.
template <class It>
std::string linkQueueIteratorMismatch(It const& it, LinkQueueModel::Iterator const& m)
{
    std::ostringstream out;
    if (it.atEnd() != !m.current)
        out << "iterator " << (it.atEnd() ? "at the end" : "on an entry") << ", model's "
            << (m.current ? "on an entry" : "at the end") << "; ";
    else if (m.current && (it.entry()->serial != m.current->serial || it.key() != m.current->index))
        out << "iterator on (index " << it.key() << ", serial " << it.entry()->serial << ") want (" << m.current->index
            << ", " << m.current->serial << "); ";
    if (it.queueVersion_ != m.queueVersion)
        out << "iterator queueVersion_ " << it.queueVersion_ << " want " << m.queueVersion << "; ";
    return out.str();
}

// Makes an entry (value, serial) and links it at `index` into both the queue
// and the model. Empty when both take it or both refuse it (queue full),
// with *refused saying which; else a description of the disagreement.
inline std::string linkQueueLinkBoth(LinkQueueTestQueue& q, LinkQueueModel& m, Kel::U32 index, Kel::U64 value,
                                     Kel::U64 serial, bool* refused)
{
    *refused = false;
    {
        Kel::Ptr<LinkQueueTestEntry> e = Kel::kelNew<LinkQueueTestEntry>(value, serial);
        try {
            q.doMemberIs(index, e.ptr());
        } catch (Kel::LinkQueueFullException const&) {
            *refused = true;
        }
    }
    bool const taken =
        m.memberIs(index, std::make_shared<LinkQueueModel::Entry>(LinkQueueModel::Entry{0, value, serial}));
    if (*refused == taken)
        return *refused ? "the queue refused, the model took it" : "the queue took it, the model refused";
    return {};
}

// The iterators a differential run keeps on the queue, each with its twin on
// the model: two const ones (0 and 1) and the other (2).
struct LinkQueueIterators {
    std::array<LinkQueueTestQueue::IteratorConst, 2> constIterators;
    LinkQueueTestQueue::Iterator iterator;
    std::array<LinkQueueModel::Iterator, 3> model;

    // Calls f(queue iterator k, its model twin), k < 3.
    template <class F>
    void with(unsigned k, F&& f)
    {
        if (k < 2)
            f(constIterators[k], model[k]);
        else
            f(iterator, model[2]);
    }
};

// Empty when the whole state matches the model: the queue, three iterators
// (the two const ones, then the other, against the model's in that order)
// and the number of live entries, which must be the entries the model links
// plus those only its iterators still hold. `keptEntries`, when given,
// receives that second number.
inline std::string linkQueueStateMismatch(LinkQueueTestQueue const& q, LinkQueueModel const& m,
                                          LinkQueueIterators const& its, Kel::U64 liveEntries,
                                          std::size_t* keptEntries = nullptr)
{
    auto const& constIterators = its.constIterators;
    auto const& iterator = its.iterator;
    auto const& modelIterators = its.model;
    std::string bad = linkQueueMismatch(q, m);
    for (std::size_t k = 0; k < 3 && bad.empty(); ++k) {
        bad = k < 2 ? linkQueueIteratorMismatch(constIterators[k], modelIterators[k])
                    : linkQueueIteratorMismatch(iterator, modelIterators[k]);
        if (!bad.empty())
            bad = "iterator " + std::to_string(k) + ": " + bad;
    }
    if (!bad.empty())
        return bad;
    std::set<Kel::U64> alive;
    for (auto const& e : m.list)
        alive.insert(e->serial);
    std::size_t const linked = alive.size();
    for (auto const& mit : modelIterators)
        if (mit.current)
            alive.insert(mit.current->serial);
    if (keptEntries)
        *keptEntries = alive.size() - linked;
    if (liveEntries != alive.size())
        return "live entries " + std::to_string(liveEntries) + " want " + std::to_string(alive.size());
    return {};
}

} // namespace KelTest
