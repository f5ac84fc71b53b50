// The module registry: registration and lookup by name.
#include <Kel/Module.h>

#include <gtest/gtest.h>

namespace {

TEST(ModuleTest, RegistryByName)
{
    Kel::KelModule m{};
    m.name = "TestModule";
    Kel::kelModuleIs(&m);
    EXPECT_EQ(Kel::kelModule("TestModule"), &m);
    Kel::kelModuleDel(&m);
    EXPECT_EQ(Kel::kelModule("TestModule"), nullptr);
    EXPECT_EQ(Kel::kelModule("NoSuchModule"), nullptr);
}

} // namespace
