/*
 * Carries attribute changes from a counted object to the notifiees registered on it, and takes
 * object memory from the slot pool. A notifiee holds a counting Ptr to its notifier, while the
 * notifier's list holds bare pointers back, so a notifiee leaves the list before it is destroyed
 * or changes notifier. The list is made at the first registration; until then a notification ends
 * at a null test.
 */
#include <Kel/PtrInterface.h>

#include "internal/NotifieeList.h"
#include "internal/SlotPool.h"

namespace Kel {

std::atomic<bool> VFPtrInterface::threadSafePointers_{false};

PtrInterface::~PtrInterface()
{
    if (!notifiees_)
        return;
    // Notifiees hold a reference to what they follow, so none is left here
    // in a sound program; any that is gets told and detached.
    NotifieeList* list = notifiees_;
    notifiees_ = nullptr;
    list->forEach([](NotifieeConst* ne) {
        // Cleared first, so that an unregistration made from onZeroReferences returns early and
        // leaves the list being walked alone.
        ne->registered_ = false;
        ne->onZeroReferences();
    });
    delete list;
}

void* PtrInterface::kelMemAlloc(std::size_t size) { return SlotPool::allocate(size); }

void PtrInterface::kelMemFree(void* p) noexcept { SlotPool::release(p); }

void PtrInterface::slotPoolIs(bool on) noexcept { SlotPool::enabledIs(on); }

bool PtrInterface::slotPool() noexcept { return SlotPool::enabled(); }

void PtrInterface::hasNotificationActiveIs(bool active) { flagIs(kNotificationActiveBit, active); }

void PtrInterface::zeroReferencesIs(bool zero)
{
    if (zero)
        delete this;
}

void PtrInterface::handleZeroRef() noexcept { zeroReferencesIs(true); }

void PtrInterface::kelNotify(AttributeId id, void const* value) const
{
    if (!notifiees_)
        return;
    // A notifiee may drop the last reference to this object while it is told.
    Ptr<PtrInterface const> self(this);
    notifiees_->deliver(id, value);
}

void PtrInterface::NotifieeConst::hasNotificationActiveIs(bool active) { flagIs(kNotificationActiveBit, active); }

void PtrInterface::NotifieeConst::notifierIs(PtrInterface const* notifier)
{
    if (notifier == notifier_.ptr())
        return;
    bool const wasRegistered = registered_;
    // Leaving the old list needs notifier_ to still name the old object, so this comes before the
    // assignment.
    if (wasRegistered)
        isRegisteredNotifieeIs(false);
    notifier_ = Ptr<PtrInterface const>(notifier);
    if (wasRegistered)
        isRegisteredNotifieeIs(true);
}

void PtrInterface::NotifieeConst::isRegisteredNotifieeIs(bool registered)
{
    if (registered == registered_)
        return;
    registered_ = registered;
    PtrInterface const* n = notifier_.ptr();
    // Without a notifier only the flag changes; notifierIs reads it later and joins the new
    // object's list.
    if (!n)
        return;
    if (registered) {
        if (!n->notifiees_)
            n->notifiees_ = new NotifieeList;
        n->notifiees_->add(this);
    } else if (n->notifiees_) {
        n->notifiees_->remove(this);
    }
}

PtrInterface::NotifieeConst::~NotifieeConst() { isRegisteredNotifieeIs(false); }

} // namespace Kel
