// The client against a fake ptp4l socket: requests on the wire, late and
// broken replies, timeouts, and the removal of its files on every way out.
#include "ptp4l/Ptp4lClient.h"

#include "ChildProcess.h"
#include "FakePtp4l.h"
#include "ManagementSet.h"

#include "run/Signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

using namespace HorvaneTool::Ptp4l;
using Ptp4lTest::Bytes;
using Ptp4lTest::FakePtp4l;
using Ptp4lTest::TempDir;

// Points TMPDIR at a private directory for the client's own socket, so that
// a test can see what is left behind.
class Ptp4lClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char const* old = std::getenv("TMPDIR");
        hadTmpdir_ = old != nullptr;
        if (old)
            oldTmpdir_ = old;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (hadTmpdir_)
            ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ClientOptions optionsFor(FakePtp4l const& fake, int timeoutMs = 1000)
    {
        ClientOptions o;
        o.socketPath = fake.path();
        o.domainNumber = 3;
        o.transportSpecific = 2;
        o.timeoutMs = timeoutMs;
        return o;
    }

    TempDir tmp_;

private:
    bool hadTmpdir_ = false;
    std::string oldTmpdir_;
};

TEST_F(Ptp4lClientTest, GetTimeStatus)
{
    FakePtp4l fake([](Bytes const& req) {
        return std::vector<Bytes>{Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(-12, 5000, 7, true))};
    });
    ASSERT_TRUE(fake.bound());
    std::string error;
    auto client = Ptp4lClient::open(optionsFor(fake), &error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->directory().rfind(tmp_.path() + "/horvane-pmc.", 0), 0u) << client->directory();
    EXPECT_TRUE(std::filesystem::is_socket(client->clientPath()));

    auto t = client->timeStatus();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->masterOffset, -12);
    EXPECT_EQ(t->ingressTime, 5000);
    EXPECT_EQ(t->cumulativeScaledRateOffset, 7);
    auto again = client->timeStatus();
    ASSERT_TRUE(again) << again.error();

    auto const requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0][0], 0x2D) << "transportSpecific 2";
    EXPECT_EQ(requests[0][4], 3) << "domain";
    EXPECT_EQ(Ptp4lTest::requestSequence(requests[1]), Ptp4lTest::requestSequence(requests[0]) + 1);
    EXPECT_EQ(Ptp4lTest::requestId(requests[0]), 0xC000);
}

TEST_F(Ptp4lClientTest, PortDataSetIsAskedOfPortOne)
{
    FakePtp4l fake(
        [](Bytes const& req) { return std::vector<Bytes>{Ptp4lTest::responseTo(req, Ptp4lTest::portData(9))}; });
    std::string error;
    auto client = Ptp4lClient::open(optionsFor(fake), &error);
    ASSERT_TRUE(client) << error;
    auto p = client->portDataSet();
    ASSERT_TRUE(p) << p.error();
    EXPECT_STREQ(portStateName(p->portState), "SLAVE");
    auto const requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Ptp4lTest::get16(requests[0], 42), 1) << "target port number";
}

TEST_F(Ptp4lClientTest, LateReplyIsSkippedAndTheRightOneTaken)
{
    // Every answer is preceded by a copy for the request before it.
    FakePtp4l fake([](Bytes const& req) {
        Bytes late = Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(1, 1, 0, true));
        Ptp4lTest::put16(late, 30, static_cast<std::uint16_t>(Ptp4lTest::requestSequence(req) - 1));
        return std::vector<Bytes>{late, Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(2, 2, 0, true))};
    });
    std::string error;
    auto client = Ptp4lClient::open(optionsFor(fake), &error);
    ASSERT_TRUE(client) << error;
    auto t = client->timeStatus();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->masterOffset, 2);
    EXPECT_EQ(client->staleReplies(), 1u);
}

// A reply is one answer: a second reply to the same request with other
// data fails the exchange ("two replies to one request differ"), whether
// it came with the first or late, during the next request; copies that
// agree are only stale replies.
TEST_F(Ptp4lClientTest, TwoRepliesToOneRequestThatDifferAreAFailure)
{
    struct Row {
        char const* name;
        std::function<std::vector<Bytes>(Bytes const&)> respond;
        bool differs;
    } const rows[] = {
        {"+5 ms, then 999 times 500 ns",
         [](Bytes const& req) {
             std::vector<Bytes> out{Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(5'000'000, 1, 0, true))};
             for (int i = 0; i < 999; ++i)
                 out.push_back(Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(500, 1, 0, true)));
             return out;
         },
         true},
        {"the same answer twice",
         [](Bytes const& req) {
             Bytes const r = Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(500, 1, 0, true));
             return std::vector<Bytes>{r, r};
         },
         false},
        {"a late copy of the last request's answer with other data, before this one's",
         [](Bytes const& req) {
             Bytes late = Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(7, 1, 0, true));
             Ptp4lTest::put16(late, 30, static_cast<std::uint16_t>(Ptp4lTest::requestSequence(req) - 1));
             return std::vector<Bytes>{late, Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(500, 1, 0, true))};
         },
         true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        FakePtp4l fake(row.respond);
        std::string error;
        auto client = Ptp4lClient::open(optionsFor(fake), &error);
        ASSERT_TRUE(client) << error;
        // Two requests: the late copy of the third row answers the first.
        auto const first = client->timeStatus();
        auto const second = client->timeStatus();
        bool const failed = !first || !second;
        EXPECT_EQ(failed, row.differs);
        if (row.differs) {
            auto const& bad = !first ? first : second;
            EXPECT_EQ(bad.fault(), ReplyFault::repliesDiffer);
            EXPECT_EQ(bad.error(), "two replies to one request differ");
        } else {
            ASSERT_TRUE(second) << second.error();
            EXPECT_EQ(second->masterOffset, 500);
        }
    }
}

// A reply to this request that is wrong is an error at once; a datagram
// that is not the reply is dropped, and the request then times out with the
// last one named.
TEST_F(Ptp4lClientTest, RepliesThatAreNotDataAreErrors)
{
    struct Row {
        char const* name;
        std::function<std::vector<Bytes>(Bytes const&)> respond;
        ReplyFault fault;
        char const* says;
    } const rows[] = {
        {"no reply", [](Bytes const&) { return std::vector<Bytes>{}; }, ReplyFault::noReply, "no reply from ptp4l at "},
        {"error status", [](Bytes const& req) { return std::vector<Bytes>{Ptp4lTest::errorStatusTo(req, 0x0002)}; },
         ReplyFault::errorStatus, "NO_SUCH_ID"},
        {"truncated",
         [](Bytes const& req) {
             Bytes b = Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(1, 1, 0, true));
             b.resize(60);
             return std::vector<Bytes>{b};
         },
         ReplyFault::noReply, "declares messageLength 104"},
        {"a reply from the future",
         [](Bytes const& req) {
             Bytes b = Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(1, 1, 0, true));
             Ptp4lTest::put16(b, 30, static_cast<std::uint16_t>(Ptp4lTest::requestSequence(req) + 5));
             return std::vector<Bytes>{b};
         },
         ReplyFault::noReply, "sequence id"},
        {"wrong data length",
         [](Bytes const& req) { return std::vector<Bytes>{Ptp4lTest::responseTo(req, Bytes(48, 0))}; },
         ReplyFault::wrongDataLength, "expected 50"},
        {"larger than the buffer",
         [](Bytes const& req) {
             Bytes b = Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(1, 1, 0, true));
             b.resize(2000, 0);
             return std::vector<Bytes>{b};
         },
         ReplyFault::noReply, "more than the 1500-byte buffer"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        FakePtp4l fake(row.respond);
        std::string error;
        auto client = Ptp4lClient::open(optionsFor(fake, 200), &error);
        ASSERT_TRUE(client) << error;
        auto t = client->timeStatus();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.fault(), row.fault) << replyFaultName(t.fault()) << ": " << t.error();
        EXPECT_NE(t.error().find(row.says), std::string::npos) << t.error();
    }
}

// No reply names the path and the wait; the domain only when a reply came
// from another one (silence is also what a restarting ptp4l gives).
TEST_F(Ptp4lClientTest, NoReplyNamesThePathAndTheDomainOnlyWhenARepliesSaySo)
{
    struct Row {
        char const* name;
        bool otherDomain;
    } const rows[] = {{"silence", false}, {"a reply from domain 4", true}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        FakePtp4l fake([&row](Bytes const& req) {
            if (!row.otherDomain)
                return std::vector<Bytes>{};
            Bytes reply = Ptp4lTest::responseTo(req, Bytes(4, 0));
            reply[4] = 4;
            return std::vector<Bytes>{reply};
        });
        std::string error;
        auto client = Ptp4lClient::open(optionsFor(fake, 50), &error);
        ASSERT_TRUE(client) << error;
        auto t = client->timeProperties();
        ASSERT_EQ(t.fault(), ReplyFault::noReply);
        EXPECT_NE(t.error().find(fake.path()), std::string::npos) << t.error();
        EXPECT_NE(t.error().find("within 50 ms"), std::string::npos) << t.error();
        EXPECT_EQ(t.error().find("--domain 3") != std::string::npos, row.otherDomain) << t.error();
    }
}

// A path that is a regular file or a folder is named as not a socket.
TEST_F(Ptp4lClientTest, APathThatIsNoSocketIsNamedSo)
{
    Ptp4lTest::TempDir dir;
    std::string const file = dir.path() + "/file";
    std::ofstream(file) << "x";
    for (auto const& [path, kind] : {std::pair{file, "a regular file"}, std::pair{dir.path(), "a folder"}}) {
        ClientOptions o;
        o.socketPath = path;
        std::string error;
        EXPECT_FALSE(Ptp4lClient::open(o, &error));
        EXPECT_NE(error.find("not a socket (" + std::string(kind)), std::string::npos) << error;
        EXPECT_EQ(error.find("refused"), std::string::npos) << error;
    }
}

TEST_F(Ptp4lClientTest, SetGrandmasterSettingsSendsTheData)
{
    FakePtp4l fake([](Bytes const& req) {
        // Echo the settings back, as ptp4l does.
        return std::vector<Bytes>{Ptp4lTest::responseTo(req, Bytes(req.begin() + 54, req.end()))};
    });
    std::string error;
    auto client = Ptp4lClient::open(optionsFor(fake), &error);
    ASSERT_TRUE(client) << error;
    GrandmasterSettings g;
    g.clockClass = 248;
    g.currentUtcOffset = 37;
    g.timeFlags = TimeFlags::currentUtcOffsetValid | TimeFlags::ptpTimescale;
    g.timeSource = 0xA0;
    auto back = grandmasterSettingsIs(*client, g);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->currentUtcOffset, 37);
    EXPECT_EQ(back->timeFlags, 0x0C);
    auto const requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][46], 1) << "SET";
    EXPECT_EQ(Ptp4lTest::requestId(requests[0]), 0xC001);

    auto u = synchronizationUncertainIs(*client, 0);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(*u, 0);
}

// A burst of junk around each reply costs no request: it is drained and the
// reply found among it, whether the junk came before the request or after.
TEST_F(Ptp4lClientTest, JunkDatagramsAreDrainedAndTheReplyTaken)
{
    FakePtp4l fake([](Bytes const& req) {
        std::vector<Bytes> out(40, Bytes{0x01, 0x02, 0x03});
        Bytes late = Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(1, 1, 0, true));
        Ptp4lTest::put16(late, 30, static_cast<std::uint16_t>(Ptp4lTest::requestSequence(req) + 9));
        out.push_back(late);
        out.push_back(Ptp4lTest::responseTo(req, Ptp4lTest::timeStatusData(7, 7, 0, true)));
        // Junk after the reply waits in the queue for the next request.
        out.insert(out.end(), 20, Bytes(60, 0xEE));
        return out;
    });
    std::string error;
    auto client = Ptp4lClient::open(optionsFor(fake, 2000), &error);
    ASSERT_TRUE(client) << error;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto t = client->timeStatus();
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->masterOffset, 7);
    }
    // 41 before each reply; the 20 after the last may still be in flight.
    // (Junk whose bytes 30-31 read as an earlier sequence id counts as stale.)
    EXPECT_GE(client->staleReplies() + client->strayDatagrams(), 3u * 41u + 2u * 20u);
}

// A ptp4l that stops reading its socket: the send finds the queue full and
// the request ends with its timeout instead of blocking.
TEST_F(Ptp4lClientTest, APeerThatStopsReadingCostsOneTimeoutNotAHang)
{
    std::string const path = tmp_.path() + "/deaf";
    HorvaneTool::UniqueFd deaf(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(deaf.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ClientOptions o;
    o.socketPath = path;
    o.timeoutMs = 100;
    std::string error;
    auto client = Ptp4lClient::open(o, &error);
    ASSERT_TRUE(client) << error;
    // Fill the peer's queue from a second socket (bounded: the kernel's
    // queue holds at most net.unix.max_dgram_qlen datagrams, 512 by default).
    HorvaneTool::UniqueFd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int queued = 0;
    while (queued < 100000 && ::sendto(filler.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1)
        ++queued;
    ASSERT_GT(queued, 0);
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    auto t = client->timeStatus();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.fault(), ReplyFault::noReply) << t.error();
    EXPECT_NE(t.error().find("not reading its socket"), std::string::npos) << t.error();
}

TEST_F(Ptp4lClientTest, UnreachableSocketIsAnErrorThatNamesThePath)
{
    struct Row {
        char const* name;
        std::string path;
        char const* says;
    } const rows[] = {
        {"no such file", tmp_.path() + "/missing/ptp4l", "cannot reach ptp4l at "},
        {"a directory", tmp_.path(), "cannot reach ptp4l at "},
        {"empty", "", "empty"},
        {"too long", "/" + std::string(200, 'x'), "longer than 107 bytes"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ClientOptions o;
        o.socketPath = row.path;
        std::string error;
        auto client = Ptp4lClient::open(o, &error);
        EXPECT_FALSE(client);
        EXPECT_NE(error.find(row.says), std::string::npos) << error;
        if (!row.path.empty() && row.path.size() < 100) {
            EXPECT_NE(error.find(row.path), std::string::npos) << error;
        }
    }
    // Nothing left of the failed attempts but the test's own directory.
    for (auto const& entry : std::filesystem::directory_iterator(tmp_.path()))
        ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(Ptp4lClientTest, RefusedSocketIsAnError)
{
    // A socket file whose owner has closed it: connect is refused.
    std::string const path = tmp_.path() + "/stale";
    int const fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ClientOptions o;
    o.socketPath = path;
    std::string error;
    EXPECT_FALSE(Ptp4lClient::open(o, &error));
    EXPECT_NE(error.find("cannot reach ptp4l at " + path), std::string::npos) << error;
}

TEST_F(Ptp4lClientTest, DestructorRemovesTheSocketAndTheDirectory)
{
    FakePtp4l fake([](Bytes const&) { return std::vector<Bytes>{}; });
    std::string error, dir;
    {
        auto client = Ptp4lClient::open(optionsFor(fake), &error);
        ASSERT_TRUE(client) << error;
        dir = client->directory();
        ASSERT_TRUE(std::filesystem::exists(dir));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// Runs `body` in a child process that reports its client's directory
// through a pipe; returns the directory and the child's wait status.
std::pair<std::string, int> inChild(std::function<void(int writeFd)> body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {"", -1};
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        std::_Exit(99); // body must leave by itself
    }
    ::close(fds[1]);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string dir;
    char c;
    while (Ptp4lTest::readByte(fds[0], &c, deadline) && c != '\n')
        dir += c;
    // The child is told to go (SIGTERM) only once it has reported.
    if (!dir.empty())
        ::kill(pid, SIGTERM);
    int const status = Ptp4lTest::waitBounded(pid, deadline);
    ::close(fds[0]);
    return {dir, status};
}

void report(int fd, std::string const& dir)
{
    std::string const line = dir + "\n";
    if (::write(fd, line.data(), line.size()) < 0)
        std::_Exit(98);
}

TEST_F(Ptp4lClientTest, ExitWithAClientOpenRemovesItsFiles)
{
    PTP4L_SKIP_FORK_UNDER_SANITIZERS();
    FakePtp4l fake([](Bytes const&) { return std::vector<Bytes>{}; });
    ClientOptions const o = optionsFor(fake);
    auto [dir, status] = inChild([&](int fd) {
        HorvaneTool::stopOnSignals(); // the parent's SIGTERM must not kill it before exit
        std::string error;
        Ptp4lClient* leaked = Ptp4lClient::open(o, &error).release();
        report(fd, leaked ? leaked->directory() : "");
        std::exit(0); // no destructor: the atexit handler cleans up
    });
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST_F(Ptp4lClientTest, SigtermWhileWaitingEndsTheRequestAndRemovesTheFiles)
{
    PTP4L_SKIP_FORK_UNDER_SANITIZERS();
    FakePtp4l fake([](Bytes const&) { return std::vector<Bytes>{}; });
    ClientOptions const o = optionsFor(fake, 3000);
    auto [dir, status] = inChild([&](int fd) {
        HorvaneTool::stopOnSignals();
        std::string error;
        auto client = Ptp4lClient::open(o, &error);
        if (!client)
            std::_Exit(97);
        client->stopTestIs(&HorvaneTool::stopRequested);
        report(fd, client->directory());
        auto t = client->timeStatus();
        client.reset();
        std::_Exit(t.fault() == ReplyFault::interrupted ? 0 : 96);
    });
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the request ended as interrupted";
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

} // namespace
