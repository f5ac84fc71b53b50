// A stand-in for ptp4l's management socket: a Unix datagram socket bound in
// a private directory and served by a thread that answers each request
// with what the test's responder returns (nothing, one reply, several).
// Replies are built here byte by byte, not with the code under test.
#pragma once

#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace Ptp4lTest {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t get16(Bytes const& b, std::size_t at)
{
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline void put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline void put64(Bytes& b, std::size_t at, std::uint64_t v)
{
    put32(b, at, static_cast<std::uint32_t>(v >> 32));
    put32(b, at + 4, static_cast<std::uint32_t>(v));
}

inline std::uint16_t requestSequence(Bytes const& request) { return get16(request, 30); }
inline std::uint16_t requestId(Bytes const& request) { return get16(request, 52); }

// A RESPONSE to `request` with TLV type `tlvType` and value `value` (for a
// MANAGEMENT TLV: the id, then the data).
inline Bytes replyWithTlv(Bytes const& request, std::uint16_t tlvType, Bytes const& value)
{
    Bytes r(48 + 4 + value.size()); // zero-filled
    r[0] = static_cast<std::uint8_t>((request[0] & 0xF0) | 0x0D);
    r[1] = 2;
    put16(r, 2, static_cast<std::uint16_t>(r.size()));
    r[4] = request[4];
    // ptp4l's identity: a clock identity and port 0 (the clock itself).
    for (std::size_t i = 0; i < 8; ++i)
        r[20 + i] = static_cast<std::uint8_t>(0xA0 + i);
    put16(r, 30, requestSequence(request));
    r[32] = 4;
    r[33] = 0x7F;
    // Addressed to the requester.
    for (std::size_t i = 0; i < 10; ++i)
        r[34 + i] = request[20 + i];
    r[46] = 2; // RESPONSE
    put16(r, 48, tlvType);
    put16(r, 50, static_cast<std::uint16_t>(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
        r[52 + i] = value[i];
    return r;
}

// A MANAGEMENT RESPONSE for the request's id carrying `data`.
inline Bytes responseTo(Bytes const& request, Bytes data)
{
    if (data.size() % 2)
        data.push_back(0);
    Bytes value(2, 0);
    put16(value, 0, requestId(request));
    value.insert(value.end(), data.begin(), data.end());
    return replyWithTlv(request, 0x0001, value);
}

// A MANAGEMENT_ERROR_STATUS for the request's id.
inline Bytes errorStatusTo(Bytes const& request, std::uint16_t errorId, std::string const& text = {})
{
    Bytes value(8, 0);
    put16(value, 0, errorId);
    put16(value, 2, requestId(request));
    if (!text.empty()) {
        value.push_back(static_cast<std::uint8_t>(text.size()));
        value.insert(value.end(), text.begin(), text.end());
        if (value.size() % 2)
            value.push_back(0);
    }
    return replyWithTlv(request, 0x0002, value);
}

// TIME_STATUS_NP data, 50 bytes.
inline Bytes timeStatusData(std::int64_t masterOffset, std::int64_t ingressTime, std::int32_t rateOffset,
                            bool gmPresent)
{
    Bytes d(50, 0);
    put64(d, 0, static_cast<std::uint64_t>(masterOffset));
    put64(d, 8, static_cast<std::uint64_t>(ingressTime));
    put32(d, 16, static_cast<std::uint32_t>(rateOffset));
    put32(d, 38, gmPresent ? 1 : 0);
    for (std::size_t i = 0; i < 8; ++i)
        d[42 + i] = static_cast<std::uint8_t>(0x10 + i);
    return d;
}

// PORT_DATA_SET data, 26 bytes, for port 1 in `state`.
inline Bytes portData(std::uint8_t state, std::int8_t logSyncInterval = 0)
{
    Bytes d(26, 0);
    put16(d, 8, 1);
    d[10] = state;
    d[22] = static_cast<std::uint8_t>(logSyncInterval);
    return d;
}

// CURRENT_DATA_SET data: the two intervals are ns scaled by 2^16.
inline Bytes currentData(std::uint16_t stepsRemoved, std::int64_t offsetNs, std::int64_t delayNs)
{
    Bytes d(18, 0);
    put16(d, 0, stepsRemoved);
    put64(d, 2, static_cast<std::uint64_t>(offsetNs) * 65536u); // wraps, as a TimeInterval beyond its range would
    put64(d, 10, static_cast<std::uint64_t>(delayNs) * 65536u);
    return d;
}

// The requests of one poll of horvane ptp4l: TIME_STATUS_NP,
// TIME_PROPERTIES_DATA_SET, PORT_DATA_SET, CURRENT_DATA_SET, PARENT_DATA_SET.
inline constexpr int kRequestsPerPoll = 5;

// PARENT_DATA_SET data, 32 bytes: a grandmaster of clockClass 6 (locked to
// a primary reference), clockAccuracy 0x21 (100 ns), offsetScaledLogVariance
// 0x4E5D, priorities 128 and 127, the identity of timeStatusData's.
inline Bytes parentData()
{
    Bytes d(32, 0);
    d[18] = 128;
    d[19] = 6;
    d[20] = 0x21;
    put16(d, 21, 0x4E5D);
    d[23] = 127;
    for (std::size_t i = 0; i < 8; ++i)
        d[24 + i] = static_cast<std::uint8_t>(0x10 + i);
    return d;
}

using HorvaneTest::TempDir;

struct Ptp4lValues;

class FakePtp4l {
public:
    using Responder = std::function<std::vector<Bytes>(Bytes const& request)>;

    explicit FakePtp4l(Responder responder) : responder_(std::move(responder)) { start(); }
    // Answers every poll with `values` (a copy, fixed for the fake's life).
    explicit FakePtp4l(Ptp4lValues const& values);
    ~FakePtp4l()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    FakePtp4l(FakePtp4l const&) = delete;
    FakePtp4l& operator=(FakePtp4l const&) = delete;

    bool bound() const { return bound_; }
    // From now on the socket is not read: its queue fills, as that of a
    // ptp4l that hangs.
    void stopReading() { deaf_ = true; }
    std::string const& path() const { return path_; }
    std::vector<Bytes> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void start()
    {
        path_ = dir_.path() + "/ptp4l";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (bound_)
            thread_ = std::thread([this] { serve(); });
    }
    void serve()
    {
        std::vector<std::uint8_t> buffer(4096);
        while (!stop_) {
            if (deaf_) {
                ::usleep(10000);
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_un from{};
            socklen_t fromLength = sizeof from;
            ssize_t const n =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0)
                continue;
            Bytes const request(buffer.begin(), buffer.begin() + n);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (request.size() < 54)
                continue;
            for (Bytes const& reply : responder_(request))
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    TempDir dir_;
    Responder responder_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> deaf_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// Answers the four requests of a poll with these values.
struct Ptp4lValues {
    std::int64_t masterOffset = 296;
    std::int64_t ingressTime = 0;
    std::int32_t rateOffset = 0;
    bool gmPresent = true;
    std::uint8_t utcOffsetHigh = 0x00, utcOffsetLow = 0x25; // 37 s
    std::uint8_t timeFlags = 0x0C;                          // valid, PTP timescale
    std::uint8_t portState = 9;                             // SLAVE
    std::int8_t logSyncInterval = 0;                        // 1 s
    // At or above 0: ingressTime is CLOCK_REALTIME less this at each answer,
    // a Sync that keeps coming.
    std::int64_t ingressAgeNs = -1;

    // Built in a chain from the defaults above:
    //   Ptp4lValues().withMasterOffset(37 * kSecond + 296).withSyncAge(1'000'000)
    Ptp4lValues& withMasterOffset(std::int64_t ns) { return set(masterOffset, ns); }
    Ptp4lValues& withIngressTime(std::int64_t ns) { return set(ingressTime, ns); }
    Ptp4lValues& withSyncAge(std::int64_t ns) { return set(ingressAgeNs, ns); }
    Ptp4lValues& withRateOffset(std::int32_t scaled) { return set(rateOffset, scaled); }
    Ptp4lValues& withGmPresent(bool present) { return set(gmPresent, present); }
    Ptp4lValues& withUtcOffset(std::uint16_t s)
    {
        utcOffsetHigh = static_cast<std::uint8_t>(s >> 8);
        utcOffsetLow = static_cast<std::uint8_t>(s);
        return *this;
    }
    Ptp4lValues& withPortState(std::uint8_t state) { return set(portState, state); }
    Ptp4lValues& withLogSyncInterval(std::int8_t log2s) { return set(logSyncInterval, log2s); }

private:
    template <typename T, typename V>
    Ptp4lValues& set(T& field, V value)
    {
        field = static_cast<T>(value);
        return *this;
    }
};

// ptp4l following a master 296 ns behind the local clock on the PTP
// timescale (the 37 s folded into master_offset, as software time stamping
// reports it), with a Sync 1 ms old at every answer.
inline Ptp4lValues followingSlave()
{
    return Ptp4lValues().withMasterOffset(37 * 1'000'000'000LL + 296).withSyncAge(1'000'000);
}

inline std::vector<Bytes> answer(Bytes const& request, Ptp4lValues const& v)
{
    std::int64_t ingress = v.ingressTime;
    if (v.ingressAgeNs >= 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        ingress = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - v.ingressAgeNs;
    }
    switch (requestId(request)) {
    case 0xC000:
        return {responseTo(request, timeStatusData(v.masterOffset, ingress, v.rateOffset, v.gmPresent))};
    case 0x2003:
        return {responseTo(request, {v.utcOffsetHigh, v.utcOffsetLow, v.timeFlags, 0xA0})};
    case 0x2004:
        return {responseTo(request, portData(v.portState, v.logSyncInterval))};
    case 0x2001:
        return {responseTo(request, currentData(1, v.masterOffset, 1800))};
    case 0x2002:
        return {responseTo(request, parentData())};
    default:
        return {errorStatusTo(request, 0x0002)};
    }
}

inline FakePtp4l::FakePtp4l(Ptp4lValues const& values)
    : FakePtp4l([values](Bytes const& request) { return answer(request, values); })
{
}

} // namespace Ptp4lTest
