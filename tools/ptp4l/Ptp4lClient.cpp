#include "Ptp4lClient.h"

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
#include <sys/un.h>

namespace Horvane::Ptp4l {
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
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        removeFiles({}, directory);
        *error = "cannot make a Unix datagram socket: " + errnoText(errno);
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&own), sizeof own) != 0) {
        int const e = errno;
        ::close(fd);
        removeFiles({}, directory);
        *error = "cannot bind the client socket " + clientPath + ": " + errnoText(e);
        return nullptr;
    }
    remember(clientPath, directory);
    // From here the destructor cleans up.
    std::unique_ptr<Ptp4lClient> client(new Ptp4lClient(options, std::move(directory), std::move(clientPath), fd));
    if (!client->connectToServer(error))
        return nullptr;
    return client;
}

Ptp4lClient::Ptp4lClient(ClientOptions options, std::string directory, std::string clientPath, int fd)
    : options_(std::move(options)), directory_(std::move(directory)), clientPath_(std::move(clientPath)), fd_(fd)
{
    // Unix-socket clients have no clock identity of their own: zeros, and the
    // process id as the port number, so that replies name this client.
    identity_.portNumber = static_cast<U16>(::getpid());
}

Ptp4lClient::~Ptp4lClient()
{
    if (fd_ >= 0)
        ::close(fd_);
    removeFiles(clientPath_, directory_);
    forget(clientPath_);
}

bool Ptp4lClient::connectToServer(std::string* error)
{
    sockaddr_un server;
    fillAddress(options_.socketPath, &server);
    if (::connect(fd_, reinterpret_cast<sockaddr const*>(&server), sizeof server) == 0)
        return true;
    int const e = errno;
    *error = "cannot reach ptp4l at " + options_.socketPath + ": " + errnoText(e);
    if (e == ENOENT)
        *error += " (is ptp4l running, and is that its uds_address?)";
    return false;
}

Parsed<std::vector<U8>> Ptp4lClient::exchange(Action action, ManagementId id, std::span<U8 const> data)
{
    using P = Parsed<std::vector<U8>>;
    std::string const what =
        std::string(action == Action::set ? "SET " : "GET ") + managementIdName(static_cast<U16>(id));

    RequestHeader header;
    header.domainNumber = options_.domainNumber;
    header.transportSpecific = options_.transportSpecific;
    header.sequenceId = sequenceId_++;
    header.source = identity_;
    // Port data sets are asked of port 1 only, so that one reply comes back.
    if (id == ManagementId::portDataSet)
        header.target.portNumber = 1;
    std::vector<U8> const request = action == Action::set ? encodeSet(header, id, data) : encodeGet(header, id);

    // A ptp4l that restarted has a new socket: connect again once.
    ssize_t sent = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ENOENT)) {
        std::string ignored;
        if (connectToServer(&ignored))
            sent = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    if (sent < 0)
        return P::failure(ReplyFault::socketError,
                          "cannot send " + what + " to ptp4l at " + options_.socketPath + ": " + errnoText(errno));

    ReplyExpectation const expect{options_.domainNumber, header.sequenceId, id, identity_};
    auto const deadline = Clock::now() + std::chrono::milliseconds(options_.timeoutMs);
    std::vector<U8> buffer(kMaxMessageSize);
    for (;;) {
        if (stopFlag_ && *stopFlag_)
            return P::failure(ReplyFault::interrupted, what + " interrupted by a signal");
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return P::failure(ReplyFault::noReply, "no reply from ptp4l at " + options_.socketPath + " to " + what +
                                                       " within " + std::to_string(options_.timeoutMs) +
                                                       " ms (ptp4l ignores requests for another "
                                                       "domain: is --domain " +
                                                       std::to_string(options_.domainNumber) + " right?)");
        pollfd p{fd_, POLLIN, 0};
        int const n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return P::failure(ReplyFault::socketError, "poll on the client socket failed: " + errnoText(errno));
        }
        if (n == 0)
            continue;
        if (!(p.revents & POLLIN))
            return P::failure(ReplyFault::socketError, "the client socket reported an error while waiting for " + what);
        // MSG_TRUNC: the length of the datagram, even when it did not fit.
        ssize_t const got = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return P::failure(ReplyFault::socketError, "cannot receive the reply to " + what + " from " +
                                                           options_.socketPath + ": " + errnoText(errno));
        }
        if (static_cast<std::size_t>(got) > buffer.size())
            return P::failure(ReplyFault::lengthBeyondBuffer, "reply to " + what + " is " + std::to_string(got) +
                                                                  " bytes, more than the " +
                                                                  std::to_string(buffer.size()) + "-byte buffer");
        std::span<U8 const> const message(buffer.data(), static_cast<std::size_t>(got));
        Parsed<Reply> reply = parseReply(message, expect);
        if (!reply) {
            U16 seq = 0;
            if (reply.fault() == ReplyFault::wrongSequence && peekSequenceId(message, &seq) &&
                isEarlier(seq, header.sequenceId)) {
                ++staleReplies_;
                continue;
            }
            return P::failure(reply);
        }
        return std::vector<U8>(reply->data.begin(), reply->data.end());
    }
}

Parsed<std::vector<U8>> Ptp4lClient::get(ManagementId id) { return exchange(Action::get, id, {}); }

Parsed<std::vector<U8>> Ptp4lClient::set(ManagementId id, std::span<U8 const> data)
{
    return exchange(Action::set, id, data);
}

namespace {
template <class T>
Parsed<T> then(Parsed<std::vector<U8>> const& data, Parsed<T> (*parse)(std::span<U8 const>))
{
    if (!data)
        return Parsed<T>::failure(data);
    return parse(*data);
}
} // namespace

Parsed<TimeStatusNp> Ptp4lClient::timeStatus() { return then(get(ManagementId::timeStatusNp), &parseTimeStatusNp); }
Parsed<TimeProperties> Ptp4lClient::timeProperties()
{
    return then(get(ManagementId::timePropertiesDataSet), &parseTimeProperties);
}
Parsed<PortDataSet> Ptp4lClient::portDataSet() { return then(get(ManagementId::portDataSet), &parsePortDataSet); }
Parsed<CurrentDataSet> Ptp4lClient::currentDataSet()
{
    return then(get(ManagementId::currentDataSet), &parseCurrentDataSet);
}
Parsed<GrandmasterSettings> Ptp4lClient::grandmasterSettings()
{
    return then(get(ManagementId::grandmasterSettingsNp), &parseGrandmasterSettings);
}
Parsed<GrandmasterSettings> Ptp4lClient::grandmasterSettingsIs(GrandmasterSettings const& settings)
{
    std::vector<U8> const data = encodeGrandmasterSettings(settings);
    return then(set(ManagementId::grandmasterSettingsNp, data), &parseGrandmasterSettings);
}
Parsed<U8> Ptp4lClient::synchronizationUncertainIs(U8 value)
{
    std::vector<U8> const data = encodeSynchronizationUncertain(value);
    return then(set(ManagementId::synchronizationUncertainNp, data), &parseSynchronizationUncertain);
}

} // namespace Horvane::Ptp4l
