/*
 * Checks how the query side of the mDNS code turns reply datagrams into log lines, builds its
 * question and times its reply window. Each reply test builds a datagram with the Packet helper,
 * feeds it to mdns_handle_query_reply or mdns_handle_services_reply through a RecordingOutput, and
 * compares the exact lines written. Both helpers also require that handling a reply sends nothing.
 * Case tables keep one packet, sender and expected output per row, and stream the row label into
 * any failure message. The ReplyWindow test drives the window with fixed time points instead of a
 * running clock.
 */
#include "mdns/query.h"

#include "MdnsTestSupport.h"

#include <gtest/gtest.h>

using namespace mdns_cpp;
using mdns_test::hexBytes;
using mdns_test::Packet;
using mdns_test::RecordingOutput;
using mdns_test::Sender;

namespace
{
const auto kEngine = Sender::ipv4 ("192.168.1.20", 5353);

// Returns the lines logged for one reply; any datagram sent while handling it fails the test here.
std::vector<std::string> queryReplyLines (const Packet& packet, const Sender& sender = kEngine)
{
    RecordingOutput output;
    mdns_handle_query_reply (packet.bytes.data(), packet.size(), sender.address(), sender.length, output);
    EXPECT_TRUE (output.sent.empty());
    return output.lines;
}

// Same as queryReplyLines, but through the DNS-SD services handler, which also checks the id,
// flags and question before logging anything.
std::vector<std::string> servicesReplyLines (const Packet& packet, const Sender& sender = kEngine)
{
    RecordingOutput output;
    mdns_handle_services_reply (packet.bytes.data(), packet.size(), sender.address(), sender.length, output);
    EXPECT_TRUE (output.sent.empty());
    return output.lines;
}

// A reply to the engine question with one record in the given section after the echoed question.
Packet replyWith (uint16_t answers, uint16_t additional)
{
    Packet packet;
    // Header fields in order are id, flags, question, answer, authority and additional counts; the
    // echoed question name starts at offset 12, right after the 12-byte header, which is why later
    // records point at 12.
    packet.header (0, 0x8400, 1, answers, 0, additional).question ("_qvremote._udp.local.", kTypePtr, 1);
    return packet;
}

Packet engineReply (uint16_t rclass = 1, uint16_t answers = 1, uint16_t additional = 0)
{
    auto packet = replyWith (answers, additional);
    // The owner is a pointer to the question name; the data is the label "engine" (1 length byte +
    // 6) plus a 2-byte pointer to offset 12, which makes the 9 bytes behind "length 9" in
    // kEngineLine.
    packet.pointer (12).record (kTypePtr, rclass, 4500, Packet().name ("engine", false).pointer (12).bytes);
    return packet;
}

// Expected line for engineReply() with its defaults: section, owner, type, target, class in hex,
// TTL and data length.
const std::string kEngineLine = "192.168.1.20:5353 : answer _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x1 ttl 4500 length 9\n";
} // namespace

TEST (MdnsQueryReply, RecordLinesHaveTheirExactFormats)
{
    struct Case
    {
        const char* what;
        Packet packet;
        Sender sender;
        std::vector<std::string> lines;
    };

    // Builds a one-answer reply owned by engine.local., so each record type's line format can be
    // checked with arbitrary data.
    const auto owner = [] (uint16_t type, uint16_t rclass, uint32_t ttl, std::vector<uint8_t> data) {
        auto packet = replyWith (1, 0);
        packet.name ("engine.local.").record (type, rclass, ttl, data);
        return packet;
    };

    auto srv = replyWith (1, 0);
    // SRV data is priority 1, weight 2, port 5341, then an uncompressed target; the 0x8001 class
    // does not appear in the SRV line.
    srv.name ("engine._qvremote._udp.local.").record (kTypeSrv, 0x8001, 120, Packet().u16 (1).u16 (2).u16 (5341).name ("engine.local.").bytes);
    auto txt = replyWith (1, 0);
    // Four length-prefixed strings; the expected lines below show that only two of them produce a
    // TXT line.
    txt.name ("engine._qvremote._udp.local.").record (kTypeTxt, 0x8001, 4500, hexBytes ("03 613d31 01 62 02 3d63 02 643d"));
    Packet noQuestion;
    // Zero questions and a nonzero id are still accepted by the query handler; the PTR data is
    // label "e" (2 bytes) plus a pointer, so its length is 4.
    noQuestion.header (0x4242, 0x8400, 0, 1, 0, 0).name ("_qvremote._udp.local.").record (kTypePtr, 1, 10, Packet().name ("e", false).pointer (12).bytes);

    // When the data length does not fit the type, A and AAAA print the all-zero address and SRV
    // prints an empty target with zero fields, instead of reading the bytes.
    const Case cases[] = {
        { "PTR answer", engineReply(), kEngine, { kEngineLine } },
        { "PTR in the additional section", [] { auto p = replyWith (0, 1); p.pointer (12).record (kTypePtr, 1, 4500, Packet().name ("engine", false).pointer (12).bytes); return p; }(), kEngine, { "192.168.1.20:5353 : additional _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x1 ttl 4500 length 9\n" } },
        { "cache-flush class", engineReply (0x8001), kEngine, { "192.168.1.20:5353 : answer _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x8001 ttl 4500 length 9\n" } },
        { "five-digit source port", engineReply(), Sender::ipv4 ("192.168.1.20", 49152), { "192.168.1.20:49152 : answer _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x1 ttl 4500 length 9\n" } },
        { "IPv6 sender", engineReply(), Sender::ipv6 ("2001:db8::5", 5353), { "[2001:db8::5]:5353 : answer _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x1 ttl 4500 length 9\n" } },
        { "A", owner (kTypeA, 0x8001, 120, { 192, 168, 1, 20 }), kEngine, { "192.168.1.20:5353 : answer engine.local. A 192.168.1.20\n" } },
        { "A of length 5", owner (kTypeA, 1, 120, { 192, 168, 1, 20, 0 }), kEngine, { "192.168.1.20:5353 : answer engine.local. A 0.0.0.0\n" } },
        { "AAAA", owner (kTypeAaaa, 1, 120, hexBytes ("20010db8000000000000000000000005")), kEngine, { "192.168.1.20:5353 : answer engine.local. AAAA 2001:db8::5\n" } },
        { "AAAA of length 4", owner (kTypeAaaa, 1, 120, { 1, 2, 3, 4 }), kEngine, { "192.168.1.20:5353 : answer engine.local. AAAA ::\n" } },
        { "SRV", srv, kEngine, { "192.168.1.20:5353 : answer engine._qvremote._udp.local. SRV engine.local. priority 1 weight 2 port 5341\n" } },
        { "SRV of 6 bytes", owner (kTypeSrv, 1, 120, { 0, 1, 0, 2, 0x14, 0xdd }), kEngine, { "192.168.1.20:5353 : answer engine.local. SRV  priority 0 weight 0 port 0\n" } },
        { "TXT pairs", txt, kEngine, { "192.168.1.20:5353 : answer engine._qvremote._udp.local. TXT a = 1\n", "192.168.1.20:5353 : answer engine._qvremote._udp.local. TXT d\n" } },
        { "TXT without a pair", owner (kTypeTxt, 1, 120, hexBytes ("00 03 616263 02 1f3d")), kEngine, {} },
        { "other type", owner (47, 1, 120, { 1, 2, 3, 4, 5 }), kEngine, { "192.168.1.20:5353 : answer engine.local. type 47 rclass 0x1 ttl 120 length 5\n" } },
        { "no question, any id", noQuestion, kEngine, { "192.168.1.20:5353 : answer _qvremote._udp.local. PTR e._qvremote._udp.local. rclass 0x1 ttl 10 length 4\n" } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (queryReplyLines (c.packet, c.sender), c.lines) << c.what;
}

TEST (MdnsQueryReply, MalformedRepliesStopWhereTheyBreak)
{
    struct Case
    {
        const char* what;
        Packet packet;
        size_t lines;
    };

    Packet twoQuestions;
    // Two questions make the query handler log nothing, even though a valid answer follows them.
    twoQuestions.header (0, 0x8400, 2, 1, 0, 0).question ("_qvremote._udp.local.", kTypePtr, 1).question ("_qvremote._udp.local.", kTypePtr, 1).pointer (12).record (kTypePtr, 1, 10, { 0xc0, 0x0c });
    auto dataPastEnd = engineReply (1, 2);
    // Announces 200 bytes of data but carries 2, so the second record is dropped and only the
    // first line is logged.
    dataPastEnd.pointer (12).u16 (kTypePtr).u16 (1).u32 (10).u16 (200).raw ({ 0xc0, 0x0c });
    auto headerCut = engineReply (1, 2);
    // Ends after type and class, with no TTL or data length for the second record.
    headerCut.pointer (12).u16 (kTypePtr).u16 (1);
    auto countsTooHigh = engineReply (1, 0);
    // Byte 11 is the low byte of the additional count in the header.
    countsTooHigh.bytes[11] = 40; // 40 additional records announced, none there
    auto brokenThenMore = engineReply (1, 2);
    // c0ff is a compression pointer to offset 255, well past the end of this datagram, so the
    // owner name cannot be read.
    brokenThenMore.raw (hexBytes ("c0ff")).record (kTypePtr, 1, 10, { 0xc0, 0x0c });
    // Bytes 9 and 11 are the low bytes of the authority and additional counts, overriding the two
    // additional records engineReply announced.
    brokenThenMore.bytes[11] = 1;
    brokenThenMore.bytes[9] = 1; // one authority record (the broken one), then one additional
    auto ptrDataLoop = replyWith (1, 0);
    // A record header with a 2-byte data length; the data is appended next.
    ptrDataLoop.pointer (12).u16 (kTypePtr).u16 (1).u32 (10).u16 (2);
    // The pointer targets the datagram size before it is written, which is its own offset, so
    // following it lands on itself.
    ptrDataLoop.pointer (static_cast<uint16_t> (ptrDataLoop.size()));

    const Case cases[] = {
        { "two questions", twoQuestions, 0 },
        { "second record's data past the end", dataPastEnd, 1 },
        { "second record's header cut short", headerCut, 1 },
        { "counts larger than the records", countsTooHigh, 1 },
        { "broken authority owner ends the datagram", brokenThenMore, 1 },
        { "empty", Packet(), 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (queryReplyLines (c.packet).size(), c.lines) << c.what;

    // A PTR whose data points at itself reads as the empty name.
    EXPECT_EQ (queryReplyLines (ptrDataLoop), std::vector<std::string> { "192.168.1.20:5353 : answer _qvremote._udp.local. PTR  rclass 0x1 ttl 10 length 2\n" });
}

TEST (MdnsServicesReply, OnlyAnswersForTheServicesNameInAValidReplyAreLogged)
{
    // Two answers and one additional: the first answer is owned by another name, the second points
    // back at the question at offset 12, and the additional is an A record.
    const auto services = [] (uint16_t id, uint16_t flags) {
        Packet packet;
        packet.header (id, flags, 1, 2, 0, 1).question ("_services._dns-sd._udp.local.", kTypePtr, 0x8001);
        packet.name ("_other._udp.local.").record (kTypePtr, 1, 10, Packet().name ("x", false).pointer (12).bytes);
        packet.pointer (12).record (kTypePtr, 1, 10, Packet().name ("_qvremote._udp.local.").bytes);
        packet.name ("studio.local.").record (kTypeA, 1, 10, { 127, 0, 0, 1 });
        return packet;
    };

    // Only the answer owned by the services name is logged, plus the additional; its data takes
    // 1+9, 1+4, 1+5 and a 1-byte root, 22 in all.
    EXPECT_EQ (servicesReplyLines (services (0, 0x8400)),
               (std::vector<std::string> { "192.168.1.20:5353 : answer _services._dns-sd._udp.local. PTR _qvremote._udp.local. rclass 0x1 ttl 10 length 22\n",
                                           "192.168.1.20:5353 : additional studio.local. A 127.0.0.1\n" }));
    // A nonzero id, or flags of 0, make the whole reply ignored.
    EXPECT_TRUE (servicesReplyLines (services (1, 0x8400)).empty());
    EXPECT_TRUE (servicesReplyLines (services (0, 0)).empty());

    Packet wrongQuestion;
    // A question of type A instead of PTR makes the reply ignored too.
    wrongQuestion.header (0, 0x8400, 1, 1, 0, 0).question ("_services._dns-sd._udp.local.", kTypeA, 1).pointer (12).record (kTypePtr, 1, 10, { 0xc0, 0x0c });
    EXPECT_TRUE (servicesReplyLines (wrongQuestion).empty());
}

TEST (MdnsQueryMessage, IsOnePtrQuestionWithTheGivenClass)
{
    // A 12-byte header with only the question count set to 1, then the encoded name, type PTR and
    // the given class.
    EXPECT_EQ (mdns_query_build ("_qvremote._udp.local.", 0x8001), hexBytes ("0000 0000 0001 0000 0000 0000 09 5f717672656d6f7465 04 5f756470 05 6c6f63616c 00 000c 8001"));
    EXPECT_EQ (mdns_query_build ("_qvremote._udp.local.", 1).back(), 1);
    // A 2032-character name yields an empty message rather than a cut-off one.
    EXPECT_TRUE (mdns_query_build (std::string (2032, 'a'), 1).empty());
}

TEST (MdnsReplyWindow, ClosesAtTheFirstQuietSecondOrThreeSecondsAfterItOpened)
{
    using ms = std::chrono::milliseconds;
    // A default time point serves as the opening instant; every case is an offset from it.
    const ReplyWindow::Clock::time_point opened {};

    struct Case
    {
        const char* what;
        std::vector<ms> replies;
        ms closesAt;
    };
    // The window closes 1000 ms after the last reply, or after opening, but never later than 3000
    // ms: a reply at 999 ms moves the close to 1999, replies every 400 ms never leave a quiet
    // second so the cap ends it at 3000, and a reply at 2500 would move it to 3500 but the cap
    // keeps 3000.
    const Case cases[] = {
        { "no reply", {}, ms (1000) },
        { "one reply just before the quiet second ends", { ms (999) }, ms (1999) },
        { "replies every 400 ms", { ms (400), ms (800), ms (1200), ms (1600), ms (2000), ms (2400), ms (2800) }, ms (3000) },
        { "one late reply", { ms (2500) }, ms (3000) },
    };

    for (const auto& c : cases)
    {
        ReplyWindow window (opened);
        for (const auto reply : c.replies)
            window.replied (opened + reply);
        // left() counts down to the close: 1 ms just before it, 0 at it, and still 0 long after,
        // never negative.
        EXPECT_EQ (window.left (opened + c.closesAt - ms (1)), ms (1)) << c.what;
        EXPECT_EQ (window.left (opened + c.closesAt), ms (0)) << c.what;
        EXPECT_EQ (window.left (opened + ms (5000)), ms (0)) << c.what;
    }
}
