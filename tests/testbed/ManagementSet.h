// The SET side of ptp4l's management protocol that only the tests use, to
// set up a real ptp4l (ptp4l-mgmt) and to check the client's SET path:
// GRANDMASTER_SETTINGS_NP and SYNCHRONIZATION_UNCERTAIN_NP.
#pragma once

#include "ptp4l/Ptp4lClient.h"

#include <cstdint>
#include <span>
#include <vector>

namespace HorvaneTool::Ptp4l {

// GRANDMASTER_SETTINGS_NP (0xC001): 8 bytes. What a grandmaster announces
// while it is one.
struct GrandmasterSettings {
    U8 clockClass = 0;
    U8 clockAccuracy = 0;
    U16 offsetScaledLogVariance = 0;
    std::int16_t currentUtcOffset = 0; // s
    U8 timeFlags = 0;                  // TimeFlags bits
    U8 timeSource = 0;
};
Checked<GrandmasterSettings> parseGrandmasterSettings(std::span<U8 const> data);
std::vector<U8> encodeGrandmasterSettings(GrandmasterSettings const& settings);

// SYNCHRONIZATION_UNCERTAIN_NP (0xC006): one value byte and a reserved one.
// 0 false, 1 true, 0xFF "don't care".
Checked<U8> parseSynchronizationUncertain(std::span<U8 const> data);
std::vector<U8> encodeSynchronizationUncertain(U8 value);

Checked<GrandmasterSettings> grandmasterSettings(Ptp4lClient& client);
// SET, then the settings ptp4l answers with.
Checked<GrandmasterSettings> grandmasterSettingsIs(Ptp4lClient& client, GrandmasterSettings const& settings);
Checked<U8> synchronizationUncertainIs(Ptp4lClient& client, U8 value);

} // namespace HorvaneTool::Ptp4l
