// A management client for ptp4l's Unix-domain socket (its `uds_address`).
//
// The client binds a datagram socket of its own, at a path inside a private
// directory that mkdtemp made under $TMPDIR (or /tmp), and connects it to
// ptp4l's socket, so that only ptp4l's datagrams reach it. The directory and
// the socket file are removed by the destructor and, for a process that
// calls exit() with a client still open, by an atexit handler; SIGINT and
// SIGTERM reach the destructor through StopSignals.
//
// Every request waits for its reply with poll() and a timeout. A reply
// with the sequence id of an earlier request (one that timed out) is
// skipped; any other reply that does not pass parseReply is an error, never
// data. ptp4l ignores requests for a domain other than its own, so a wrong
// domain shows up as a timeout.
//
// One thread at a time. Tests: tests/tools/ptp4l/Ptp4lClientTest.cpp.
#pragma once

#include "ManagementMessages.h"

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace Horvane::Ptp4l {

struct ClientOptions {
    std::string socketPath; // ptp4l's uds_address
    U8 domainNumber = 0;
    U8 transportSpecific = 0; // 0..15
    int timeoutMs = 1000;     // per request, 1..60000
};

// Longest socket path that fits sockaddr_un (107 bytes and the NUL).
std::size_t maxSocketPathLength();

class Ptp4lClient {
public:
    // Makes the private directory, binds and connects. Null, with *error
    // saying why and naming the path, when any step fails (ptp4l's socket
    // missing, refused or not a socket among them).
    static std::unique_ptr<Ptp4lClient> open(ClientOptions const& options, std::string* error);
    ~Ptp4lClient();
    Ptp4lClient(Ptp4lClient const&) = delete;
    Ptp4lClient& operator=(Ptp4lClient const&) = delete;

    // One GET or SET and its checked reply; the value is the data of the
    // reply's management TLV.
    Parsed<std::vector<U8>> get(ManagementId id);
    Parsed<std::vector<U8>> set(ManagementId id, std::span<U8 const> data);

    Parsed<TimeStatusNp> timeStatus();
    Parsed<TimeProperties> timeProperties();
    Parsed<PortDataSet> portDataSet();
    Parsed<CurrentDataSet> currentDataSet();
    Parsed<GrandmasterSettings> grandmasterSettings();
    // SET, then the settings ptp4l answers with.
    Parsed<GrandmasterSettings> grandmasterSettingsIs(GrandmasterSettings const& settings);
    Parsed<U8> synchronizationUncertainIs(U8 value);

    // While waiting, a set flag ends the wait with ReplyFault::interrupted.
    void stopFlagIs(volatile std::sig_atomic_t const* flag) noexcept { stopFlag_ = flag; }

    ClientOptions const& options() const noexcept { return options_; }
    // The client's own socket path and its private directory.
    std::string const& clientPath() const noexcept { return clientPath_; }
    std::string const& directory() const noexcept { return directory_; }
    // Late replies skipped since open.
    U64 staleReplies() const noexcept { return staleReplies_; }
    // Sequence id of the next request.
    U16 nextSequenceId() const noexcept { return sequenceId_; }

private:
    Ptp4lClient(ClientOptions options, std::string directory, std::string clientPath, int fd);
    Parsed<std::vector<U8>> exchange(Action action, ManagementId id, std::span<U8 const> data);
    bool connectToServer(std::string* error);

    ClientOptions options_;
    std::string directory_;
    std::string clientPath_;
    int fd_ = -1;
    U16 sequenceId_ = 0;
    PortIdentity identity_;
    U64 staleReplies_ = 0;
    volatile std::sig_atomic_t const* stopFlag_ = nullptr;
};

} // namespace Horvane::Ptp4l
