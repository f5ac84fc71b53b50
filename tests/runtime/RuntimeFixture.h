// The counted type and the fixture that the runtime's tests share; one
// fixture type for the suite RuntimeTest across its files.
#pragma once

#include <Kel/PtrInterface.h>

#include "KelTestSupport.h"

namespace RuntimeTests {

class Thing : public Kel::PtrInterface {
public:
    KEL_COUNTED_TYPE()
    explicit Thing(int v) : value(v) {}
    int value;

protected:
    ~Thing() override = default;
};

class RuntimeTest : public KelTest::LeakCheck {};

} // namespace RuntimeTests
