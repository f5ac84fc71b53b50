// Encoding of requests and the checked parse of replies and data sets.
#include "ptp4l/ManagementMessages.h"

#include "FakePtp4l.h"
#include "ManagementSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace HorvaneTool::Ptp4l;
using Ptp4lTest::Bytes;

// Fixed, nonzero values, so a field that the encoder drops shows up as a zero in the bytes. The
// clock identity keeps its default, and `expectation` leaves it at the default too, so both sides
// name the same client.
RequestHeader header(U16 sequenceId)
{
    RequestHeader h;
    h.domainNumber = 24;
    h.transportSpecific = 1;
    h.sequenceId = sequenceId;
    h.source.portNumber = 0x1234;
    return h;
}

// Reads domain, sequence and port back from the encoded request at their byte offsets (4, 30 and
// 28), so the expectation follows what was really sent. Only the management id is passed in, which
// lets a test expect a different one.
ReplyExpectation expectation(Bytes const& request, ManagementId id)
{
    ReplyExpectation e;
    e.domainNumber = request[4];
    e.sequenceId = Ptp4lTest::requestSequence(request);
    e.id = id;
    e.client.portNumber = Ptp4lTest::get16(request, 28);
    return e;
}

TEST(ManagementMessages, GetRequestLayout)
{
    Bytes const m = encodeGet(header(0xBEEF), ManagementId::timeStatusNp);
    // 48 bytes up to the TLV, 4 for its type and length, 2 for the id: 54, with no data after the
    // id.
    ASSERT_EQ(m.size(), 54u);
    // Both header values share this byte: 1 in the high four bits and 0x0D in the low four give
    // 0x1D.
    EXPECT_EQ(m[0], 0x1D) << "transportSpecific 1, messageType management";
    EXPECT_EQ(m[1], 2);
    EXPECT_EQ(Ptp4lTest::get16(m, 2), 54) << "messageLength";
    EXPECT_EQ(m[4], 24) << "domainNumber";
    EXPECT_EQ(Ptp4lTest::get16(m, 28), 0x1234) << "source port number";
    EXPECT_EQ(Ptp4lTest::get16(m, 30), 0xBEEF) << "sequenceId";
    EXPECT_EQ(m[32], 4) << "controlField management";
    EXPECT_EQ(m[33], 0x7F);
    for (std::size_t i = 34; i < 44; ++i)
        EXPECT_EQ(m[i], 0xFF) << "targetPortIdentity: all clocks, all ports, byte " << i;
    EXPECT_EQ(m[44], 0) << "startingBoundaryHops: not forwarded";
    EXPECT_EQ(m[45], 0) << "boundaryHops";
    EXPECT_EQ(m[46], 0) << "action GET";
    EXPECT_EQ(Ptp4lTest::get16(m, 48), 0x0001) << "TLV MANAGEMENT";
    EXPECT_EQ(Ptp4lTest::get16(m, 50), 2) << "TLV length: the id alone";
    EXPECT_EQ(Ptp4lTest::get16(m, 52), 0xC000);
}

TEST(ManagementMessages, SetRequestCarriesItsDataPaddedToEven)
{
    GrandmasterSettings g;
    g.clockClass = 248;
    g.clockAccuracy = 0xFE;
    g.offsetScaledLogVariance = 0xFFFF;
    g.currentUtcOffset = 37;
    g.timeFlags = TimeFlags::currentUtcOffsetValid | TimeFlags::ptpTimescale;
    g.timeSource = 0xA0;
    Bytes const data = encodeGrandmasterSettings(g);
    // The 37 must come out as 0x00, 0x25, which pins the byte order on the wire. The round trip
    // test further down could not see a swap made by both encoder and parser.
    EXPECT_EQ(data, (Bytes{248, 0xFE, 0xFF, 0xFF, 0x00, 0x25, 0x0C, 0xA0}));
    Bytes const m = encodeSet(header(7), ManagementId::grandmasterSettingsNp, data);
    // 54 bytes as for a GET plus 8 of data. The TLV length counts the id as well, hence 10 below.
    ASSERT_EQ(m.size(), 62u);
    EXPECT_EQ(Ptp4lTest::get16(m, 2), 62);
    EXPECT_EQ(m[46], 1) << "action SET";
    EXPECT_EQ(Ptp4lTest::get16(m, 50), 10);
    EXPECT_EQ(Bytes(m.begin() + 54, m.end()), data);

    Bytes const odd{1, 2, 3};
    Bytes const padded = encodeSet(header(8), ManagementId::synchronizationUncertainNp, odd);
    ASSERT_EQ(padded.size(), 58u);
    // The pad byte belongs to the TLV: 2 for the id, 3 of data and 1 of padding make 6, and the
    // message grows from 54 to 58 bytes.
    EXPECT_EQ(Ptp4lTest::get16(padded, 50), 6);
    EXPECT_EQ(padded.back(), 0);
}

TEST(ManagementMessages, WellFormedReplyIsAccepted)
{
    Bytes const request = encodeGet(header(41), ManagementId::timePropertiesDataSet);
    Bytes const reply = Ptp4lTest::responseTo(request, {0x00, 0x25, 0x0C, 0xA0});
    auto r = parseReply(reply, expectation(request, ManagementId::timePropertiesDataSet));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sequenceId, 41);
    // The id is stripped from the TLV's value: 6 bytes travel, and the 4 after the id are the
    // data.
    EXPECT_EQ(r->data.size(), 4u);
    // 0xA0 is the first byte of the identity that `replyWithTlv` writes as the sender, so the
    // source is taken from bytes 20 onwards and not from the target at 34.
    EXPECT_EQ(r->source.clockIdentity[0], 0xA0);
}

// Each row spoils a good reply in one way; every one is rejected with its
// own fault and a sentence that says what is wrong.
TEST(ManagementMessages, MalformedRepliesAreRejected)
{
    Bytes const request = encodeGet(header(41), ManagementId::timeStatusNp);
    Bytes const good = Ptp4lTest::responseTo(request, Ptp4lTest::timeStatusData(296, 1000, 0, true));
    // Must hold before the rows mean anything: most of them copy `good` and change one field, so
    // the rejection can only come from that change. `good` is 104 bytes long: 48, 4 for the TLV
    // head, 2 for the id and 50 of data.
    ASSERT_TRUE(parseReply(good, expectation(request, ManagementId::timeStatusNp))) << "control case";

    // `make` builds the bytes only when the loop reaches the row, and most of the lambdas refer to
    // `good` or `request` by reference, so both must outlive the table. `says` is a fragment that
    // the error text must contain, not the whole sentence.
    struct Row {
        char const* name;
        std::function<Bytes()> make;
        ReplyFault fault;
        char const* says;
    } const rows[] = {
        {"empty", [] { return Bytes{}; }, ReplyFault::tooShort, "0 bytes"},
        {"shorter than the header", [&] { return Bytes(good.begin(), good.begin() + 30); }, ReplyFault::tooShort,
         "30 bytes"},
        {"header without a TLV", [&] { return Bytes(good.begin(), good.begin() + 48); }, ReplyFault::tooShort,
         "48 bytes"},
        {"not a management message",
         [&] {
             Bytes b = good;
             b[0] = 0x0B; // announce
             return b;
         },
         ReplyFault::notManagement, "messageType 11"},
        {"PTP version 1",
         [&] {
             Bytes b = good;
             b[1] = 1;
             return b;
         },
         ReplyFault::notManagement, "versionPTP 1"},
        {"messageLength beyond the buffer",
         [&] {
             Bytes b = good;
             // Claims 105 bytes in a buffer of 104, the smallest possible excess.
             Ptp4lTest::put16(b, 2, static_cast<U16>(good.size() + 1));
             return b;
         },
         ReplyFault::lengthBeyondBuffer, "only 104 bytes"},
        {"truncated in transit", [&] { return Bytes(good.begin(), good.end() - 10); }, ReplyFault::lengthBeyondBuffer,
         "messageLength 104"},
        {"messageLength too short for a TLV",
         [&] {
             // 50 is less than the 52 bytes that end the TLV head, although the buffer itself is
             // long enough: the stated length has to be checked as well as the received one.
             Bytes b = good;
             Ptp4lTest::put16(b, 2, 50);
             return b;
         },
         ReplyFault::tooShort, "messageLength 50"},
        {"wrong domain",
         [&] {
             Bytes b = good;
             b[4] = 25;
             return b;
         },
         ReplyFault::wrongDomain, "domain 25, expected 24"},
        {"wrong sequence",
         [&] {
             Bytes b = good;
             Ptp4lTest::put16(b, 30, 40);
             return b;
         },
         ReplyFault::wrongSequence, "sequence id 40, expected 41"},
        {"addressed to another client",
         [&] {
             Bytes b = good;
             // Byte 43 is the low byte of the target port number, so 0x1234 becomes 0x1235 while
             // the clock identity still matches. The port has to be compared too.
             b[43] ^= 1;
             return b;
         },
         ReplyFault::wrongTarget, "another client"},
        {"a GET, not a RESPONSE",
         [&] {
             Bytes b = good;
             b[46] = 0;
             return b;
         },
         ReplyFault::wrongAction, "action 0"},
        {"TLV length beyond the message",
         [&] {
             Bytes b = good;
             // The value starts at byte 52, so a length of 60 would end at 112, past the 104 bytes
             // of the message.
             Ptp4lTest::put16(b, 50, 60);
             return b;
         },
         ReplyFault::lengthBeyondBuffer, "TLV of length 60"},
        {"TLV length at the 16-bit limit",
         [&] {
             Bytes b = good;
             // 52 + 65535 is 65587, which in 16-bit arithmetic would wrap to 51 and seem to fit.
             // The bound has to be computed in a wider type.
             Ptp4lTest::put16(b, 50, 0xFFFF);
             return b;
         },
         ReplyFault::lengthBeyondBuffer, "65535"},
        {"wrong TLV type",
         [&] {
             Bytes b = good;
             Ptp4lTest::put16(b, 48, 0x0003);
             return b;
         },
         ReplyFault::wrongTlvType, "TLV type 0x0003"},
        {"management TLV without an id", [&] { return Ptp4lTest::replyWithTlv(request, 0x0001, {}); },
         ReplyFault::tooShort, "too short for an id"},
        {"wrong management id",
         [&] {
             Bytes b = good;
             Ptp4lTest::put16(b, 52, 0x2003);
             return b;
         },
         ReplyFault::wrongId, "answers TIME_PROPERTIES_DATA_SET (0x2003)"},
        {"error status: no such id", [&] { return Ptp4lTest::errorStatusTo(request, 0x0002); }, ReplyFault::errorStatus,
         "TIME_STATUS_NP (0xC000) with error NO_SUCH_ID (0x0002)"},
        {"error status with display text", [&] { return Ptp4lTest::errorStatusTo(request, 0x0006, "not here"); },
         ReplyFault::errorStatus, "NOT_SUPPORTED (0x0006): not here"},
        {"error status too short",
         [&] {
             // Error id and management id are there, but not the four bytes that `errorStatusTo`
             // puts after them: 4 bytes where at least 8 are needed.
             return Ptp4lTest::replyWithTlv(request, 0x0002, {0x00, 0x02, 0xC0, 0x00});
         },
         ReplyFault::tooShort, "error status TLV of 4 bytes"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes const b = row.make();
        auto r = parseReply(b, expectation(request, ManagementId::timeStatusNp));
        // A row that is accepted ends the whole test here, as there would be no fault to look at.
        // A wrong fault or text only fails its own row, and the loop goes on.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.fault(), row.fault) << replyFaultName(r.fault()) << ": " << r.error();
        EXPECT_NE(r.error().find(row.says), std::string::npos) << r.error();
    }
}

TEST(ManagementMessages, ErrorStatusTextLongerThanItsTlvIsLeftOut)
{
    Bytes const request = encodeGet(header(3), ManagementId::timeStatusNp);
    // The text claims 200 bytes but 2 follow.
    Bytes const reply = Ptp4lTest::replyWithTlv(request, 0x0002, {0x00, 0x02, 0xC0, 0x00, 0, 0, 0, 0, 200, 'a'});
    auto r = parseReply(reply, expectation(request, ManagementId::timeStatusNp));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.fault(), ReplyFault::errorStatus);
    // An error text would follow a colon, as in "NOT_SUPPORTED (0x0006): not here" above. The
    // overlong length costs only the text: the reply still counts as an error status, not as
    // malformed.
    EXPECT_EQ(r.error().find(": a"), std::string::npos) << r.error();
}

TEST(ManagementMessages, TimeStatus)
{
    // The offset needs more than 32 bits and is negative, and the ingress time is beyond what a
    // double holds exactly, so a narrowing or a detour through floating point would change them.
    // The negative rate checks the sign of the 32-bit field.
    auto t = parseTimeStatusNp(Ptp4lTest::timeStatusData(-37000000123, 1797966646715426684, -2048, true));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->masterOffset, -37000000123);
    EXPECT_EQ(t->ingressTime, 1797966646715426684);
    EXPECT_EQ(t->cumulativeScaledRateOffset, -2048);
    EXPECT_TRUE(t->gmPresent);
    // The identity is filled with 0x10 + i, so index 7 is 0x17. It is byte 49, the last of the
    // data.
    EXPECT_EQ(t->gmIdentity[7], 0x17);

    auto absent = parseTimeStatusNp(Ptp4lTest::timeStatusData(0, 0, 0, false));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->gmPresent);

    // The length must be exactly 50: one byte less, one more, and the even 52 are all refused,
    // unlike the port data set below, which may be longer.
    for (std::size_t size : {0u, 49u, 51u, 52u}) {
        SCOPED_TRACE(size);
        auto r = parseTimeStatusNp(Bytes(size, 0));
        EXPECT_EQ(r.fault(), ReplyFault::wrongDataLength);
        EXPECT_NE(r.error().find("expected 50"), std::string::npos) << r.error();
    }
}

TEST(ManagementMessages, TimePropertiesKeepTheOffsetInNetworkOrder)
{
    // In the flags byte 0x04 marks the offset as valid and 0x08 the PTP timescale. 0xF3 sets every
    // bit but these two, so neither may be reported. The offset 0x01, 0x00 must read as 256; in
    // the wrong byte order it would be 1.
    struct Row {
        char const* name;
        Bytes data;
        U16 offset;
        bool valid, timescale;
    } const rows[] = {
        {"37 s, valid, PTP timescale", {0x00, 0x25, 0x0C, 0xA0}, 37, true, true},
        {"valid only", {0x00, 0x25, 0x04, 0xA0}, 37, true, false},
        {"PTP timescale only", {0x00, 0x25, 0x08, 0xA0}, 37, false, true},
        {"high byte first", {0x01, 0x00, 0x0C, 0xA0}, 256, true, true},
        {"other flags do not count", {0x00, 0x25, 0xF3, 0xA0}, 37, false, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = parseTimeProperties(row.data);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->currentUtcOffset.value(), row.offset);
        EXPECT_EQ(t->currentUtcOffset.bytes()[0], row.data[0]) << "stored as it came";
        EXPECT_EQ(t->currentUtcOffset.bytes()[1], row.data[1]);
        EXPECT_EQ(t->currentUtcOffsetValid, row.valid);
        EXPECT_EQ(t->ptpTimescale, row.timescale);
        EXPECT_EQ(t->timeSource, 0xA0);
    }
    // 0x33 is 0x01, 0x02, 0x10 and 0x20 together: the four flags checked here, with the two from
    // the table clear.
    auto leap = parseTimeProperties(Bytes{0x00, 0x25, 0x33, 0x20});
    ASSERT_TRUE(leap);
    EXPECT_TRUE(leap->leap61);
    EXPECT_TRUE(leap->leap59);
    EXPECT_TRUE(leap->timeTraceable);
    EXPECT_TRUE(leap->frequencyTraceable);
    EXPECT_EQ(parseTimeProperties(Bytes{0x00, 0x25, 0x0C}).fault(), ReplyFault::wrongDataLength);
    EXPECT_EQ(parseTimeProperties(Bytes{0x00, 0x25, 0x0C, 0xA0, 0, 0}).fault(), ReplyFault::wrongDataLength);
}

TEST(ManagementMessages, PortDataSet)
{
    auto p = parsePortDataSet(Ptp4lTest::portData(9));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->portState, 9);
    EXPECT_EQ(p->portIdentity.portNumber, 1);
    EXPECT_STREQ(portStateName(p->portState), "SLAVE");
    Bytes longer = Ptp4lTest::portData(6);
    // Extra bytes at the end are accepted and ignored, so 26 is a minimum here and 25 is refused.
    longer.resize(28, 0); // what later linuxptp versions append
    auto l = parsePortDataSet(longer);
    ASSERT_TRUE(l);
    EXPECT_STREQ(portStateName(l->portState), "MASTER");
    auto s = parsePortDataSet(Bytes(25, 0));
    EXPECT_EQ(s.fault(), ReplyFault::wrongDataLength);
    EXPECT_NE(s.error().find("at least 26"), std::string::npos) << s.error();
    // Numbers outside the known states, below and above, still give a printable name.
    EXPECT_STREQ(portStateName(0), "UNKNOWN");
    EXPECT_STREQ(portStateName(8), "UNCALIBRATED");
    EXPECT_STREQ(portStateName(11), "UNKNOWN");
}

TEST(ManagementMessages, CurrentDataSetIntervalsAreScaledNanoseconds)
{
    // `currentData` multiplies by 65536, so -5 travels as -327680. The parser has to undo that
    // with the sign kept; as an unsigned value it would come out huge.
    auto c = parseCurrentDataSet(Ptp4lTest::currentData(1, -5, 1808));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->stepsRemoved, 1);
    EXPECT_EQ(c->offsetFromMaster, -5);
    EXPECT_EQ(c->meanPathDelay, 1808);
    EXPECT_EQ(parseCurrentDataSet(Bytes(17, 0)).fault(), ReplyFault::wrongDataLength);
}

TEST(ManagementMessages, GrandmasterSettingsRoundTrip)
{
    GrandmasterSettings g;
    g.clockClass = 6;
    g.clockAccuracy = 0x21;
    g.offsetScaledLogVariance = 0x4E5D;
    // Negative on purpose: on the wire it is 0xFFFE, which would come back as 65534 if the field
    // were read as unsigned.
    g.currentUtcOffset = -2;
    g.timeFlags = TimeFlags::ptpTimescale;
    g.timeSource = 0x20;
    auto back = parseGrandmasterSettings(encodeGrandmasterSettings(g));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->clockClass, 6);
    EXPECT_EQ(back->clockAccuracy, 0x21);
    EXPECT_EQ(back->offsetScaledLogVariance, 0x4E5D);
    EXPECT_EQ(back->currentUtcOffset, -2);
    EXPECT_EQ(back->timeFlags, TimeFlags::ptpTimescale);
    EXPECT_EQ(back->timeSource, 0x20);
    EXPECT_EQ(parseGrandmasterSettings(Bytes(10, 0)).fault(), ReplyFault::wrongDataLength);

    auto u = parseSynchronizationUncertain(encodeSynchronizationUncertain(0xFF));
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, 0xFF);
    // A lone byte is refused although the value is just one byte, so what the encoder wrote above
    // must be longer than that.
    EXPECT_EQ(parseSynchronizationUncertain(Bytes{1}).fault(), ReplyFault::wrongDataLength);
}

TEST(ManagementMessages, PeekSequenceId)
{
    U16 seq = 1;
    // The sequence id occupies bytes 30 and 31, so 32 bytes are the least that can hold it, and 31
    // are one short.
    EXPECT_FALSE(peekSequenceId(Bytes(31, 0), &seq));
    EXPECT_EQ(seq, 1) << "untouched when too short";
    Bytes const m = encodeGet(header(0xABCD), ManagementId::portDataSet);
    // A request will do here: the peek yields the id without the message having to be a RESPONSE.
    ASSERT_TRUE(peekSequenceId(m, &seq));
    EXPECT_EQ(seq, 0xABCD);
}

} // namespace

// messageLength is 16 bits: the longest data fills a 65534-byte message, and
// longer data is refused instead of going out with a truncated length.
TEST(ManagementMessages, SetRequestDataBeyondTheLengthFieldIsRefused)
{
    // 65480 bytes of data, an even number, so no pad byte is added.
    Bytes const longest(65534 - 54, 0xAB);
    Bytes const m = encodeSet(header(9), ManagementId::grandmasterSettingsNp, longest);
    ASSERT_EQ(m.size(), 65534u);
    EXPECT_EQ(Ptp4lTest::get16(m, 2), 65534);
    EXPECT_EQ(Ptp4lTest::get16(m, 50), 65534 - 52) << "TLV length: the id and the data";

    // 65481 bytes would make a message of 65535, which still fits the field, but the pad byte
    // takes it to 65536. 65482 reach 65536 without padding. Cut to 16 bits, both lengths would
    // read 0, and 70000 bytes of data would go out as 4518.
    for (std::size_t size : {65534u - 54 + 1, 65535u - 54 + 1, 70000u})
        EXPECT_THROW(encodeSet(header(9), ManagementId::grandmasterSettingsNp, Bytes(size, 0)), std::length_error)
            << size << " bytes of data";
}
