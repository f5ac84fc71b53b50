// The C++ face of libhorvane-client (horvane/client.h): a handle that owns
// its mapping, errors as exceptions, readings as the C struct. C++17.
//
//     horvane::ClockClient clock("/run/horvane/clock");
//     horvane_reading r = clock.now();
//     if (r.status == HORVANE_CLIENT_SYNCHRONIZED) use(r.ptp.earliest_ns, r.ptp.latest_ns);
//
// now() and at() may run on many threads at once; reopen() may not run
// beside them.
#ifndef HORVANE_CLIENT_HPP
#define HORVANE_CLIENT_HPP

#include "horvane/client.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace horvane {

class ClientError : public std::runtime_error {
public:
    ClientError(int code, std::string const& what) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

class ClockClient {
public:
    // Throws ClientError naming the path and the reason.
    explicit ClockClient(std::string const& path)
    {
        int error = 0;
        client_ = horvane_client_open(path.c_str(), &error);
        if (!client_) {
            std::string what = path + ": " + horvane_client_error_text(error);
            if (error == HORVANE_CLIENT_E_OPEN || error == HORVANE_CLIENT_E_CLOCK)
                what += std::string(" (") + std::strerror(errno) + ")";
            throw ClientError(error, what);
        }
    }
    ~ClockClient() { horvane_client_close(client_); }
    ClockClient(ClockClient&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
    ClockClient& operator=(ClockClient&& other) noexcept
    {
        std::swap(client_, other.client_);
        return *this;
    }
    ClockClient(ClockClient const&) = delete;
    ClockClient& operator=(ClockClient const&) = delete;

    horvane_reading now() const
    {
        horvane_reading r;
        check(horvane_client_now(client_, &r));
        return r;
    }
    horvane_reading at(std::uint64_t localNs) const
    {
        horvane_reading r;
        check(horvane_client_at(client_, localNs, &r));
        return r;
    }
    std::uint64_t localNow() const
    {
        std::uint64_t ns = 0;
        check(horvane_client_local_now(client_, &ns));
        return ns;
    }
    void reopen() { check(horvane_client_reopen(client_)); }
    void graceIs(std::int64_t graceNs) { horvane_client_grace_is(client_, graceNs); }
    horvane_client const* get() const noexcept { return client_; }

private:
    static void check(int e)
    {
        if (e != 0)
            throw ClientError(e, horvane_client_error_text(e));
    }
    horvane_client* client_ = nullptr;
};

} // namespace horvane

#endif // HORVANE_CLIENT_HPP
