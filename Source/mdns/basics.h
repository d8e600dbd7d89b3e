#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the responder and the queries share: wire constants, address texts, the multicast
// sockets and DNS names inside a message (RFC 1035, RFC 6762, RFC 6763).
namespace mdns_cpp
{

constexpr uint16_t kMdnsPort = 5353;
constexpr uint32_t kMdnsGroupIpv4 = 0xE00000FB; // 224.0.0.251, host order
constexpr std::array<uint8_t, 16> kMdnsGroupIpv6 { 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB };

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kFlagsResponse = 0x8400;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;

constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassMask = 0x7FFF;
constexpr uint16_t kUnicastResponse = 0x8000;

// Text buffers of the handlers: a dotted name (at most 255 bytes on the wire) and a sender's
// address with its port.
constexpr size_t kNameCapacity = 256;
constexpr size_t kSenderCapacity = 64;

// The section a record was read from.
enum class mdns_entry_type : int
{
    answer = 1,
    authority = 2,
    additional = 3
};

// The DNS-SD services enumeration: a PTR question for "_services._dns-sd._udp.local." that
// asks for a unicast response.
constexpr std::array<uint8_t, 46> mdns_services_query {
    0,
    0, // id
    0,
    0, // flags
    0,
    1, // questions
    0,
    0,
    0,
    0,
    0,
    0, // answers, authority, additional
    9,
    '_',
    's',
    'e',
    'r',
    'v',
    'i',
    'c',
    'e',
    's',
    7,
    '_',
    'd',
    'n',
    's',
    '-',
    's',
    'd',
    4,
    '_',
    'u',
    'd',
    'p',
    5,
    'l',
    'o',
    'c',
    'a',
    'l',
    0,
    0,
    kTypePtr,
    0x80,
    0x01
};

// What handling one datagram produces, in order: log lines and answers. The socket code logs
// through the sink and sends from the receiving socket; tests and fuzzers record.
class Output
{
public:
    enum class Destination
    {
        sender, // back to the sender's address and port
        group   // to the mDNS group of the receiving socket's family, port 5353
    };

    virtual ~Output() = default;
    virtual void log (const std::string& line) = 0;
    virtual void send (const uint8_t* data, size_t size, Destination destination) = 0;
};

// Big-endian fields; the caller has checked that they lie inside the buffer.
inline uint16_t mdns_read_u16 (const uint8_t* p) noexcept
{
    return static_cast<uint16_t> ((p[0] << 8) | p[1]);
}

inline uint32_t mdns_read_u32 (const uint8_t* p) noexcept
{
    return (static_cast<uint32_t> (p[0]) << 24) | (static_cast<uint32_t> (p[1]) << 16) | (static_cast<uint32_t> (p[2]) << 8) | static_cast<uint32_t> (p[3]);
}

// "192.168.1.20:5353", or "192.168.1.20" for port 0; IPv6 in brackets before its port.
// Formatted into the caller's buffer (cut to capacity - 1); empty when not convertible.
std::string ipv4AddressToString (char* buffer, size_t capacity, const sockaddr_in& address, socklen_t length);
std::string ipv6AddressToString (char* buffer, size_t capacity, const sockaddr_in6& address, socklen_t length);

// Either of the two above by the address's family; empty for any other family.
std::string addressToString (char* buffer, size_t capacity, const sockaddr* address, socklen_t length);

// The host's IPv4 addresses other than 127.0.0.1, in network byte order.
std::vector<uint32_t> getIPAddresses();

// One non-blocking UDP socket joined to the mDNS group; -1 when it cannot be set up.
int mdns_socket_open_ipv4 (const sockaddr_in* address);
int mdns_socket_open_ipv6 (const sockaddr_in6* address);

// Reads the name at offset as dotted text (not zero-terminated) and returns its length; a
// malformed name reads as the empty text.
size_t mdns_name_read (const void* buffer, size_t size, size_t offset, char* text, size_t capacity);

// Moves offset past the name that starts there; false for a malformed name.
bool mdns_name_skip (const void* buffer, size_t size, size_t* offset);

// 1 when the two names are equal without regard to ASCII case (both offsets then move past
// their names), 0 otherwise.
int mdns_string_equal (const void* lhs, size_t lhsSize, size_t* lhsOffset, const void* rhs, size_t rhsSize, size_t* rhsOffset);

// Writes dotted text as labels and a closing zero byte; the position after it, or nullptr
// when the room is too small.
uint8_t* mdns_name_write (uint8_t* out, size_t room, const char* text, size_t length);

// The same labels without the closing zero byte, for a name that continues with a pointer.
uint8_t* mdns_labels_write (uint8_t* out, size_t room, const char* text, size_t length);

} // namespace mdns_cpp
