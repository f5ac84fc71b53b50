/*
 * Builds PTP management requests as bytes and checks and decodes the replies. encodeGet and
 * encodeSet share one encoder that lays out the header and a single management TLV. On the way
 * back, parseReply checks a message against what the request expects and yields the data behind
 * the management id, which then goes to the parser for that data set. Failures in a reply come
 * back as a Checked value with a fault and a readable text, not as exceptions. Offsets are counted
 * from the start of the message in the encoder and parseReply, and from the start of the data in
 * the data set parsers.
 */
#include "ptp4l/ManagementMessages.h"

#include <cstdio>
#include <stdexcept>

namespace HorvaneTool::Ptp4l {
namespace {

constexpr U8 kControlManagement = 4;
constexpr U8 kLogMessageIntervalNone = 0x7F;

// Sizes of the data after the management id. PORT_DATA_SET's is used as a minimum, the other three
// must match exactly.
constexpr std::size_t kTimeStatusNpSize = 50;
constexpr std::size_t kTimePropertiesSize = 4;
constexpr std::size_t kPortDataSetSize = 26;
constexpr std::size_t kCurrentDataSetSize = 18;
// managementErrorId, managementId, reserved.
constexpr std::size_t kErrorStatusFixedSize = 8;

// Big-endian reads and writes; every caller has checked the bounds.
U16 get16(std::span<U8 const> b, std::size_t at) { return static_cast<U16>((b[at] << 8) | b[at + 1]); }
// Each byte is widened to U32 before its shift: as a plain int, a first byte of 0x80 or more would
// be shifted into the sign bit.
U32 get32(std::span<U8 const> b, std::size_t at)
{
    return (U32{b[at]} << 24) | (U32{b[at + 1]} << 16) | (U32{b[at + 2]} << 8) | U32{b[at + 3]};
}
U64 get64(std::span<U8 const> b, std::size_t at) { return (U64{get32(b, at)} << 32) | get32(b, at + 4); }
void put16(std::vector<U8>& b, std::size_t at, U16 v)
{
    b[at] = static_cast<U8>(v >> 8);
    b[at + 1] = static_cast<U8>(v);
}

// Takes ten bytes: the clock identity, then the port number at offset 8, high byte first.
PortIdentity getPortIdentity(std::span<U8 const> b, std::size_t at)
{
    PortIdentity p;
    for (std::size_t i = 0; i < p.clockIdentity.size(); ++i)
        p.clockIdentity[i] = b[at + i];
    p.portNumber = get16(b, at + 8);
    return p;
}
void putPortIdentity(std::vector<U8>& b, std::size_t at, PortIdentity const& p)
{
    for (std::size_t i = 0; i < p.clockIdentity.size(); ++i)
        b[at + i] = p.clockIdentity[i];
    put16(b, at + 8, p.portNumber);
}

// A TimeInterval is ns scaled by 2^16; the fraction is dropped (toward
// minus infinity, as an arithmetic shift does).
S64 timeIntervalNs(std::span<U8 const> b, std::size_t at) { return static_cast<S64>(get64(b, at)) >> 16; }

// Six characters and the terminating zero fit the eight bytes, as a U16 has at most four hex
// digits.
std::string hex16(U16 v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
    return text;
}

// The number stands beside the name so that an id without a name can still be told apart, as in
// "management id (0x1234)".
std::string idText(U16 id) { return std::string(managementIdName(id)) + " (" + hex16(id) + ")"; }

// Only words the failure; the caller has already compared the sizes. atLeast must match the kind
// of comparison made there, or the text would state the wrong rule.
template <class T>
Checked<T> wrongSize(char const* what, std::size_t got, std::size_t want, bool atLeast = false)
{
    return Checked<T>::failure(ReplyFault::wrongDataLength, std::string(what) + " data is " + std::to_string(got) +
                                                                " bytes, expected " + (atLeast ? "at least " : "") +
                                                                std::to_string(want));
}

std::vector<U8> encode(RequestHeader const& h, Action action, ManagementId id, std::span<U8 const> data)
{
    // messageLength is 16 bits: longer data cannot be sent (and the sum
    // below cannot wrap to an empty message).
    constexpr std::size_t kFixedSize = kManagementHeaderSize + kTlvHeaderSize + 2;
    // The fixed part is 54 bytes, so up to 65480 bytes of data pass. That limit is even, so
    // padding cannot push a message over it: 65479 bytes are padded to 65480 and make a message of
    // 65534.
    if (data.size() > 0xFFFE - kFixedSize)
        throw std::length_error("management data longer than a message can carry");
    // The data field is padded to an even length, as the TLV rules want.
    std::size_t const dataLength = data.size() + (data.size() % 2);
    std::size_t const size = kFixedSize + dataLength;
    // Starting from zeros matters: header fields that are not set below go out as 0, and so does
    // the pad byte after data of odd length.
    std::vector<U8> m(size, 0);
    // The low half of the byte holds the message type, the high half transportSpecific, cut to its
    // four bits so that it cannot spill over.
    m[0] = static_cast<U8>(((h.transportSpecific & 0x0F) << 4) | kMessageTypeManagement);
    m[1] = kVersionPtp;
    // The length covers the whole message with its padding. parseReply holds replies to the same
    // field.
    put16(m, 2, static_cast<U16>(size));
    m[4] = h.domainNumber;
    putPortIdentity(m, 20, h.source);
    put16(m, 30, h.sequenceId);
    m[32] = kControlManagement;
    m[33] = kLogMessageIntervalNone;
    putPortIdentity(m, 34, h.target);
    // Boundary hops 0: the request stays with the ptp4l that owns the socket
    // and is not forwarded onto the network.
    m[44] = 0;
    m[45] = 0;
    m[46] = static_cast<U8>(action);
    put16(m, 48, kTlvManagement);
    // The TLV length counts what follows the length field itself: two bytes of id and the padded
    // data. A get carries no data and so has 2 here; a set with 3 bytes of data has 6.
    put16(m, 50, static_cast<U16>(2 + dataLength));
    put16(m, 52, static_cast<U16>(id));
    for (std::size_t i = 0; i < data.size(); ++i)
        m[54 + i] = data[i];
    return m;
}

} // namespace

// The id may come straight from a reply, so it can have a value that no enumerator has; such a
// value matches no case and gets the general name after the switch. Without a default label, a
// compiler can warn when a new enumerator is not handled here.
char const* managementIdName(U16 id)
{
    switch (static_cast<ManagementId>(id)) {
    case ManagementId::currentDataSet:
        return "CURRENT_DATA_SET";
    case ManagementId::parentDataSet:
        return "PARENT_DATA_SET";
    case ManagementId::timePropertiesDataSet:
        return "TIME_PROPERTIES_DATA_SET";
    case ManagementId::portDataSet:
        return "PORT_DATA_SET";
    case ManagementId::timeStatusNp:
        return "TIME_STATUS_NP";
    case ManagementId::grandmasterSettingsNp:
        return "GRANDMASTER_SETTINGS_NP";
    case ManagementId::synchronizationUncertainNp:
        return "SYNCHRONIZATION_UNCERTAIN_NP";
    }
    return "management id";
}

// Takes the raw number from the error status. parseReply prints the number too, so a code not
// listed here is not lost.
char const* managementErrorName(U16 errorId)
{
    switch (errorId) {
    case 0x0001:
        return "RESPONSE_TOO_BIG";
    case 0x0002:
        return "NO_SUCH_ID";
    case 0x0003:
        return "WRONG_LENGTH";
    case 0x0004:
        return "WRONG_VALUE";
    case 0x0005:
        return "NOT_SETABLE";
    case 0x0006:
        return "NOT_SUPPORTED";
    case 0xFFFE:
        return "GENERAL_ERROR";
    default:
        return "unknown error";
    }
}

// As in managementIdName, there is no default label, so that a compiler can point out a fault
// added to the enumeration but not named here.
char const* replyFaultName(ReplyFault fault)
{
    switch (fault) {
    case ReplyFault::none:
        return "none";
    case ReplyFault::tooShort:
        return "too short";
    case ReplyFault::notManagement:
        return "not a management message";
    case ReplyFault::lengthBeyondBuffer:
        return "length beyond the buffer";
    case ReplyFault::wrongDomain:
        return "wrong domain";
    case ReplyFault::wrongSequence:
        return "wrong sequence id";
    case ReplyFault::wrongTarget:
        return "wrong target";
    case ReplyFault::wrongAction:
        return "wrong action";
    case ReplyFault::wrongTlvType:
        return "wrong TLV type";
    case ReplyFault::wrongId:
        return "wrong management id";
    case ReplyFault::errorStatus:
        return "error status";
    case ReplyFault::wrongDataLength:
        return "wrong data length";
    case ReplyFault::noReply:
        return "no reply";
    case ReplyFault::socketError:
        return "socket error";
    case ReplyFault::interrupted:
        return "interrupted";
    case ReplyFault::repliesDiffer:
        return "replies differ";
    }
    return "unknown fault";
}

std::vector<U8> encodeGet(RequestHeader const& header, ManagementId id) { return encode(header, Action::get, id, {}); }

// Data of odd length goes out with one zero byte added, and the TLV length counts that byte.
// Throws std::length_error when the data does not fit one message.
std::vector<U8> encodeSet(RequestHeader const& header, ManagementId id, std::span<U8 const> data)
{
    return encode(header, Action::set, id, data);
}

// Looks at nothing but the length and the two bytes at 30, so a true result does not mean that the
// message is a valid reply; parseReply decides that. When it returns false, *sequenceId is left as
// it was.
bool peekSequenceId(std::span<U8 const> message, U16* sequenceId)
{
    if (message.size() < 32)
        return false;
    *sequenceId = get16(message, 30);
    return true;
}

// The order of the checks matters twice over: each length is checked before the bytes it covers
// are read, and the first check that fails names the fault. A message with both a foreign domain
// and a stale sequence id is thus reported as wrongDomain.
Checked<Reply> parseReply(std::span<U8 const> message, ReplyExpectation const& expect)
{
    using P = Checked<Reply>;
    std::string const what = idText(static_cast<U16>(expect.id));
    // This covers the fixed offsets read below, up to the TLV length at 50, but nothing of the
    // TLV's value.
    if (message.size() < kManagementHeaderSize + kTlvHeaderSize)
        return P::failure(ReplyFault::tooShort, "reply to " + what + " is " + std::to_string(message.size()) +
                                                    " bytes, a management message needs at least " +
                                                    std::to_string(kManagementHeaderSize + kTlvHeaderSize));
    // Only the low halves of the two bytes are compared. The high half of the first is
    // transportSpecific, and that of the second may hold a minor version, so a PTP 2.1 sender
    // passes as well.
    if ((message[0] & 0x0F) != kMessageTypeManagement || (message[1] & 0x0F) != kVersionPtp)
        return P::failure(ReplyFault::notManagement, "reply to " + what + " has messageType " +
                                                         std::to_string(message[0] & 0x0F) + " and versionPTP " +
                                                         std::to_string(message[1] & 0x0F) +
                                                         ", not a PTPv2 management message (13, 2)");
    std::size_t const messageLength = get16(message, 2);
    if (messageLength > message.size())
        return P::failure(ReplyFault::lengthBeyondBuffer, "reply to " + what + " declares messageLength " +
                                                              std::to_string(messageLength) + " but only " +
                                                              std::to_string(message.size()) + " bytes arrived");
    // The declared length needs the same minimum as the received one: a message of 100 bytes may
    // declare 10, and the view cut to that would be too short for the reads below.
    if (messageLength < kManagementHeaderSize + kTlvHeaderSize)
        return P::failure(ReplyFault::tooShort, "reply to " + what + " declares messageLength " +
                                                    std::to_string(messageLength) + ", too short for a TLV");
    // From here on only the declared length counts; bytes received after it are ignored.
    std::span<U8 const> const m = message.first(messageLength);
    if (m[4] != expect.domainNumber)
        return P::failure(ReplyFault::wrongDomain, "reply to " + what + " is from domain " + std::to_string(m[4]) +
                                                       ", expected " + std::to_string(expect.domainNumber));
    U16 const sequenceId = get16(m, 30);
    if (sequenceId != expect.sequenceId)
        return P::failure(ReplyFault::wrongSequence, "reply to " + what + " has sequence id " +
                                                         std::to_string(sequenceId) + ", expected " +
                                                         std::to_string(expect.sequenceId));
    // The target at offset 34 has to be the asking client's own identity, so a reply meant for
    // another client is refused even if its sequence id happens to match.
    if (getPortIdentity(m, 34) != expect.client)
        return P::failure(ReplyFault::wrongTarget, "reply to " + what + " is addressed to another client");
    U8 const action = m[46] & 0x0F;
    if (action != static_cast<U8>(Action::response))
        return P::failure(ReplyFault::wrongAction,
                          "reply to " + what + " has action " + std::to_string(action) + ", expected RESPONSE (2)");
    U16 const tlvType = get16(m, 48);
    std::size_t const tlvLength = get16(m, 50);
    // The length comes from the message and has to be checked before subspan, whose behaviour is
    // undefined when the range runs past the end.
    if (kManagementHeaderSize + kTlvHeaderSize + tlvLength > m.size())
        return P::failure(ReplyFault::lengthBeyondBuffer,
                          "reply to " + what + " has a TLV of length " + std::to_string(tlvLength) +
                              " that runs past the end of the message (" + std::to_string(m.size()) + " bytes)");
    std::span<U8 const> const value = m.subspan(kManagementHeaderSize + kTlvHeaderSize, tlvLength);
    // Looked at before the plain TLV type, so that a refusal by ptp4l is reported with its own
    // error and not as a wrong TLV type.
    if (tlvType == kTlvManagementErrorStatus) {
        if (value.size() < kErrorStatusFixedSize)
            return P::failure(ReplyFault::tooShort, "reply to " + what + " has an error status TLV of " +
                                                        std::to_string(value.size()) + " bytes, expected at least " +
                                                        std::to_string(kErrorStatusFixedSize));
        U16 const errorId = get16(value, 0);
        // The id the error status itself carries is the one named in the text.
        U16 const aboutId = get16(value, 2);
        std::string text = "ptp4l answered " + idText(aboutId) + " with error " + managementErrorName(errorId) + " (" +
                           hex16(errorId) + ")";
        // An optional displayData PTPText follows: a length byte and the text.
        if (value.size() > kErrorStatusFixedSize) {
            std::size_t const textLength = value[kErrorStatusFixedSize];
            std::span<U8 const> const rest = value.subspan(kErrorStatusFixedSize + 1);
            // A text length that is zero or larger than the bytes left drops the text but keeps
            // the error itself.
            if (textLength > 0 && textLength <= rest.size()) {
                text += ": ";
                // Bytes outside printable ASCII become '?', so that a reply cannot put line breaks
                // or terminal control codes into the message.
                for (U8 c : rest.first(textLength))
                    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
            }
        }
        return P::failure(ReplyFault::errorStatus, std::move(text));
    }
    if (tlvType != kTlvManagement)
        return P::failure(ReplyFault::wrongTlvType,
                          "reply to " + what + " has TLV type " + hex16(tlvType) + ", expected MANAGEMENT (0x0001)");
    // Needed before the id is read, since a TLV length of 0 or 1 passes the check against the end
    // of the message.
    if (value.size() < 2)
        return P::failure(ReplyFault::tooShort, "reply to " + what + " has a management TLV of " +
                                                    std::to_string(value.size()) + " bytes, too short for an id");
    U16 const id = get16(value, 0);
    if (id != static_cast<U16>(expect.id))
        return P::failure(ReplyFault::wrongId, "reply to " + what + " answers " + idText(id));
    Reply r;
    r.source = getPortIdentity(m, 20);
    r.sequenceId = sequenceId;
    // What follows the id, with a pad byte if the sender added one; the parsers for the data sets
    // check its size.
    r.data = value.subspan(2);
    return r;
}

// The exact size check comes first and covers the fixed offsets read below, the last of them being
// the grandmaster identity in bytes 42 to 49.
Checked<TimeStatusNp> parseTimeStatusNp(std::span<U8 const> data)
{
    if (data.size() != kTimeStatusNpSize)
        return wrongSize<TimeStatusNp>("TIME_STATUS_NP", data.size(), kTimeStatusNpSize);
    TimeStatusNp t;
    t.masterOffset = static_cast<S64>(get64(data, 0));
    t.ingressTime = static_cast<S64>(get64(data, 8));
    t.cumulativeScaledRateOffset = static_cast<S32>(get32(data, 16));
    t.scaledLastGmPhaseChange = static_cast<S32>(get32(data, 20));
    t.gmTimeBaseIndicator = get16(data, 24);
    // lastGmPhaseChange (12 bytes at 26) is not used.
    t.gmPresent = get32(data, 38) != 0;
    for (std::size_t i = 0; i < t.gmIdentity.size(); ++i)
        t.gmIdentity[i] = data[42 + i];
    return t;
}

Checked<TimeProperties> parseTimeProperties(std::span<U8 const> data)
{
    if (data.size() != kTimePropertiesSize)
        return wrongSize<TimeProperties>("TIME_PROPERTIES_DATA_SET", data.size(), kTimePropertiesSize);
    TimeProperties t;
    t.currentUtcOffset = NetU16::fromBytes(data[0], data[1]);
    // One byte holds the six flags; each mask's result turns into a bool, true when its bit is
    // set.
    U8 const flags = data[2];
    t.leap61 = flags & TimeFlags::leap61;
    t.leap59 = flags & TimeFlags::leap59;
    t.currentUtcOffsetValid = flags & TimeFlags::currentUtcOffsetValid;
    t.ptpTimescale = flags & TimeFlags::ptpTimescale;
    t.timeTraceable = flags & TimeFlags::timeTraceable;
    t.frequencyTraceable = flags & TimeFlags::frequencyTraceable;
    t.timeSource = data[3];
    return t;
}

Checked<PortDataSet> parsePortDataSet(std::span<U8 const> data)
{
    // Longer data is accepted and its tail left unread, unlike in the other parsers.
    if (data.size() < kPortDataSetSize)
        return wrongSize<PortDataSet>("PORT_DATA_SET", data.size(), kPortDataSetSize, true);
    PortDataSet p;
    p.portIdentity = getPortIdentity(data, 0);
    p.portState = data[10];
    p.peerMeanPathDelay = timeIntervalNs(data, 12);
    // The intervals are signed base-2 logarithms of seconds, so the byte must be read as signed:
    // 0xFD is -3, eight messages a second, and not 253.
    p.logAnnounceInterval = static_cast<signed char>(data[20]);
    p.announceReceiptTimeout = data[21];
    p.logSyncInterval = static_cast<signed char>(data[22]);
    p.delayMechanism = data[23];
    return p;
}

// The state is the index into the table, so the order of the names must not change: 9 gives
// "SLAVE". The entry at 0 only keeps the numbering; state 0 gives "UNKNOWN", as do values from 11
// up.
char const* portStateName(U8 state)
{
    static char const* const names[] = {"NONE",         "INITIALIZING", "FAULTY",      "DISABLED",
                                        "LISTENING",    "PRE_MASTER",   "MASTER",      "PASSIVE",
                                        "UNCALIBRATED", "SLAVE",        "GRAND_MASTER"};
    return state < std::size(names) && state > 0 ? names[state] : "UNKNOWN";
}

// The two TimeIntervals of 8 bytes follow the 2-byte step count directly, at 2 and 10, which makes
// up the 18 bytes asked for.
Checked<CurrentDataSet> parseCurrentDataSet(std::span<U8 const> data)
{
    if (data.size() != kCurrentDataSetSize)
        return wrongSize<CurrentDataSet>("CURRENT_DATA_SET", data.size(), kCurrentDataSetSize);
    CurrentDataSet c;
    c.stepsRemoved = get16(data, 0);
    c.offsetFromMaster = timeIntervalNs(data, 2);
    c.meanPathDelay = timeIntervalNs(data, 10);
    return c;
}

Checked<ParentDataSet> parseParentDataSet(std::span<U8 const> data)
{
    // parentPortIdentity (10), parentStats and a reserved byte,
    // observedParentOffsetScaledLogVariance (2),
    // observedParentClockPhaseChangeRate (4), grandmasterPriority1,
    // grandmasterClockQuality (class, accuracy, offsetScaledLogVariance),
    // grandmasterPriority2, grandmasterIdentity (8).
    constexpr std::size_t kParentDataSetSize = 32;
    if (data.size() != kParentDataSetSize)
        return wrongSize<ParentDataSet>("PARENT_DATA_SET", data.size(), kParentDataSetSize);
    ParentDataSet p;
    p.parentPortIdentity = getPortIdentity(data, 0);
    // Bytes 10 to 17 (statistics, the reserved byte, observed variance and phase change rate) are
    // skipped; the grandmaster's fields run from 18 to the end at 31.
    p.grandmasterPriority1 = data[18];
    p.grandmasterClockClass = data[19];
    p.grandmasterClockAccuracy = data[20];
    p.grandmasterOffsetScaledLogVariance = get16(data, 21);
    p.grandmasterPriority2 = data[23];
    for (std::size_t i = 0; i < p.grandmasterIdentity.size(); ++i)
        p.grandmasterIdentity[i] = data[24 + i];
    return p;
}

} // namespace HorvaneTool::Ptp4l
