// What every agent record shares: counted object, tracking slot, and
// setters that raise the attribute's id on every call (a write is an event
// for the agent, whether or not the value changed).
#pragma once

#include <Kel/Module.h>
#include <Kel/PtrInterface.h>
#include <Kel/Types.h>

// The records' module record (Kel/Module.h), registered while the library
// is loaded.
extern "C" KEL_EXPORT Kel::KelModule const _Ptp_records_kelModule;

namespace Ptp {

using Kel::S64;
using Kel::U16;
using Kel::U32;
using Kel::U64;
using Kel::U8;

// Getter `name()` and setter `nameIs(v)` for the field `name_`; the setter
// stores the value, then raises `id`.
#define PTP_RECORD_ATTRIBUTE(Type, name, id)                                                                           \
    static constexpr ::Kel::AttributeId name##AttrId = (id);                                                           \
    Type const& name() const noexcept { return name##_; }                                                              \
    void name##Is(Type const& v)                                                                                       \
    {                                                                                                                  \
        name##_ = v;                                                                                                   \
        kelNotify(name##AttrId, &name##_);                                                                             \
    }

// The framework type of a record: the records' module and its index there.
KEL_EXPORT Kel::FwkType recordType(Kel::U16 typeIndex);

} // namespace Ptp
