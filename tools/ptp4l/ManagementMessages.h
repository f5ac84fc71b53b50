// PTP management messages as ptp4l exchanges them over its Unix-domain
// management socket: encoding of GET and SET requests, and a checked parse of
// the replies and of the data sets the tool reads.
//
// Everything here works on byte buffers and never touches a socket, so that
// every malformed reply can be tested (tests/tool/ptp4l/ManagementMessagesTest.cpp).
// Multi-byte fields are big-endian on the wire. A parse never reads outside
// the buffer it is given and never trusts a length field: each one is checked
// against the bytes that are really there.
//
// A management message is laid out as
//
//   offset  size  field
//        0     1  transportSpecific (high nibble) | messageType 0xD (low nibble)
//        1     1  versionPTP (low nibble, 2)
//        2     2  messageLength: header, TLVs and all
//        4     1  domainNumber
//        6     2  flagField
//        8     8  correctionField
//       20    10  sourcePortIdentity (clockIdentity 8, portNumber 2)
//       30     2  sequenceId
//       32     1  controlField (4: management)
//       33     1  logMessageInterval (0x7F)
//       34    10  targetPortIdentity
//       44     1  startingBoundaryHops
//       45     1  boundaryHops
//       46     1  actionField (low nibble): GET 0, SET 1, RESPONSE 2, COMMAND 3, ACKNOWLEDGE 4
//       47     1  reserved
//       48     2  TLV type: MANAGEMENT 0x0001 or MANAGEMENT_ERROR_STATUS 0x0002
//       50     2  TLV length: the bytes after this field
//       52         MANAGEMENT: managementId (2), then the data set
//                  MANAGEMENT_ERROR_STATUS: managementErrorId (2), managementId (2),
//                  reserved (4), then an optional PTPText (length byte, text)
#pragma once

#include <Kel/Types.h>
#include <Net/NetU16.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace HorvaneTool::Ptp4l {

using Kel::S32;
using Kel::S64;
using Kel::U16;
using Kel::U32;
using Kel::U64;
using Kel::U8;

// Management ids the tool uses.
enum class ManagementId : U16 {
    currentDataSet = 0x2001,
    parentDataSet = 0x2002,
    timePropertiesDataSet = 0x2003,
    portDataSet = 0x2004,
    timeStatusNp = 0xC000,
    // SET only in the tests, which set up ptp4l with them.
    grandmasterSettingsNp = 0xC001,
    synchronizationUncertainNp = 0xC006,
};
char const* managementIdName(U16 id);

enum class Action : U8 { get = 0, set = 1, response = 2, command = 3, acknowledge = 4 };

inline constexpr U8 kMessageTypeManagement = 0x0D;
inline constexpr U8 kVersionPtp = 2;
inline constexpr U16 kTlvManagement = 0x0001;
inline constexpr U16 kTlvManagementErrorStatus = 0x0002;
// Header (34) + targetPortIdentity (10) + hops, action and reserved (4).
inline constexpr std::size_t kManagementHeaderSize = 48;
// TLV type and length.
inline constexpr std::size_t kTlvHeaderSize = 4;
// Largest reply the client accepts; ptp4l's own messages stay below 1500.
inline constexpr std::size_t kMaxMessageSize = 1500;

// Name of a management error id ("NO_SUCH_ID"), or "unknown error".
char const* managementErrorName(U16 errorId);

struct PortIdentity {
    std::array<U8, 8> clockIdentity{};
    U16 portNumber = 0;
    bool operator==(PortIdentity const&) const = default;
};
// Every clock, every port.
inline constexpr PortIdentity kAllPorts{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xffff};

// What a request carries besides its TLV.
struct RequestHeader {
    U8 domainNumber = 0;
    U8 transportSpecific = 0; // 0..15, the high nibble of the first byte
    U16 sequenceId = 0;
    PortIdentity source; // the client's own identity; the reply is addressed to it
    PortIdentity target = kAllPorts;
};

// A GET request: a MANAGEMENT TLV with the id and no data (TLV length 2).
std::vector<U8> encodeGet(RequestHeader const& header, ManagementId id);
// A SET request carrying `data` (padded to an even length, as ptp4l expects).
std::vector<U8> encodeSet(RequestHeader const& header, ManagementId id, std::span<U8 const> data);

// Why a reply was not accepted.
enum class ReplyFault {
    none,
    tooShort,           // fewer bytes than the header or a declared field needs
    notManagement,      // messageType or versionPTP is not that of a management message
    lengthBeyondBuffer, // messageLength or a TLV length runs past the bytes received
    wrongDomain,
    wrongSequence, // a reply to another request (a late one, say)
    wrongTarget,   // addressed to another client
    wrongAction,   // not a RESPONSE
    wrongTlvType,
    wrongId,         // answers another management id
    errorStatus,     // ptp4l answered with MANAGEMENT_ERROR_STATUS
    wrongDataLength, // the data set is not the size its id has
    // Faults of the exchange rather than of a reply (Ptp4lClient).
    noReply,       // nothing acceptable arrived before the timeout
    socketError,   // the request could not be sent or the reply not received
    interrupted,   // SIGINT or SIGTERM arrived while waiting
    repliesDiffer, // two replies to one request differ: neither is ptp4l's answer
};
char const* replyFaultName(ReplyFault fault);

// Outcome of a parse or an exchange (named apart from the tool's option
// parse result): a value, or a fault with a sentence saying what was
// wrong. A faulted result holds no value to read.
template <class T>
class Checked {
public:
    Checked(T value) : value_(std::move(value)) {}
    // `text` is taken by value and moved from (clang-tidy 14 does not see
    // the move inside the class template).
    static Checked failure(ReplyFault fault, std::string text) // NOLINT(performance-unnecessary-value-param)
    {
        Checked p;
        p.fault_ = fault;
        p.error_ = std::move(text);
        return p;
    }
    template <class U>
    static Checked failure(Checked<U> const& other)
    {
        return failure(other.fault(), other.error());
    }

    bool ok() const noexcept { return fault_ == ReplyFault::none; }
    explicit operator bool() const noexcept { return ok(); }
    ReplyFault fault() const noexcept { return fault_; }
    std::string const& error() const noexcept { return error_; }
    T const& value() const& { return value_; }
    T const& operator*() const& { return value_; }
    T const* operator->() const { return &value_; }

private:
    Checked() = default;
    T value_{};
    ReplyFault fault_ = ReplyFault::none;
    std::string error_;
};

// The data of an exchange parsed with `parse`, or the exchange's fault.
template <class T>
Checked<T> parseData(Checked<std::vector<U8>> const& data, Checked<T> (*parse)(std::span<U8 const>))
{
    if (!data)
        return Checked<T>::failure(data);
    return parse(*data);
}

// What the reply must answer.
struct ReplyExpectation {
    U8 domainNumber = 0;
    U16 sequenceId = 0;
    ManagementId id{};
    PortIdentity client; // the reply's targetPortIdentity must be this
};

// A checked reply: who sent it and the data of its MANAGEMENT TLV (a view
// into the buffer given to parseReply).
struct Reply {
    PortIdentity source;
    U16 sequenceId = 0;
    std::span<U8 const> data;
};

// Checks, in this order: the header fits; messageType and version; the
// messageLength fits the buffer; domain; sequence id; target; action
// RESPONSE; the TLV fits the message; TLV type (an error status TLV becomes
// errorStatus with ptp4l's error name and text); management id.
Checked<Reply> parseReply(std::span<U8 const> message, ReplyExpectation const& expect);

// Reads only the sequence id, or returns false when the buffer is too short
// to hold one. For telling a late reply from a broken one.
bool peekSequenceId(std::span<U8 const> message, U16* sequenceId);

// 2^41: the scale of cumulativeScaledRateOffset ((rate ratio - 1) * 2^41),
// and the denominator of the skew written into the records.
inline constexpr U64 kTwo41 = U64{1} << 41;

// TIME_STATUS_NP (linuxptp's own id 0xC000): 50 bytes.
struct TimeStatusNp {
    S64 masterOffset = 0;               // ns, local clock minus master clock at the last sync
    S64 ingressTime = 0;                // ns of the local (time-stamping) clock at the last Sync's arrival; 0 when none
    S32 cumulativeScaledRateOffset = 0; // (rate ratio - 1) * kTwo41
    S32 scaledLastGmPhaseChange = 0;
    U16 gmTimeBaseIndicator = 0;
    bool gmPresent = false;
    std::array<U8, 8> gmIdentity{};
};
Checked<TimeStatusNp> parseTimeStatusNp(std::span<U8 const> data);

// TIME_PROPERTIES_DATA_SET: 4 bytes (currentUtcOffset, flags, timeSource).
struct TimeProperties {
    NetU16 currentUtcOffset; // s, as on the wire (network order)
    bool leap61 = false;
    bool leap59 = false;
    bool currentUtcOffsetValid = false;
    bool ptpTimescale = false;
    bool timeTraceable = false;
    bool frequencyTraceable = false;
    U8 timeSource = 0;
};
Checked<TimeProperties> parseTimeProperties(std::span<U8 const> data);

// currentUtcOffset as the Integer16 it is on the wire (TAI - UTC, s).
inline std::int16_t utcOffsetOf(TimeProperties const& tp)
{
    return static_cast<std::int16_t>(tp.currentUtcOffset.value());
}
// An offset that applies (valid, on the PTP timescale) but is below 0:
// TAI - UTC has been 10 s or more since 1972, so such an offset gives no
// UTC, and the state machine, which reads the field unsigned, would put
// utcTime 65536 s off it.
inline bool utcOffsetBelowZero(TimeProperties const& tp)
{
    return tp.ptpTimescale && tp.currentUtcOffsetValid && utcOffsetOf(tp) < 0;
}

// The flags byte of the time properties, as IEEE 1588 numbers its bits.
namespace TimeFlags {
inline constexpr U8 leap61 = 1u << 0;
inline constexpr U8 leap59 = 1u << 1;
inline constexpr U8 currentUtcOffsetValid = 1u << 2;
inline constexpr U8 ptpTimescale = 1u << 3;
inline constexpr U8 timeTraceable = 1u << 4;
inline constexpr U8 frequencyTraceable = 1u << 5;
} // namespace TimeFlags

// PORT_DATA_SET: 26 bytes; later linuxptp versions append fields, which are
// ignored.
struct PortDataSet {
    PortIdentity portIdentity;
    U8 portState = 0;
    S64 peerMeanPathDelay = 0; // ns (the wire value is scaled by 2^16)
    signed char logAnnounceInterval = 0;
    U8 announceReceiptTimeout = 0;
    signed char logSyncInterval = 0;
    U8 delayMechanism = 0;
};
Checked<PortDataSet> parsePortDataSet(std::span<U8 const> data);
// "SLAVE", "MASTER", ... or "UNKNOWN".
char const* portStateName(U8 state);

// CURRENT_DATA_SET: 18 bytes.
struct CurrentDataSet {
    U16 stepsRemoved = 0;
    S64 offsetFromMaster = 0; // ns (the wire value is scaled by 2^16)
    S64 meanPathDelay = 0;    // ns (the wire value is scaled by 2^16)
};
Checked<CurrentDataSet> parseCurrentDataSet(std::span<U8 const> data);

// IEEE 1588's codes for a clock quality not known.
inline constexpr U8 kClockAccuracyUnknown = 0xFE;
inline constexpr U16 kVarianceNotComputed = 0xFFFF;

// PARENT_DATA_SET: 32 bytes; the grandmaster's priorities, clock quality
// and identity as the port's parent announces them.
struct ParentDataSet {
    PortIdentity parentPortIdentity;
    U8 grandmasterPriority1 = 0;
    U8 grandmasterClockClass = 0;
    U8 grandmasterClockAccuracy = 0;            // IEEE 1588's enumeration: 0x20 25 ns ... 0xFE unknown
    U16 grandmasterOffsetScaledLogVariance = 0; // 0xFFFF: not computed
    U8 grandmasterPriority2 = 0;
    std::array<U8, 8> grandmasterIdentity{};
};
Checked<ParentDataSet> parseParentDataSet(std::span<U8 const> data);

} // namespace HorvaneTool::Ptp4l
