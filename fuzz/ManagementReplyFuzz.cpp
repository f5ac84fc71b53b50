// Fuzz target: the management-message decoder (ptp4l/ManagementMessages.h),
// which reads datagrams from a socket any local process could bind.
//
// The input is one datagram as it arrives (the corpus holds replies ptp4l
// really sent, captured by fuzz/capture-ptp4l-replies.sh). It is parsed as
// the reply to each management id the client asks for, twice: once
// expecting the domain, sequence id and target the datagram itself carries
// (so that the checks past the header are reached), once expecting those
// of the capturing client (fuzz/CaptureClient.h), as a real exchange does.
// The data of every accepted reply goes to every data-set parser.
//
// Checked, besides no crash and no sanitizer report: an accepted reply's
// data lies inside the datagram, within its messageLength, right after the
// management id, and its source is the bytes at offset 20; an error-status
// fault comes only from a MANAGEMENT_ERROR_STATUS TLV; a reply is refused
// for a wrong domain, sequence id or target only when that field differs;
// every fault carries a text, with no control character; a data set is
// accepted only at its size.
#include "CaptureClient.h"
#include "ptp4l/ManagementMessages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace HorvaneTool::Ptp4l;

[[noreturn]] void fail(char const* what)
{
    std::fprintf(stderr, "ManagementReplyFuzz: %s\n", what);
    std::abort();
}

U16 be16(std::span<U8 const> m, std::size_t at) { return static_cast<U16>((m[at] << 8) | m[at + 1]); }

template <class T>
void checkDataSet(Checked<T> const& parsed, std::size_t size, bool exact, std::size_t want)
{
    if (parsed.ok() != (exact ? size == want : size >= want))
        fail("a data set accepted at a size other than its own, or refused at its size");
    if (!parsed.ok() && (parsed.fault() != ReplyFault::wrongDataLength || parsed.error().empty()))
        fail("a data set refused without a wrong-length fault and its text");
}

void parseDataSets(std::span<U8 const> data)
{
    checkDataSet(parseTimeStatusNp(data), data.size(), true, 50);
    checkDataSet(parseTimeProperties(data), data.size(), true, 4);
    checkDataSet(parsePortDataSet(data), data.size(), false, 26);
    checkDataSet(parseCurrentDataSet(data), data.size(), true, 18);
    checkDataSet(parseParentDataSet(data), data.size(), true, 32);
    if (auto const p = parsePortDataSet(data); p.ok() && portStateName(p->portState) == nullptr)
        fail("a port state without a name");
}

void parseAs(std::span<U8 const> m, ReplyExpectation const& expect)
{
    Checked<Reply> const r = parseReply(m, expect);
    if (r.ok() != (r.fault() == ReplyFault::none))
        fail("ok() disagrees with the fault");
    if (!r.ok()) {
        if (r.error().empty())
            fail("a refused reply without a text");
        // The text may quote ptp4l's displayData and reaches the terminal.
        for (char const c : r.error())
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                fail("a control character in a fault's text");
        std::size_t const length = m.size() >= 4 ? be16(m, 2) : 0;
        bool const inside = m.size() >= 52 && length <= m.size() && length >= 52;
        if (r.fault() == ReplyFault::wrongDomain && (!inside || m[4] == expect.domainNumber))
            fail("refused for its domain, which is the one expected");
        if (r.fault() == ReplyFault::wrongSequence && (!inside || be16(m, 30) == expect.sequenceId))
            fail("refused for its sequence id, which is the one expected");
        if (r.fault() == ReplyFault::wrongTarget &&
            (!inside || (std::memcmp(expect.client.clockIdentity.data(), m.data() + 34, 8) == 0 &&
                         expect.client.portNumber == be16(m, 42))))
            fail("refused for its target, which is the client");
        if (r.fault() == ReplyFault::errorStatus && (!inside || be16(m, 48) != kTlvManagementErrorStatus))
            fail("an error status from a TLV of another type");
        return;
    }
    std::size_t const length = be16(m, 2);
    U8 const* const begin = m.data();
    U8 const* const from = r->data.data();
    if (length > m.size() || length < 52)
        fail("accepted a reply whose messageLength does not fit");
    if (from != begin + 54 || r->data.size() + 54 > length)
        fail("the data of an accepted reply is not where its TLV puts it, or runs past the message");
    if (r->data.size() + 2 != be16(m, 50))
        fail("the data of an accepted reply is not its TLV length less the id");
    if (be16(m, 52) != static_cast<U16>(expect.id) || be16(m, 48) != kTlvManagement)
        fail("accepted a reply of another id or TLV type");
    if (m[4] != expect.domainNumber || be16(m, 30) != expect.sequenceId || r->sequenceId != expect.sequenceId)
        fail("accepted a reply of another domain or sequence");
    if (std::memcmp(r->source.clockIdentity.data(), begin + 20, 8) != 0 || r->source.portNumber != be16(m, 28))
        fail("the source of an accepted reply is not its bytes at offset 20");
    parseDataSets(r->data);
}

constexpr ManagementId kIds[] = {
    ManagementId::currentDataSet,
    ManagementId::timePropertiesDataSet,
    ManagementId::portDataSet,
    ManagementId::timeStatusNp,
    ManagementId::parentDataSet,
    ManagementId::grandmasterSettingsNp,
    ManagementId::synchronizationUncertainNp,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<U8 const> const m(data, size);
    U16 seq = 0;
    if (peekSequenceId(m, &seq) != (size >= 32) || (size >= 32 && seq != be16(m, 30)))
        fail("peekSequenceId reads outside the sequence id");
    for (ManagementId const id : kIds) {
        ReplyExpectation own{0, seq, id, {}};
        if (size >= 44) {
            own.domainNumber = m[4];
            std::memcpy(own.client.clockIdentity.data(), data + 34, 8);
            own.client.portNumber = be16(m, 42);
        }
        parseAs(m, own);
        parseAs(m, HorvaneFuzz::captureExpectation(id));
    }
    // Names of whatever ids and errors a datagram holds.
    if (size >= 56) {
        if (managementIdName(be16(m, 52)) == nullptr || managementErrorName(be16(m, 52)) == nullptr ||
            managementErrorName(be16(m, 54)) == nullptr)
            fail("a name that is null");
    }
    return 0;
}
