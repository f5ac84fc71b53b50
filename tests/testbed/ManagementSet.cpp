/*
 * Converts two ptp4l management settings between their wire bytes and C++ values, and sends them
 * through a Ptp4lClient. A SET encodes the value, and the client's answer goes through the same
 * parser as a GET's, so the caller gets what ptp4l reports and not an echo of its argument.
 */
#include "ManagementSet.h"

#include <string>

namespace HorvaneTool::Ptp4l {
namespace {

constexpr std::size_t kGrandmasterSettingsSize = 8;
constexpr std::size_t kSynchronizationUncertainSize = 2;

template <class T>
Checked<T> wrongSize(char const* what, std::size_t got, std::size_t want)
{
    return Checked<T>::failure(ReplyFault::wrongDataLength, std::string(what) + " data is " + std::to_string(got) +
                                                                " bytes, expected " + std::to_string(want));
}

} // namespace

Checked<GrandmasterSettings> parseGrandmasterSettings(std::span<U8 const> data)
{
    // The exact length is checked before any index is used; longer data is refused as well as
    // shorter.
    if (data.size() != kGrandmasterSettingsSize)
        return wrongSize<GrandmasterSettings>("GRANDMASTER_SETTINGS_NP", data.size(), kGrandmasterSettingsSize);
    GrandmasterSettings g;
    g.clockClass = data[0];
    g.clockAccuracy = data[1];
    g.offsetScaledLogVariance = static_cast<U16>((data[2] << 8) | data[3]);
    // High byte first, then read as signed: 0xFF 0xDB is 65499, which becomes -37.
    g.currentUtcOffset = static_cast<std::int16_t>((data[4] << 8) | data[5]);
    g.timeFlags = data[6];
    g.timeSource = data[7];
    return g;
}

std::vector<U8> encodeGrandmasterSettings(GrandmasterSettings const& g)
{
    // Made unsigned first so that the shift splits plain bits: 37 gives 0x00 0x25, and -37 gives
    // 0xFF 0xDB.
    auto const u = static_cast<U16>(g.currentUtcOffset);
    return {g.clockClass,
            g.clockAccuracy,
            static_cast<U8>(g.offsetScaledLogVariance >> 8),
            static_cast<U8>(g.offsetScaledLogVariance),
            static_cast<U8>(u >> 8),
            static_cast<U8>(u),
            g.timeFlags,
            g.timeSource};
}

Checked<U8> parseSynchronizationUncertain(std::span<U8 const> data)
{
    if (data.size() != kSynchronizationUncertainSize)
        return wrongSize<U8>("SYNCHRONIZATION_UNCERTAIN_NP", data.size(), kSynchronizationUncertainSize);
    // The reserved second byte is ignored, whatever it holds.
    return data[0];
}

std::vector<U8> encodeSynchronizationUncertain(U8 value) { return {value, 0}; }

Checked<GrandmasterSettings> grandmasterSettings(Ptp4lClient& client)
{
    return parseData(client.get(ManagementId::grandmasterSettingsNp), &parseGrandmasterSettings);
}

Checked<GrandmasterSettings> grandmasterSettingsIs(Ptp4lClient& client, GrandmasterSettings const& settings)
{
    std::vector<U8> const data = encodeGrandmasterSettings(settings);
    return parseData(client.set(ManagementId::grandmasterSettingsNp, data), &parseGrandmasterSettings);
}

Checked<U8> synchronizationUncertainIs(Ptp4lClient& client, U8 value)
{
    std::vector<U8> const data = encodeSynchronizationUncertain(value);
    return parseData(client.set(ManagementId::synchronizationUncertainNp, data), &parseSynchronizationUncertain);
}

} // namespace HorvaneTool::Ptp4l
