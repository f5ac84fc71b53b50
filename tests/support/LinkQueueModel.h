// A reference model of Kel::LinkQueue for differential tests and fuzz
// targets: the list is a vector in list order (head first) and every rule is
// written out step by step from the queue's documented behaviour, without
// sharing code or structure with include/Kel/LinkQueue.h. Entries are plain
// shared nodes; an entry is alive while the list or a model iterator holds it.
#pragma once

#include <Kel/Types.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace KelTest {

class LinkQueueModel {
public:
    using U32 = Kel::U32;
    using U64 = Kel::U64;

    struct Entry {
        U32 index;
        U64 value;
        U64 serial; // identity, matched against the real entry's
    };
    using Ref = std::shared_ptr<Entry>;

    struct Iterator {
        Ref current; // null at the end
        U32 queueVersion = 0;
    };

    U32 headIndex = 0;
    U32 nextIndex = 0;
    U32 version = 0;
    U32 count = 0;
    std::vector<Ref> list;

    U32 nextIndexRule() const
    {
        if (!list.empty() && U64(nextIndex) < U64(list.back()->index) + 1)
            return U32(list.back()->index + 1);
        return nextIndex;
    }

    // Returns false where the real queue throws the queue-full exception;
    // the model is then unchanged apart from storing the next-index rule.
    bool memberIs(U32 index, Ref const& member)
    {
        nextIndex = nextIndexRule();
        if (index == nextIndex) {
            if (!member)
                return true;
            if (U32(index + 1) == headIndex)
                return false;
            if (list.empty())
                headIndex = index;
            member->index = index;
            list.push_back(member);
            nextIndex = U32(index + 1);
            ++version;
            ++count;
            return true;
        }
        if (!member) {
            if (index == headIndex) {
                delFront();
                return true;
            }
            delAfterHead(index);
            return true;
        }
        if (list.empty()) {
            ++count;
            member->index = index;
            headIndex = index;
            list.push_back(member);
            if (!(nextIndex > index))
                nextIndex = U32(index + 1);
            ++version;
            return true;
        }
        std::size_t pos = 0;
        if (index > list[0]->index) {
            pos = 1;
            while (pos < list.size() && !(list[pos]->index >= index))
                ++pos;
        }
        // The mended case: an insert past the tail that would leave the
        // next index on the head's index is refused like a full append.
        if (pos == list.size()) {
            U32 const next = nextIndex > index ? nextIndex : U32(index + 1);
            if (next == headIndex)
                return false;
        }
        if (pos < list.size() && list[pos]->index == index) {
            list[pos] = member;
        } else {
            ++count;
            list.insert(list.begin() + std::ptrdiff_t(pos), member);
            if (pos == 0)
                headIndex = index;
        }
        member->index = index;
        if (pos == list.size() - 1 && !(nextIndex > index))
            nextIndex = U32(index + 1);
        ++version;
        return true;
    }

    // The removed value, 0 when empty.
    U64 delFront()
    {
        if (list.empty())
            return 0;
        Ref old = list.front();
        list.erase(list.begin());
        if (list.empty()) {
            headIndex = nextIndex;
        } else {
            headIndex = list.front()->index;
            nextIndex = nextIndexRule();
        }
        ++version;
        --count;
        return old->value;
    }

    U64 del(U32 index)
    {
        if (index == headIndex)
            return delFront();
        Ref removed = delAfterHead(index);
        return removed ? removed->value : 0;
    }

    Ref lookup(U32 index) const
    {
        if (list.empty())
            return nullptr;
        if (list.front()->index == index)
            return list.front();
        if (list.back()->index == index)
            return list.back();
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i]->index == index)
                return list[i];
        return nullptr;
    }

    void delAll()
    {
        list.clear();
        ++version;
        headIndex = nextIndex;
        count = 0;
    }

    U64 front() const { return list.empty() ? 0 : list.front()->value; }
    U64 back() const { return list.empty() ? 0 : list.back()->value; }

    Iterator begin() const { return {list.empty() ? nullptr : list.front(), version}; }

    // Precondition: it.current is not null.
    void advance(Iterator& it) const
    {
        if (it.queueVersion == version) {
            it.current = successorOf(positionOf(it.current));
            return;
        }
        it.current = reseek(it.current->index);
        it.queueVersion = version;
    }

private:
    static constexpr std::size_t npos = std::size_t(-1);

    std::size_t positionOf(Ref const& e) const
    {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i] == e)
                return i;
        return npos;
    }
    Ref successorOf(std::size_t i) const { return (i != npos && i + 1 < list.size()) ? list[i + 1] : nullptr; }

    // The walk "from the head's successor" of deletion by index.
    Ref delAfterHead(U32 index)
    {
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (list[i]->index != index)
                continue;
            Ref removed = list[i];
            if (i + 1 == list.size())
                nextIndex = U32(list[i - 1]->index + 1);
            list.erase(list.begin() + std::ptrdiff_t(i));
            ++version;
            --count;
            return removed;
        }
        return nullptr;
    }

    // The entry after index c's place once the queue has changed.
    Ref reseek(U32 c) const
    {
        if (list.empty())
            return nullptr;
        std::size_t const last = list.size() - 1;
        U32 const h = list.front()->index;
        U32 const t = list.back()->index;
        std::size_t found = npos;
        if (c == h) {
            found = 0;
        } else if (c == t) {
            found = last;
        } else if (h <= t) {
            if (c > t)
                return nullptr;
            for (std::size_t i = 0; i <= last && found == npos; ++i)
                if (list[i]->index >= c || list[i]->index < h)
                    found = i;
        } else if (c >= h) {
            for (std::size_t i = 0; i <= last && found == npos; ++i)
                if (list[i]->index >= c || (i > 0 && list[i]->index < list[i - 1]->index))
                    found = i;
        } else if (c <= t) {
            std::size_t wrap = npos;
            for (std::size_t i = 1; i <= last && wrap == npos; ++i)
                if (list[i]->index < list[i - 1]->index)
                    wrap = i;
            for (std::size_t i = wrap; i != npos && i <= last && found == npos; ++i)
                if (list[i]->index >= c)
                    found = i;
        } else {
            return nullptr;
        }
        if (found == npos)
            return nullptr;
        if (list[found]->index == c)
            return successorOf(found);
        return list[found];
    }
};

} // namespace KelTest
