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

    void deliver(AttributeId id, void const* value)
    {
        ++depth_;
        // Registrations made during delivery are not told of this change.
        std::size_t const n = items_.size();
        for (std::size_t i = 0; i < n; ++i) {
            Notifiee* ne = items_[i];
            if (!ne || !ne->hasNotificationActive())
                continue;
            Ptr<Notifiee> hold(ne); // survives its own release during onAttribute
            ne->onAttribute(id, value);
        }
        --depth_;
        compactIfIdle();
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
