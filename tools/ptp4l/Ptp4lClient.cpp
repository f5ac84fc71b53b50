#include "ptp4l/Ptp4lClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace HorvaneTool::Ptp4l {
namespace {

using Clock = std::chrono::steady_clock;

// Sockets and directories of clients still open, for the atexit handler.
// The handler is registered after this object is built, so it runs before
// the object's destructor.
struct OpenClients {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> entries; // socket path, directory
};

OpenClients& openClients()
{
    static OpenClients clients;
    return clients;
}

void removeFiles(std::string const& socketPath, std::string const& directory)
{
    if (!socketPath.empty())
        ::unlink(socketPath.c_str());
    if (!directory.empty())
        ::rmdir(directory.c_str());
}

void removeOpenClientsAtExit()
{
    OpenClients& c = openClients();
    std::lock_guard lock(c.mutex);
    for (auto const& [path, dir] : c.entries)
        removeFiles(path, dir);
    c.entries.clear();
}

void remember(std::string const& path, std::string const& dir)
{
    static std::once_flag registered;
    OpenClients& c = openClients();
    std::call_once(registered, [] { std::atexit(removeOpenClientsAtExit); });
    std::lock_guard lock(c.mutex);
    c.entries.emplace_back(path, dir);
}

void forget(std::string const& path)
{
    OpenClients& c = openClients();
    std::lock_guard lock(c.mutex);
    std::erase_if(c.entries, [&](auto const& e) { return e.first == path; });
}

bool fillAddress(std::string const& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

std::string errnoText(int e) { return std::strerror(e); }

// A sequence id at most half the id space behind `expected`.
bool isEarlier(U16 got, U16 expected)
{
    U16 const behind = static_cast<U16>(expected - got);
    return behind != 0 && behind <= 0x8000;
}

} // namespace

std::size_t maxSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

std::unique_ptr<Ptp4lClient> Ptp4lClient::open(ClientOptions const& options, std::string* error)
{
    sockaddr_un server;
    if (!fillAddress(options.socketPath, &server)) {
        *error = options.socketPath.empty() ? std::string("the ptp4l socket path is empty")
                                            : "the ptp4l socket path " + options.socketPath + " is longer than " +
                                                  std::to_string(maxSocketPathLength()) + " bytes";
        return nullptr;
    }

    char const* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    std::string pattern = base + "/horvane-pmc.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        *error = "cannot make a private directory under " + base + ": " + errnoText(errno);
        return nullptr;
    }
    std::string directory(buffer.data());
    std::string clientPath = directory + "/client";
    sockaddr_un own;
    if (!fillAddress(clientPath, &own)) {
        removeFiles({}, directory);
        *error = "the client socket path " + clientPath + " is too long; set TMPDIR to a shorter directory";
        return nullptr;
    }
    // Non-blocking: a send to a full queue must not wait past the timeout.
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        removeFiles({}, directory);
        *error = "cannot make a Unix datagram socket: " + errnoText(errno);
        return nullptr;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&own), sizeof own) != 0) {
        int const e = errno;
        fd.reset();
        removeFiles({}, directory);
        *error = "cannot bind the client socket " + clientPath + ": " + errnoText(e);
        return nullptr;
    }
    remember(clientPath, directory);
    // From here the destructor cleans up.
    std::unique_ptr<Ptp4lClient> client(
        new Ptp4lClient(options, std::move(directory), std::move(clientPath), std::move(fd)));
    if (!client->connectToServer(error))
        return nullptr;
    return client;
}

Ptp4lClient::Ptp4lClient(ClientOptions options, std::string directory, std::string clientPath, UniqueFd fd)
    : options_(std::move(options)), directory_(std::move(directory)), clientPath_(std::move(clientPath)),
      fd_(std::move(fd))
{
    // Unix-socket clients have no clock identity of their own: zeros, and the
    // process id as the port number, so that replies name this client.
    identity_.portNumber = static_cast<U16>(::getpid());
}

Ptp4lClient::~Ptp4lClient()
{
    fd_.reset();
    removeFiles(clientPath_, directory_);
    forget(clientPath_);
}

bool Ptp4lClient::connectToServer(std::string* error)
{
    sockaddr_un server;
    fillAddress(options_.socketPath, &server);
    // A file or a folder at the path is named as such, not as a refused
    // connection.
    struct stat st {};
    if (::stat(options_.socketPath.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        *error = "cannot reach ptp4l at " + options_.socketPath + ": not a socket (" +
                 (S_ISDIR(st.st_mode)   ? "a folder"
                  : S_ISREG(st.st_mode) ? "a regular file"
                                        : "another kind of file") +
                 "; is that ptp4l's uds_address?)";
        return false;
    }
    if (::connect(fd_.get(), reinterpret_cast<sockaddr const*>(&server), sizeof server) == 0)
        return true;
    int const e = errno;
    *error = "cannot reach ptp4l at " + options_.socketPath + ": " + errnoText(e);
    if (e == ENOENT)
        *error += " (is ptp4l running, and is that its uds_address?)";
    return false;
}

void Ptp4lClient::dropped(std::span<U8 const> message, U16 expected)
{
    U16 seq = 0;
    if (peekSequenceId(message, &seq) && isEarlier(seq, expected))
        ++staleReplies_;
    else
        ++strayDatagrams_;
}

void Ptp4lClient::drainQueued()
{
    std::vector<U8> buffer(kMaxMessageSize);
    // Bounded: a peer that floods the socket cannot keep this loop going
    // past what the receive queue held (a few hundred datagrams).
    for (int i = 0; i < 4096; ++i) {
        ssize_t const got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0)
            return;
        std::size_t const length = std::min(static_cast<std::size_t>(got), buffer.size());
        std::span<U8 const> const message(buffer.data(), length);
        if (lastAnswer_ && differs(message, lastAnswer_->first, lastAnswer_->second))
            lateReplyDiffered_ = true;
        dropped(message, sequenceId_);
    }
}

bool Ptp4lClient::differs(std::span<U8 const> message, ReplyExpectation const& expect,
                          std::vector<U8> const& answer) const
{
    Checked<Reply> const reply = parseReply(message, expect);
    return reply && !std::equal(reply->data.begin(), reply->data.end(), answer.begin(), answer.end());
}

namespace {

// A reply that answers this request, right or wrong; every other fault
// marks a datagram that is not the reply.
bool answersTheRequest(ReplyFault fault)
{
    switch (fault) {
    case ReplyFault::none:
    case ReplyFault::wrongAction:
    case ReplyFault::wrongTlvType:
    case ReplyFault::wrongId:
    case ReplyFault::errorStatus:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace {

// Milliseconds left before `deadline` for one poll(), at most 50 so that a
// stop request is seen soon.
int msLeft(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 50));
}

} // namespace

// One request under way: what it asks, the one budget of the exchange
// (sending, waiting and draining), and the datagrams dropped while waiting.
struct Ptp4lClient::Exchange {
    std::string what; // "GET NAME" or "SET NAME"
    Clock::time_point deadline;
    U64 droppedBefore = 0; // staleReplies_ + strayDatagrams_ when the wait began
    std::string lastDropped;
    bool otherDomain = false; // a reply came from another domain
};

Checked<std::vector<U8>> Ptp4lClient::exchange(Action action, ManagementId id, std::span<U8 const> data)
{
    Exchange ex;
    ex.what = std::string(action == Action::set ? "SET " : "GET ") + managementIdName(static_cast<U16>(id));
    ex.deadline = Clock::now() + std::chrono::milliseconds(options_.timeoutMs);

    drainQueued();
    // A reply to the last request that came late with other data (queued
    // since): that request had two answers, and the poll it belonged to
    // may be taken already; this one fails, so that the disagreement is
    // seen.
    if (lateReplyDiffered_)
        return repliesDiffer();
    RequestHeader const header = nextHeader(id);
    std::vector<U8> const request = action == Action::set ? encodeSet(header, id, data) : encodeGet(header, id);
    if (Checked<bool> const sent = sendRequest(ex, request); !sent)
        return Answer::failure(sent);
    return awaitReply(ex, ReplyExpectation{options_.domainNumber, header.sequenceId, id, identity_});
}

RequestHeader Ptp4lClient::nextHeader(ManagementId id)
{
    RequestHeader header;
    header.domainNumber = options_.domainNumber;
    header.transportSpecific = options_.transportSpecific;
    header.sequenceId = sequenceId_++;
    header.source = identity_;
    // Port data sets are asked of port 1 only, so that one reply comes back.
    if (id == ManagementId::portDataSet)
        header.target.portNumber = 1;
    return header;
}

Checked<bool> Ptp4lClient::sendRequest(Exchange const& ex, std::vector<U8> const& request)
{
    bool reconnected = false;
    for (;;) {
        if (stopped())
            return Checked<bool>::failure(interrupted(ex));
        ssize_t const sent = ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (sent >= 0)
            return true;
        int const e = errno;
        if (e == EINTR)
            continue;
        // A ptp4l that restarted has a new socket: connect again once.
        if (!reconnected && (e == ECONNREFUSED || e == ENOTCONN || e == ENOENT)) {
            reconnected = true;
            std::string ignored;
            if (connectToServer(&ignored))
                continue;
        }
        if (e != EAGAIN && e != EWOULDBLOCK)
            return Checked<bool>::failure(ReplyFault::socketError, "cannot send " + ex.what + " to ptp4l at " +
                                                                       options_.socketPath + ": " + errnoText(e));
        // ptp4l's queue is full (it is not reading): wait for room.
        int const wait = msLeft(ex.deadline);
        if (wait <= 0)
            return Checked<bool>::failure(
                noReply(ex, " (ptp4l is not reading its socket: the request could not be sent)"));
        pollfd p{fd_.get(), POLLOUT, 0};
        ::poll(&p, 1, wait);
    }
}

Ptp4lClient::Answer Ptp4lClient::awaitReply(Exchange& ex, ReplyExpectation const& expect)
{
    std::vector<U8> buffer(kMaxMessageSize);
    ex.droppedBefore = staleReplies_ + strayDatagrams_;
    for (;;) {
        if (stopped())
            return interrupted(ex);
        // Read first, then wait: a flood of datagrams is drained until the
        // deadline, and the reply found among them.
        ssize_t const got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0) {
            int const e = errno;
            if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK)
                return Answer::failure(ReplyFault::socketError, "cannot receive the reply to " + ex.what + " from " +
                                                                    options_.socketPath + ": " + errnoText(e));
            int const wait = msLeft(ex.deadline);
            if (wait <= 0)
                return timedOut(ex);
            pollfd p{fd_.get(), POLLIN, 0};
            ::poll(&p, 1, wait);
            continue;
        }
        if (static_cast<std::size_t>(got) > buffer.size()) {
            // MSG_TRUNC gave the whole datagram's length: not a reply of ptp4l's.
            dropped(std::span<U8 const>(buffer.data(), buffer.size()), expect.sequenceId);
            ex.lastDropped =
                std::to_string(got) + " bytes, more than the " + std::to_string(buffer.size()) + "-byte buffer";
            continue;
        }
        std::span<U8 const> const message(buffer.data(), static_cast<std::size_t>(got));
        Checked<Reply> reply = parseReply(message, expect);
        if (!answersTheRequest(reply.fault())) {
            ex.otherDomain = ex.otherDomain || reply.fault() == ReplyFault::wrongDomain;
            if (lastAnswer_ && differs(message, lastAnswer_->first, lastAnswer_->second))
                lateReplyDiffered_ = true;
            dropped(message, expect.sequenceId);
            ex.lastDropped = reply.error();
            continue;
        }
        if (!reply)
            return Answer::failure(reply);
        return oneAnswer(expect, std::vector<U8>(reply->data.begin(), reply->data.end()), buffer);
    }
}

Ptp4lClient::Answer Ptp4lClient::oneAnswer(ReplyExpectation const& expect, std::vector<U8> answer,
                                           std::vector<U8>& buffer)
{
    // A reply is one answer: any other reply to this request already
    // queued must carry the same data (it is dropped as a stale one
    // either way).
    bool differed = false;
    for (int i = 0; i < 4096; ++i) {
        ssize_t const more = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (more < 0)
            break;
        std::span<U8 const> const next(buffer.data(), std::min(static_cast<std::size_t>(more), buffer.size()));
        differed = differed || differs(next, expect, answer);
        dropped(next, sequenceId_);
    }
    if (differed || lateReplyDiffered_)
        return repliesDiffer();
    lastAnswer_ = std::pair(expect, answer);
    return answer;
}

bool Ptp4lClient::stopped() const { return stopRequested_ && stopRequested_(); }

Ptp4lClient::Answer Ptp4lClient::interrupted(Exchange const& ex)
{
    return Answer::failure(ReplyFault::interrupted, ex.what + " interrupted (stop signal or end of the run)");
}

Ptp4lClient::Answer Ptp4lClient::repliesDiffer()
{
    lateReplyDiffered_ = false;
    lastAnswer_.reset();
    return Answer::failure(ReplyFault::repliesDiffer, "two replies to one request differ");
}

Ptp4lClient::Answer Ptp4lClient::noReply(Exchange const& ex, std::string const& after) const
{
    std::string text = "no reply from ptp4l at " + options_.socketPath + " to " + ex.what + " within " +
                       std::to_string(options_.timeoutMs) + " ms" + after;
    return Answer::failure(ReplyFault::noReply, std::move(text));
}

Ptp4lClient::Answer Ptp4lClient::timedOut(Exchange const& ex) const
{
    U64 const n = staleReplies_ + strayDatagrams_ - ex.droppedBefore;
    if (n == 0)
        return noReply(ex, "");
    // The domain is named only when a reply came from another.
    std::string const hint = ex.otherDomain ? " (a reply came from another domain: is --domain " +
                                                  std::to_string(options_.domainNumber) + " right?)"
                                            : std::string();
    std::string text = "; " + std::to_string(n) + " other datagram" + (n == 1 ? "" : "s");
    text += " dropped, the last: " + ex.lastDropped;
    text += hint;
    return noReply(ex, text);
}

Checked<std::vector<U8>> Ptp4lClient::get(ManagementId id) { return exchange(Action::get, id, {}); }

Checked<std::vector<U8>> Ptp4lClient::set(ManagementId id, std::span<U8 const> data)
{
    return exchange(Action::set, id, data);
}

Checked<TimeStatusNp> Ptp4lClient::timeStatus()
{
    return parseData(get(ManagementId::timeStatusNp), &parseTimeStatusNp);
}
Checked<TimeProperties> Ptp4lClient::timeProperties()
{
    return parseData(get(ManagementId::timePropertiesDataSet), &parseTimeProperties);
}
Checked<PortDataSet> Ptp4lClient::portDataSet() { return parseData(get(ManagementId::portDataSet), &parsePortDataSet); }
Checked<CurrentDataSet> Ptp4lClient::currentDataSet()
{
    return parseData(get(ManagementId::currentDataSet), &parseCurrentDataSet);
}
} // namespace HorvaneTool::Ptp4l
