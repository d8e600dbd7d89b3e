/*
 * Checks the basic mDNS helpers against hand-built packets and golden bytes: address text, the
 * fixed services query, reading, skipping, comparing and writing DNS names, listing host
 * addresses, and opening sockets on the mDNS port. Packet's header call writes six 16-bit fields,
 * so every name built after it starts at offset 12. The address and socket tests rely on the
 * private network namespace that runInNamespace checks for.
 */
#include "mdns/basics.h"

#include "MdnsTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace mdns_cpp;
using mdns_test::hexBytes;
using mdns_test::Packet;
using mdns_test::Sender;

namespace
{
// Reads the name at offset and returns exactly the length mdns_name_read reports, so a malformed
// name that yields length 0 comes back as an empty string.
std::string readName (const std::vector<uint8_t>& message, size_t offset, size_t capacity = 256)
{
    // One byte more than the capacity, zero-filled, so the text stays terminated even when the
    // name fills all capacity characters.
    std::vector<char> text (capacity + 1, '\0');
    const auto length = mdns_name_read (message.data(), message.size(), offset, text.data(), capacity);
    return std::string (text.data(), length);
}
} // namespace

TEST (MdnsAddressText, RendersAddressesWithAndWithoutPort)
{
    char buffer[64];
    const auto v4 = Sender::ipv4 ("192.168.1.20", 5353);
    const auto v4NoPort = Sender::ipv4 ("192.168.1.20", 0);
    const auto v6 = Sender::ipv6 ("2001:db8::5", 5353);
    const auto v6NoPort = Sender::ipv6 ("2001:db8::5", 0);

    EXPECT_EQ (addressToString (buffer, sizeof (buffer), v4.address(), v4.length), "192.168.1.20:5353");
    EXPECT_EQ (addressToString (buffer, sizeof (buffer), v4NoPort.address(), v4NoPort.length), "192.168.1.20");
    EXPECT_EQ (addressToString (buffer, sizeof (buffer), v6.address(), v6.length), "[2001:db8::5]:5353");
    EXPECT_EQ (addressToString (buffer, sizeof (buffer), v6NoPort.address(), v6NoPort.length), "2001:db8::5");

    // A text that does not fit is cut to one character less than the capacity.
    char small[8];
    EXPECT_EQ (addressToString (small, sizeof (small), v4.address(), v4.length), "192.168");
}

TEST (MdnsServicesQuery, IsTheFixedPtrQuestionForTheServicesName)
{
    const auto expected = hexBytes ("0000 0000 0001 0000 0000 0000"
                                    "09 5f7365727669636573 07 5f646e732d7364 04 5f756470 05 6c6f63616c 00"
                                    "000c 8001");
    EXPECT_EQ (std::vector<uint8_t> (mdns_services_query.begin(), mdns_services_query.end()), expected);
}

TEST (MdnsNameRead, ReadsPlainAndCompressedNames)
{
    Packet packet;
    packet.header (0, 0, 0, 0, 0, 0).name ("_qvplugin._udp.local.");
    // The first name took 22 bytes from offset 12 (a length byte for each of the 9, 4 and 5
    // characters, then the zero byte), so instance is 34.
    const auto instance = packet.size();
    // Six letters, then a pointer back to offset 12: the reader must follow it and append the
    // first name's labels after "studio".
    packet.name ("studio", false).pointer (12);
    const auto root = packet.size();
    packet.raw ({ 0 });

    EXPECT_EQ (readName (packet.bytes, 12), "_qvplugin._udp.local.");
    EXPECT_EQ (readName (packet.bytes, instance), "studio._qvplugin._udp.local.");
    EXPECT_EQ (readName (packet.bytes, root), "");
}

TEST (MdnsNameRead, MalformedNamesReadAsEmptyText)
{
    struct Case
    {
        const char* what;
        std::string bytes; // hex, the name starts at offset 0
    };
    const Case cases[] = {
        { "pointer to itself", "c000" },
        { "two pointers pointing at each other", "c002 c000" },
        { "label running past the end", "05 6162" },
        { "name without its zero byte", "03 616263" },
        { "pointer cut short", "c0" },
        { "pointer past the end", "c0ff" },
        { "nothing at all", "" },
    };

    // Every case starts at offset 0; loops, cut labels, cut pointers and no bytes at all must all
    // end as length 0.
    for (const auto& c : cases)
        EXPECT_EQ (readName (hexBytes (c.bytes), 0), "") << c.what;
}

TEST (MdnsNameRead, LongNameIsCutToTheCapacity)
{
    Packet packet;
    // Five labels of 60 letters, 'a' to 'e': the dotted text would be 5 × 61 = 305 characters,
    // more than readName's 256.
    for (int i = 0; i < 5; ++i)
        packet.name (std::string (60, static_cast<char> ('a' + i)), false);
    packet.raw ({ 0 });

    const auto text = readName (packet.bytes, 0);
    EXPECT_EQ (text.size(), 256u);
    EXPECT_EQ (text.substr (0, 62), std::string (60, 'a') + ".b");
}

TEST (MdnsNameSkip, MovesPastNameOrRefusesMalformedOne)
{
    Packet packet;
    packet.header (0, 0, 0, 0, 0, 0).name ("_qvplugin._udp.local.");
    const auto compressed = packet.size();
    packet.name ("studio", false).pointer (12).u16 (12);

    size_t offset = 12;
    EXPECT_TRUE (mdns_name_skip (packet.bytes.data(), packet.size(), &offset));
    EXPECT_EQ (offset, 34u);

    offset = compressed;
    // The skip stops after the pointer without following it: 7 bytes for "studio" plus 2 for the
    // pointer, and the u16 after it is left unread.
    EXPECT_TRUE (mdns_name_skip (packet.bytes.data(), packet.size(), &offset));
    EXPECT_EQ (offset, compressed + 9);

    for (const auto* hex : { "05 6162", "03 616263", "c0", "c0ff", "c002 09" })
    {
        const auto bytes = hexBytes (hex);
        offset = 0;
        EXPECT_FALSE (mdns_name_skip (bytes.data(), bytes.size(), &offset)) << hex;
    }
}

TEST (MdnsStringEqual, ComparesWithoutCaseAndMovesBothOffsets)
{
    Packet upper;
    upper.header (0, 0, 1, 0, 0, 0).name ("_SERVICES._DNS-SD._UDP.LOCAL.");
    size_t lhs = 12;
    size_t rhs = 12;
    EXPECT_EQ (mdns_string_equal (upper.bytes.data(), upper.size(), &lhs, mdns_services_query.data(), mdns_services_query.size(), &rhs), 1);
    // The 30-byte name moves both offsets from 12 to 42 even though the letter case differs.
    EXPECT_EQ (lhs, 42u);
    EXPECT_EQ (rhs, 42u);

    // Compressed on one side: the offset ends after the pointer.
    Packet compressed;
    compressed.header (0, 0, 1, 0, 0, 0).name ("_services._dns-sd._udp.local.");
    const auto start = compressed.size();
    compressed.pointer (12);
    lhs = start;
    rhs = 12;
    EXPECT_EQ (mdns_string_equal (compressed.bytes.data(), compressed.size(), &lhs, mdns_services_query.data(), mdns_services_query.size(), &rhs), 1);
    EXPECT_EQ (lhs, start + 2);

    Packet other;
    other.header (0, 0, 1, 0, 0, 0).name ("_services._dns-sd._tcp.local.");
    const auto loop = hexBytes ("c000");
    const std::vector<uint8_t>* const messages[] { &other.bytes, &loop };
    for (const auto* message : messages)
    {
        // The looping pointer has no header and starts at 0; the other message differs in one
        // label and starts after its header.
        lhs = message == &loop ? 0 : 12;
        rhs = 12;
        EXPECT_EQ (mdns_string_equal (message->data(), message->size(), &lhs, mdns_services_query.data(), mdns_services_query.size(), &rhs), 0);
        EXPECT_EQ (rhs, 12u);
    }
}

TEST (MdnsNameWrite, WritesLabelsAndRefusesTooLittleRoom)
{
    std::array<uint8_t, 64> out {};
    const std::string text = "_qvremote._udp.local.";

    // The 21-character text becomes 22 bytes (length bytes, characters, zero byte); the returned
    // pointer marks the end of what was written.
    const uint8_t* end = mdns_name_write (out.data(), out.size(), text.data(), text.size());
    ASSERT_NE (end, nullptr);
    EXPECT_EQ (std::vector<uint8_t> (out.data(), out.data() + (end - out.data())), hexBytes ("09 5f717672656d6f7465 04 5f756470 05 6c6f63616c 00"));

    // 22 bytes are needed: 21 leave no room for the zero byte.
    EXPECT_EQ (mdns_name_write (out.data(), 22, text.data(), text.size()), out.data() + 22);
    EXPECT_EQ (mdns_name_write (out.data(), 21, text.data(), text.size()), nullptr);
    // Nine bytes cannot hold even the first label, which needs ten.
    EXPECT_EQ (mdns_name_write (out.data(), 9, text.data(), text.size()), nullptr);

    // A text without the final dot gives the same name.
    const std::string undotted = "_qvremote._udp.local";
    // Without the final dot the end is still out.data() + 22, so the dot adds no empty label.
    EXPECT_EQ (mdns_name_write (out.data(), out.size(), undotted.data(), undotted.size()), out.data() + 22);
}

TEST (MdnsHostAddresses, LoopbackAloneGivesEmptyListAndOtherLoopbackAddressesCount)
{
    // The test runs in its own network namespace, whose only interface is loopback.
    EXPECT_TRUE (getIPAddresses().empty());
    // runInNamespace returns -1 outside the test namespace, so this assertion stops the test
    // before it can change a real interface.
    ASSERT_EQ (mdns_test::runInNamespace ("ip addr add 127.0.0.2/8 dev lo"), 0);

    const auto addresses = getIPAddresses();
    ASSERT_EQ (addresses.size(), 1u);
    EXPECT_EQ (addresses[0], htonl (0x7F000002));

    ASSERT_EQ (mdns_test::runInNamespace ("ip addr del 127.0.0.2/8 dev lo"), 0);
}

TEST (MdnsSocketOpen, OpenJoinedNonBlockingSocketsAndRefuseATakenPort)
{
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons (kMdnsPort);
    local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    const int first = mdns_socket_open_ipv4 (&local);
    const int second = mdns_socket_open_ipv4 (&local);
    const int any = mdns_socket_open_ipv6 (nullptr);
    ASSERT_GE (first, 0);
    ASSERT_GE (second, 0) << "sockets share the mDNS port";
    ASSERT_GE (any, 0);

    sockaddr_in bound {};
    socklen_t length = sizeof (bound);
    ASSERT_EQ (getsockname (first, reinterpret_cast<sockaddr*> (&bound), &length), 0);
    // Although local names the loopback address, the socket is bound to the wildcard address on
    // the mDNS port.
    EXPECT_EQ (bound.sin_addr.s_addr, htonl (INADDR_ANY));
    EXPECT_EQ (ntohs (bound.sin_port), kMdnsPort);
    // The socket is non-blocking, so reads on it return at once when no datagram waits.
    EXPECT_NE (fcntl (first, F_GETFL) & O_NONBLOCK, 0);

    close (first);
    close (second);
    close (any);

    // A socket that holds the port without sharing it makes the bind fail.
    const int blocker = socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in anyAddress {};
    anyAddress.sin_family = AF_INET;
    anyAddress.sin_port = htons (kMdnsPort);
    ASSERT_EQ (bind (blocker, reinterpret_cast<const sockaddr*> (&anyAddress), sizeof (anyAddress)), 0);
    EXPECT_EQ (mdns_socket_open_ipv4 (&local), -1);
    close (blocker);
}
