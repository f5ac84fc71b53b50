// The client that captured the management replies of the corpus
// (fuzz/CaptureReplies.cpp): its identity, domain and the sequence id of
// each request, so that the fuzz target can expect what a real exchange of
// that client expected.
#pragma once

#include "ptp4l/ManagementMessages.h"

namespace HorvaneFuzz {

inline constexpr HorvaneTool::Ptp4l::PortIdentity kCaptureClient{{0x02, 0x00, 0x00, 0xff, 0xfe, 0x46, 0x5a, 0x01},
                                                                 0x1234};
inline constexpr HorvaneTool::Ptp4l::U8 kCaptureDomain = 0;
// One sequence id for every request: each is sent on a fresh socket.
inline constexpr HorvaneTool::Ptp4l::U16 kCaptureSequenceId = 0x2101;

inline HorvaneTool::Ptp4l::ReplyExpectation captureExpectation(HorvaneTool::Ptp4l::ManagementId id)
{
    return {kCaptureDomain, kCaptureSequenceId, id, kCaptureClient};
}

} // namespace HorvaneFuzz
