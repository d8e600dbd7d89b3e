/*
 * Tests how mdns_handle_query reads one incoming datagram and, for a matching question, logs it
 * and builds the answer for the advertised service. Every case goes through handle(), which runs
 * the handler for a fixed service on port 5342 and returns a RecordingOutput with the logged
 * lines, the sent datagrams with their destinations, and the order of log and send events.
 * Expected datagrams are written in hex and compared byte for byte, assembled from shared encoded
 * pieces so that the record offsets can be followed.
 */
#include "mdns/responder.h"

#include "MdnsTestSupport.h"

#include <gtest/gtest.h>

using namespace mdns_cpp;
using mdns_test::hexBytes;
using mdns_test::Packet;
using mdns_test::RecordingOutput;
using mdns_test::Sender;
using Destination = Output::Destination;

namespace
{
// Service used by most tests; the IPv4 address is stored in network byte order, the same order its
// bytes appear in the A record.
AdvertisedService studio()
{
    AdvertisedService service;
    service.service_type = "_qvplugin._udp.local.";
    service.host_name = "studio";
    service.address_ipv4 = htonl (0xC0A80114); // 192.168.1.20
    service.port = 5342;
    return service;
}

// Runs the handler on one datagram and returns everything it logged and sent.
RecordingOutput handle (const Packet& packet, const AdvertisedService& service = studio(), const Sender& sender = Sender::ipv4 ("192.168.1.20", 5353))
{
    RecordingOutput output;
    mdns_handle_query (packet.bytes.data(), packet.size(), sender.address(), sender.length, service, output);
    return output;
}

// A query with only the question count set, so flags and every record count are zero.
Packet query (uint16_t id, const std::string& name, uint16_t type, uint16_t rclass)
{
    Packet packet;
    packet.header (id, 0, 1, 0, 0, 0).question (name, type, rclass);
    return packet;
}

// Line logged for a PTR question about the advertised type from the default sender.
const std::string kStudioQuestion = "192.168.1.20:5353 : question PTR _qvplugin._udp.local.\n";
// Encoded pieces shared by the expected datagrams below.
const std::string kTypeName = "09 5f7176706c7567696e 04 5f756470 05 6c6f63616c 00";
const std::string kStudio = "06 73747564696f";
const std::string kTxt = "07 61736466 3d 31 00";
} // namespace

TEST (MdnsResponder, ServicesQuestionIsLoggedAndAnsweredToTheSender)
{
    // A services question with the unicast bit set in its class.
    const auto output = handle (query (7, "_services._dns-sd._udp.local.", kTypePtr, 0x8001));

    // The answer line ends with a space after the type name.
    EXPECT_EQ (output.lines, (std::vector<std::string> { "192.168.1.20:5353 : question PTR _services._dns-sd._udp.local.\n", "  --> answer _qvplugin._udp.local. \n" }));
    ASSERT_EQ (output.sent.size(), 1u);
    EXPECT_EQ (output.sent[0].destination, Destination::sender);
    // The reply echoes the question, class included, and answers with a pointer to offset 12,
    // class 1 and TTL 10.
    EXPECT_EQ (output.sent[0].bytes,
               hexBytes ("0000 8400 0001 0001 0000 0000"
                         "09 5f7365727669636573 07 5f646e732d7364 04 5f756470 05 6c6f63616c 00 000c 8001"
                         "c00c 000c 0001 0000000a 0016" +
                         kTypeName));
    // 12-byte header, 34-byte question (a 30-byte name plus type and class), and a 34-byte answer
    // (2-byte pointer, 10 fixed bytes, 22-byte type name).
    EXPECT_EQ (output.sent[0].bytes.size(), 80u);
}

TEST (MdnsResponder, ServiceQuestionGetsMulticastOrUnicastAnswerByItsClass)
{
    struct Case
    {
        const char* what;
        uint16_t rclass;
        AdvertisedService service;
        std::string answerLine;
        Destination destination;
        std::string bytes;
    };

    auto withIpv6 = studio();
    withIpv6.address_ipv6 = std::array<uint8_t, 16> { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    // With no host name and no IPv4 address, the A record is left out, the instance name is only a
    // pointer, and the additional count drops to 2.
    auto noHost = studio();
    noHost.host_name = "";
    noHost.address_ipv4 = 0;

    // Multicast replies carry no question and use class 1 with TTL 0x3c; unicast replies echo the
    // question with the query id, keep class 0x8001 on every record and use TTL 10. Records come
    // as PTR, SRV, A, AAAA when set, then TXT, and later names point into earlier ones, so every
    // offset moves between the two forms.
    const Case cases[] = {
        { "multicast",
          kClassIn,
          studio(),
          "  --> answer studio._qvplugin._udp.local. port 5342 (multicast)\n",
          Destination::group,
          "0000 8400 0000 0001 0000 0003" + kTypeName + "000c 0001 0000003c 0009" + kStudio + "c00c" + "c02c 0021 0001 0000003c 000f 0000 0000 14de" + kStudio + "c01b" + "c047 0001 0001 0000003c 0004 c0a80114" + "c02c 0010 0001 0000003c 0008" + kTxt },
        { "unicast",
          0x8001,
          studio(),
          "  --> answer studio._qvplugin._udp.local. port 5342 (unicast)\n",
          Destination::sender,
          "1234 8400 0001 0001 0000 0003" + kTypeName + "000c 8001" + "c00c 000c 8001 0000000a 0009" + kStudio + "c00c" + "c032 0021 8001 0000000a 000f 0000 0000 14de" + kStudio + "c01b" + "c04d 0001 8001 0000000a 0004 c0a80114" + "c032 0010 8001 0000000a 0008" + kTxt },
        { "with an IPv6 address",
          kClassIn,
          withIpv6,
          "  --> answer studio._qvplugin._udp.local. port 5342 (multicast)\n",
          Destination::group,
          "0000 8400 0000 0001 0000 0004" + kTypeName + "000c 0001 0000003c 0009" + kStudio + "c00c" + "c02c 0021 0001 0000003c 000f 0000 0000 14de" + kStudio + "c01b" + "c047 0001 0001 0000003c 0004 c0a80114" + "c047 001c 0001 0000003c 0010 fe800000000000000000000000000001" + "c02c 0010 0001 0000003c 0008" + kTxt },
        { "empty host name, no address",
          kClassIn,
          noHost,
          "  --> answer ._qvplugin._udp.local. port 5342 (multicast)\n",
          Destination::group,
          "0000 8400 0000 0001 0000 0002" + kTypeName + "000c 0001 0000003c 0002 c00c" + "c02c 0021 0001 0000003c 0008 0000 0000 14de c01b" + "c02c 0010 0001 0000003c 0008" + kTxt },
    };

    for (const auto& c : cases)
    {
        // Each case asks the same PTR question with id 0x1234; only the class and the service
        // change.
        const auto output = handle (query (0x1234, "_qvplugin._udp.local.", kTypePtr, c.rclass), c.service);
        EXPECT_EQ (output.lines, (std::vector<std::string> { kStudioQuestion, c.answerLine })) << c.what;
        ASSERT_EQ (output.sent.size(), 1u) << c.what;
        EXPECT_EQ (output.sent[0].destination, c.destination) << c.what;
        EXPECT_EQ (output.sent[0].bytes, hexBytes (c.bytes)) << c.what;
    }
}

TEST (MdnsResponder, AnswerSizesFollowTheHostName)
{
    auto withIpv6 = studio();
    withIpv6.address_ipv6 = std::array<uint8_t, 16> {};
    // Multicast: 12 header + PTR 41 (22 name, 10 fixed, 9 data) + SRV 27 + A 16 + TXT 20 = 116
    // bytes.
    EXPECT_EQ (handle (query (1, "_qvplugin._udp.local.", kTypePtr, 1)).sent.at (0).bytes.size(), 116u);
    // Unicast adds the 26-byte question but shrinks the PTR owner to a 2-byte pointer: 116 + 26 -
    // 20 = 122.
    EXPECT_EQ (handle (query (1, "_qvplugin._udp.local.", kTypePtr, 0x8001)).sent.at (0).bytes.size(), 122u);
    // An AAAA record adds 2 + 10 + 16 = 28 bytes, giving 144.
    EXPECT_EQ (handle (query (1, "_qvplugin._udp.local.", kTypePtr, 1), withIpv6).sent.at (0).bytes.size(), 144u);

    // 212 characters of host name and type together still fit the check, one more does not;
    // an answer that does not fit the buffer is not sent, but the line is still written.
    auto longHost = studio();
    // 62 + 1 + 62 + 1 + 66 = 192 characters, plus the 21-character service type, makes 213.
    longHost.host_name = std::string (62, 'h') + "." + std::string (62, 'h') + "." + std::string (66, 'h');
    ASSERT_EQ (longHost.host_name.size() + longHost.service_type.size(), 213u);
    const auto refused = handle (query (1, "_qvplugin._udp.local.", kTypePtr, 1), longHost);
    // Both the question line and the answer line are written.
    EXPECT_EQ (refused.lines.size(), 2u);
    EXPECT_TRUE (refused.sent.empty());
}

TEST (MdnsResponder, QuestionsThatAreOnlyLoggedOrIgnored)
{
    struct Case
    {
        const char* what;
        Packet packet;
        Sender sender;
        std::vector<std::string> lines;
    };

    const auto v4 = Sender::ipv4 ("192.168.1.20", 5353);
    Packet classThreeFirst;
    // The first question has class 3, which stops handling before the second, otherwise
    // answerable, question.
    classThreeFirst.header (0, 0, 2, 0, 0, 0).question ("_qvplugin._udp.local.", kTypePtr, 3).question ("_qvplugin._udp.local.", kTypePtr, 1);
    Packet servicesWithOthers;
    // A services question next to another question is neither logged nor answered.
    servicesWithOthers.header (0, 0, 2, 0, 0, 0).question ("_qvplugin._udp.local.", kTypePtr, 1).question ("_services._dns-sd._udp.local.", kTypePtr, 1);
    Packet servicesWithFlags;
    servicesWithFlags.header (0, 0x0100, 1, 0, 0, 0).question ("_services._dns-sd._udp.local.", kTypePtr, 1);
    Packet noQuestions;
    // The header says zero questions, so the question that follows is never read.
    noQuestions.header (0, 0, 0, 0, 0, 0).question ("_qvplugin._udp.local.", kTypePtr, 1);
    Packet truncatedClass;
    truncatedClass.header (0, 0, 1, 0, 0, 0).name ("_qvplugin._udp.local.").u16 (kTypePtr);
    Packet shortHeader;
    shortHeader.raw ({ 0, 0, 0, 0, 0, 1, 0, 0 });
    Packet compressed;
    // The second name is the labels "_qvplugin" and "_udp" and a pointer to offset 24, where
    // "local." starts in the first question (12 header + 7 + 5), so it reads as
    // _qvplugin._udp.local.
    compressed.header (0, 0, 2, 0, 0, 0).question ("_other._udp.local.", kTypeA, 1).name ("_qvplugin._udp", false).pointer (24).u16 (kTypeSrv).u16 (1);
    Packet flagged;
    flagged.header (0, 0x8400, 1, 0, 0, 0).question ("_qvplugin._udp.local.", kTypePtr, 1);

    // Matching is case-sensitive: capitalised names are logged but not answered. A, AAAA and TXT
    // questions are neither logged nor answered, and SRV questions are logged with two spaces
    // after the type.
    const Case cases[] = {
        { "our type in capitals", query (0, "_QVPLUGIN._udp.local.", kTypePtr, 1), v4, { "192.168.1.20:5353 : question PTR _QVPLUGIN._udp.local.\n" } },
        { "services name in capitals", query (0, "_SERVICES._dns-sd._udp.local.", kTypePtr, 1), v4, { "192.168.1.20:5353 : question PTR _SERVICES._dns-sd._udp.local.\n" } },
        { "another type", query (0, "_http._tcp.local.", kTypePtr, 1), v4, { "192.168.1.20:5353 : question PTR _http._tcp.local.\n" } },
        { "SRV question", query (0, "studio._qvplugin._udp.local.", kTypeSrv, 1), v4, { "192.168.1.20:5353 : question SRV  studio._qvplugin._udp.local.\n" } },
        { "A question", query (0, "studio.local.", kTypeA, 1), v4, {} },
        { "AAAA question", query (0, "studio.local.", kTypeAaaa, 1), v4, {} },
        { "TXT question", query (0, "studio._qvplugin._udp.local.", kTypeTxt, 1), v4, {} },
        { "IPv6 sender", query (0, "_http._tcp.local.", kTypePtr, 1), Sender::ipv6 ("2001:db8::5", 5353), { "[2001:db8::5]:5353 : question PTR _http._tcp.local.\n" } },
        { "first question of class 3", classThreeFirst, v4, {} },
        { "services question beside another", servicesWithOthers, v4, {} },
        { "services question with flags", servicesWithFlags, v4, {} },
        { "no question", noQuestions, v4, {} },
        { "class cut off", truncatedClass, v4, {} },
        { "shorter than a header", shortHeader, v4, {} },
        { "compressed second question", compressed, v4, { "192.168.1.20:5353 : question SRV  _qvplugin._udp.local.\n" } },
        { "query with response flags", flagged, v4, { kStudioQuestion, "  --> answer studio._qvplugin._udp.local. port 5342 (multicast)\n" } },
    };

    for (const auto& c : cases)
    {
        const auto output = handle (c.packet, studio(), c.sender);
        EXPECT_EQ (output.lines, c.lines) << c.what;
        // Only rows expecting an answer line may send; every other row must send nothing.
        if (c.lines.size() < 2)
            EXPECT_TRUE (output.sent.empty()) << c.what;
    }
}

TEST (MdnsResponder, EachQuestionIsLoggedBeforeItsAnswerIsSent)
{
    Packet two;
    // Two answerable questions, the first with the multicast class and the second with the unicast
    // class.
    two.header (9, 0, 2, 0, 0, 0).question ("_qvplugin._udp.local.", kTypePtr, 1).question ("_qvplugin._udp.local.", kTypePtr, 0x8001);
    const auto output = handle (two);
    // Each question's two lines come before its datagram, and the second question is handled only
    // after the first answer is sent.
    EXPECT_EQ (output.events, (std::vector<std::string> { "log", "log", "send", "log", "log", "send" }));
    ASSERT_EQ (output.sent.size(), 2u);
    EXPECT_EQ (output.sent[0].destination, Destination::group);
    EXPECT_EQ (output.sent[1].destination, Destination::sender);
}
