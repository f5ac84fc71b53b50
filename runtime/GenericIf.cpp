#include <Kel/GenericIf.h>

namespace Kel {
namespace {

// Every object pointer of the generic interface is the address of the
// object's PtrInterface base.
PtrInterface const* counted(void const* object) noexcept { return static_cast<PtrInterface const*>(object); }

void newRef(void const* object) noexcept { counted(object)->newRef(); }

void deleteRef(void const* object) noexcept { counted(object)->deleteRef(); }

U32 references(void const* object) noexcept { return counted(object)->references(); }

FwkType fwkType(void const* object) { return counted(object)->fwkType(); }

} // namespace

namespace GenericIfImpl {

template <>
PtrInterfaceMethodTable const GenericIfPtrInterfaceMethods<PtrInterface>::vtable_ = {newRef, deleteRef, references,
                                                                                     fwkType};

} // namespace GenericIfImpl
} // namespace Kel
