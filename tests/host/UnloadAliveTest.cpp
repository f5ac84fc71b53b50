// A host that unloads the library while objects of it are alive: their code
// and virtual tables go with it, so nothing can make them usable; what the
// library does is say so at the unload, naming the live types and counts
// from the tracker, and stay quiet at exit, where nothing uses them again.
#include "HostLibrary.h"

#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What the host leaks on purpose: after the unload nothing of it may be
// touched again, not even released (the records' notifiee lists name the
// reactors). Kept reachable, so that the leak checker does not count it.
// One slot per case, so that a forked child does not overwrite its parent's.
HostTest::Records* volatile leakedRecords[2] = {}; // volatile: kept though never read
Kel::PtrInterface* volatile leakedStateMachines[2] = {};
HostTest::Library* volatile leakedLibrary = nullptr; // the child's, never closed

// Loads the library and leaves one state machine alive, with one skew
// sample in each queue: five counted objects of the library.
void createAndLeak(HostTest::Library const& lib, int slot)
{
    HostTest::Records* const records = new HostTest::Records;
    leakedRecords[slot] = records;
    Kel::Ptr<Kel::PtrInterface> sm = records->create(lib.factory());
    records->hw->sampleIs(2000, 3000);
    leakedStateMachines[slot] = sm.release();
}

// Everything written to standard error while `fn` runs.
template <class Fn>
std::string standardErrorOf(Fn fn)
{
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    int const saved = dup(2);
    dup2(fileno(capture), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

// First: the tracker counts by type across loads, so objects leaked by a
// later case would be named here too.
TEST(UnloadAliveTest, UnloadWithNothingAliveSaysNothing)
{
    HostTest::Library lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    {
        HostTest::Records records;
        Kel::Ptr<Kel::PtrInterface> sm = records.create(lib.factory());
        records.hw->sampleIs(2000, 3000);
    }
    EXPECT_EQ(standardErrorOf([&] { EXPECT_EQ(lib.close(), 0); }), "");
}

TEST(UnloadAliveTest, UnloadNamesTheLiveTypesAndCounts)
{
    HostTest::Library lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    createAndLeak(lib, 0);
    int closed = -1;
    std::string const text = standardErrorOf([&] { closed = lib.close(); });
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(text, "libHorvane: unloaded with 5 objects alive (Horvane::HorvaneSm 1, Horvane::HorvaneSm::KelHwTime 1, "
                    "Horvane::HorvaneSm::KelConfig 1, Horvane::HorvaneSm::KelRecentSkewNumerator 1, "
                    "Horvane::HorvaneSm::KelRecentSkewDenominator 1); their code is gone, so any later use or "
                    "release of them crashes: release every object of a library before unloading it\n");
}

TEST(UnloadAliveTest, ExitWithObjectsAliveSaysNothing)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 2);
        close(out[0]);
        HostTest::Library* const lib = new HostTest::Library; // never closed: exit unloads it
        leakedLibrary = lib;
        if (!lib->loaded())
            _exit(3);
        createAndLeak(*lib, 1);
        std::exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text.find("unloaded with"), std::string::npos) << text;
}

} // namespace
