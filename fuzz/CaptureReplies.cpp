// capture-ptp4l-replies: asks a running ptp4l, over its management socket,
// each GET the tool's client makes (and two requests ptp4l answers with an
// error status), and writes each reply datagram exactly as it arrived, one
// file each, for the corpus of ManagementReplyFuzz.
//
//   capture-ptp4l-replies UDS_PATH OUT_DIR PREFIX
//
// Files: OUT_DIR/PREFIX-<request>. A request without a reply within 1 s
// writes nothing and is named on standard error. Exit 0 when at least one
// reply was written, 1 otherwise. Run by fuzz/capture-ptp4l-replies.sh.
#include "CaptureClient.h"

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace HorvaneTool::Ptp4l;

struct Request {
    char const* name;
    Action action;
    U16 id;
    std::vector<U8> data;
};

bool fill(std::string const& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The reply to one request, from a socket of its own (so that a late
// reply to another request cannot be taken for it); empty when none came.
std::vector<U8> ask(std::string const& server, std::string const& own, Request const& r)
{
    sockaddr_un to;
    sockaddr_un from;
    if (!fill(server, &to) || !fill(own, &from))
        return {};
    int const fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ::unlink(own.c_str());
    std::vector<U8> reply;
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&from), sizeof from) == 0) {
        RequestHeader h;
        h.domainNumber = HorvaneFuzz::kCaptureDomain;
        h.sequenceId = HorvaneFuzz::kCaptureSequenceId;
        h.source = HorvaneFuzz::kCaptureClient;
        if (r.id == static_cast<U16>(ManagementId::portDataSet))
            h.target.portNumber = 1;
        std::vector<U8> const m = r.action == Action::set ? encodeSet(h, static_cast<ManagementId>(r.id), r.data)
                                                          : encodeGet(h, static_cast<ManagementId>(r.id));
        if (::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof to) ==
            static_cast<ssize_t>(m.size())) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) == 1) {
                reply.resize(kMaxMessageSize);
                ssize_t const got = ::recv(fd, reply.data(), reply.size(), 0);
                reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            }
        }
    }
    ::close(fd);
    ::unlink(own.c_str());
    return reply;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: capture-ptp4l-replies UDS_PATH OUT_DIR PREFIX\n");
        return 2;
    }
    std::string const server = argv[1];
    std::string const dir = argv[2];
    std::string const prefix = argv[3];
    std::string const own = dir + "/." + prefix + ".client.sock";
    std::vector<Request> const requests = {
        {"current-data-set", Action::get, static_cast<U16>(ManagementId::currentDataSet), {}},
        {"time-properties", Action::get, static_cast<U16>(ManagementId::timePropertiesDataSet), {}},
        {"port-data-set", Action::get, static_cast<U16>(ManagementId::portDataSet), {}},
        {"time-status-np", Action::get, static_cast<U16>(ManagementId::timeStatusNp), {}},
        {"grandmaster-settings-np", Action::get, static_cast<U16>(ManagementId::grandmasterSettingsNp), {}},
        {"synchronization-uncertain-np", Action::get, static_cast<U16>(ManagementId::synchronizationUncertainNp), {}},
        // An id ptp4l does not know, and a data set it does not let be set:
        // both answered with MANAGEMENT_ERROR_STATUS.
        {"error-no-such-id", Action::get, 0x1FFE, {}},
        {"error-set-current-data-set", Action::set, static_cast<U16>(ManagementId::currentDataSet),
         std::vector<U8>(18, 0)},
    };
    int written = 0;
    for (Request const& r : requests) {
        std::vector<U8> const reply = ask(server, own, r);
        if (reply.empty()) {
            std::fprintf(stderr, "capture-ptp4l-replies: no reply to %s from %s\n", r.name, server.c_str());
            continue;
        }
        std::string path = dir;
        path.append("/").append(prefix).append("-").append(r.name);
        FILE* const f = std::fopen(path.c_str(), "wbe");
        bool saved = f && std::fwrite(reply.data(), 1, reply.size(), f) == reply.size();
        if (f)
            saved = std::fclose(f) == 0 && saved;
        if (!saved) {
            std::fprintf(stderr, "capture-ptp4l-replies: cannot write %s\n", path.c_str());
            return 1;
        }
        ++written;
    }
    return written > 0 ? 0 : 1;
}
