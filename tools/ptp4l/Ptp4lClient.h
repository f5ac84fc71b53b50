// A management client for ptp4l's Unix-domain socket (its `uds_address`).
//
// The client binds a datagram socket of its own, at a path inside a private
// directory that mkdtemp made under $TMPDIR (or /tmp), and connects it to
// ptp4l's socket, so that only ptp4l's datagrams reach it. The directory and
// the socket file are removed by the destructor and, for a process that
// calls exit() with a client still open, by an atexit handler.
//
// No exchange outlasts its timeout: the socket is non-blocking, so a ptp4l
// that stops reading its socket (its queue full) makes the send wait in
// poll() for room, within the same budget as the reply. Datagrams that are
// not the reply (late replies to an earlier request, replies to another
// client or domain, junk) are read and dropped, both before the request is
// sent and while waiting; a reply to this request that is wrong (an error
// status, another id or action) is an error, never data. ptp4l ignores
// requests for a domain other than its own, so a wrong domain shows up as a
// timeout.
//
// One thread at a time. Tests: tests/tool/ptp4l/Ptp4lClientTest.cpp.
#pragma once

#include "ptp4l/ManagementMessages.h"

#include "os/Owned.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace HorvaneTool::Ptp4l {

struct ClientOptions {
    std::string socketPath; // ptp4l's uds_address
    U8 domainNumber = 0;
    U8 transportSpecific = 0; // 0..15
    int timeoutMs = 1000;     // per request (send, wait and drain), 1..60000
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
    Checked<std::vector<U8>> get(ManagementId id);
    Checked<std::vector<U8>> set(ManagementId id, std::span<U8 const> data);

    Checked<TimeStatusNp> timeStatus();
    Checked<TimeProperties> timeProperties();
    Checked<PortDataSet> portDataSet();
    Checked<CurrentDataSet> currentDataSet();

    // Asked at least every 50 ms while waiting; true ends the wait with
    // ReplyFault::interrupted (a stop signal, or the end of a run's time).
    // Empty: never.
    void stopTestIs(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }

    ClientOptions const& options() const noexcept { return options_; }
    // The client's own socket path and its private directory.
    std::string const& clientPath() const noexcept { return clientPath_; }
    std::string const& directory() const noexcept { return directory_; }
    // Datagrams read and dropped since open because they were not the reply
    // waited for: late replies to earlier requests, and anything else.
    U64 staleReplies() const noexcept { return staleReplies_; }
    U64 strayDatagrams() const noexcept { return strayDatagrams_; }
    // Sequence id of the next request.
    U16 nextSequenceId() const noexcept { return sequenceId_; }

private:
    Ptp4lClient(ClientOptions options, std::string directory, std::string clientPath, UniqueFd fd);
    using Answer = Checked<std::vector<U8>>;
    struct Exchange;

    // One request and its checked reply, in these steps: the request's
    // header, its sending, the wait for the reply, the check that no
    // other reply to it differs.
    Answer exchange(Action action, ManagementId id, std::span<U8 const> data);
    // The header of the next request, its sequence id taken.
    RequestHeader nextHeader(ManagementId id);
    // Sends, waiting in poll() for room while ptp4l's queue is full, and
    // connecting again once to a ptp4l that restarted.
    Checked<bool> sendRequest(Exchange const& ex, std::vector<U8> const& request);
    // Reads until the reply to `expect` comes, dropping every other datagram.
    Answer awaitReply(Exchange& ex, ReplyExpectation const& expect);
    // The reply's data, unless another reply to it already queued, or one
    // to the last request, carries other data.
    Answer oneAnswer(ReplyExpectation const& expect, std::vector<U8> answer, std::vector<U8>& buffer);
    bool stopped() const;
    static Answer interrupted(Exchange const& ex);
    // Forgets the last answer: no datum of a request with two answers is kept.
    Answer repliesDiffer();
    Answer noReply(Exchange const& ex, std::string const& after) const;
    // The timeout's failure, naming the datagrams dropped while waiting.
    Answer timedOut(Exchange const& ex) const;
    bool connectToServer(std::string* error);
    // Reads and drops what is already queued.
    void drainQueued();
    // Whether a datagram answers the request `expect` was made for with
    // other data than `answer` (a second, different answer).
    bool differs(std::span<U8 const> message, ReplyExpectation const& expect, std::vector<U8> const& answer) const;
    // Sorts a datagram that is not the reply into the two counts.
    void dropped(std::span<U8 const> message, U16 expected);

    ClientOptions options_;
    std::string directory_;
    std::string clientPath_;
    UniqueFd fd_;
    U16 sequenceId_ = 0;
    PortIdentity identity_;
    U64 staleReplies_ = 0;
    U64 strayDatagrams_ = 0;
    // The last request answered and its answer's data: a reply to it that
    // arrives later with other data makes the next exchange fail.
    std::optional<std::pair<ReplyExpectation, std::vector<U8>>> lastAnswer_;
    bool lateReplyDiffered_ = false;
    std::function<bool()> stopRequested_;
};

} // namespace HorvaneTool::Ptp4l
