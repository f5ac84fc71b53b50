// The notifiees registered on one object. Delivery walks the list by index
// and tolerates changes made while it walks: a notifiee that unregisters
// during delivery leaves a hole (compacted once no delivery is running), and
// one that registers is appended and told of later changes only.
#pragma once

#include <Kel/PtrInterface.h>

#include <vector>

namespace Kel {

class NotifieeList {
public:
    using Notifiee = PtrInterface::NotifieeConst;

    void add(Notifiee* n) { items_.push_back(n); }
    void remove(Notifiee* n)
    {
        for (auto& slot : items_) {
            if (slot == n) {
                slot = nullptr;
                ++holes_;
                break;
            }
        }
        compactIfIdle();
    }
    std::size_t size() const { return items_.size() - holes_; }
    // Slots, holes included: equals size() whenever no delivery is running.
    std::size_t slots() const { return items_.size(); }

    void deliver(AttributeId id, void const* value)
    {
        // The depth goes back down however delivery ends: a notifiee may
        // throw (a full queue throws through a sample notification), and a
        // depth left raised would stop compaction for the list's lifetime,
        // so that every later unregistration left a hole for good.
        struct Depth {
            NotifieeList& list;
            explicit Depth(NotifieeList& l) noexcept : list(l) { ++list.depth_; }
            ~Depth()
            {
                --list.depth_;
                list.compactIfIdle();
            }
        } const depth(*this);
        // Registrations made during delivery are not told of this change.
        std::size_t const n = items_.size();
        for (std::size_t i = 0; i < n; ++i) {
            Notifiee* ne = items_[i];
            if (!ne || !ne->hasNotificationActive())
                continue;
            Ptr<Notifiee> hold(ne); // survives its own release during onAttribute
            ne->onAttribute(id, value);
        }
    }

    template <class Fn>
    void forEach(Fn fn)
    {
        for (Notifiee* ne : items_)
            if (ne)
                fn(ne);
    }

private:
    void compactIfIdle()
    {
        if (depth_ != 0 || holes_ == 0)
            return;
        std::erase(items_, nullptr);
        holes_ = 0;
    }

    std::vector<Notifiee*> items_;
    std::size_t holes_ = 0;
    unsigned depth_ = 0;
};

} // namespace Kel
