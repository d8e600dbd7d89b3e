/*
 * Low-level mDNS helpers: opening IPv4 and IPv6 UDP sockets joined to the mDNS multicast group,
 * listing the host's IPv4 addresses, formatting socket addresses as numeric text, and reading,
 * skipping, comparing and writing DNS names in wire format. Each name routine takes a buffer, its
 * size and an offset, and reports a malformed name instead of reading past the end. NameWalker
 * carries the label-by-label walk shared by reading and comparing, following compression pointers
 * up to a fixed count. Names are written as length-prefixed labels and read back as dotted text.
 */
#include "mdns/basics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace mdns_cpp
{

namespace
{
// A name of at most 255 bytes has at most 127 labels; more pointers than that mean a loop.
constexpr int kMaxPointers = 128;

// Means the walk has not yet met a zero byte or pointer in the name's own place, so endOffset is
// not known yet.
constexpr size_t kNoOffset = static_cast<size_t> (-1);

// The top two bits set mark a compression pointer; its other six bits and the next byte form an
// offset from the buffer's start.
bool isPointer (uint8_t byte) noexcept
{
    return (byte & 0xC0) == 0xC0;
}

// Walks one name label by label, following compression pointers, never outside the buffer.
class NameWalker
{
public:
    NameWalker (const void* data, size_t dataSize, size_t offset) noexcept
        : bytes (static_cast<const uint8_t*> (data))
        , size (dataSize)
        , position (offset)
    {
    }

    // The next label; false when the name is malformed. A label of length 0 is the name's end.
    bool next (const uint8_t*& label, size_t& length) noexcept
    {
        for (;;)
        {
            // A label or pointer that leads to the buffer's end fails here on the following step.
            if (position >= size)
                return false;

            const uint8_t byte = bytes[position];

            if (byte == 0)
            {
                // The end is fixed by the first terminator or pointer in the name's own place;
                // later hops through pointers do not move it.
                if (end == kNoOffset)
                    end = position + 1;
                label = bytes + position;
                length = 0;
                return true;
            }

            if (isPointer (byte))
            {
                if (position + 2 > size)
                    return false;

                // Bytes 0xC0 0x0C give target 12.
                const size_t target = (static_cast<size_t> (byte & 0x3F) << 8) | bytes[position + 1];

                // The target is only checked to lie inside the buffer; a loop, such as a pointer
                // to itself, stops once the count passes kMaxPointers.
                if (target >= size || ++pointers > kMaxPointers)
                    return false;

                if (end == kNoOffset)
                    end = position + 2;
                position = target;
                continue;
            }

            // Every byte that is neither zero nor a pointer is taken as a label length, and the
            // whole label must fit in the buffer.
            if (position + 1 + byte > size)
                return false;

            label = bytes + position + 1;
            length = byte;
            position += 1 + static_cast<size_t> (byte);
            return true;
        }
    }

    // The offset after the name in the place it started: after its zero byte or its first pointer.
    size_t endOffset() const noexcept { return end; }

private:
    const uint8_t* bytes;
    size_t size;
    size_t position;
    size_t end = kNoOffset;
    int pointers = 0;
};

// Numeric host text from getnameinfo, with ":port" only when hasPort and the host in brackets
// before an IPv6 port. The text is written into buffer and also returned; it is empty on a lookup
// failure or zero capacity.
std::string formatAddress (char* buffer, size_t capacity, const sockaddr* address, socklen_t length, bool bracketed, bool hasPort)
{
    char host[1025] = {};
    char service[32] = {};

    if (capacity == 0 || getnameinfo (address, length, host, sizeof (host), service, sizeof (service), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};

    int written = 0;
    if (! hasPort)
        written = std::snprintf (buffer, capacity, "%s", host);
    else if (bracketed)
        written = std::snprintf (buffer, capacity, "[%s]:%s", host, service);
    else
        written = std::snprintf (buffer, capacity, "%s:%s", host, service);

    if (written < 0)
        return {};

    return std::string (buffer, std::min (static_cast<size_t> (written), capacity - 1));
}
} // namespace

std::string ipv4AddressToString (char* buffer, size_t capacity, const sockaddr_in& address, socklen_t length)
{
    // A zero port means the text carries no port.
    return formatAddress (buffer, capacity, reinterpret_cast<const sockaddr*> (&address), length, false, address.sin_port != 0);
}

std::string ipv6AddressToString (char* buffer, size_t capacity, const sockaddr_in6& address, socklen_t length)
{
    return formatAddress (buffer, capacity, reinterpret_cast<const sockaddr*> (&address), length, true, address.sin6_port != 0);
}

std::string addressToString (char* buffer, size_t capacity, const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
        return {};

    // The length must cover the whole structure of its family before the address is read as one;
    // other families give empty text.
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t> (sizeof (sockaddr_in6)))
        return ipv6AddressToString (buffer, capacity, *reinterpret_cast<const sockaddr_in6*> (address), length);

    if (address->sa_family == AF_INET && length >= static_cast<socklen_t> (sizeof (sockaddr_in)))
        return ipv4AddressToString (buffer, capacity, *reinterpret_cast<const sockaddr_in*> (address), length);

    return {};
}

std::vector<uint32_t> getIPAddresses()
{
    std::vector<uint32_t> addresses;
    ifaddrs* list = nullptr;

    if (getifaddrs (&list) < 0)
        return addresses;

    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;

        const auto address = reinterpret_cast<const sockaddr_in*> (entry->ifa_addr)->sin_addr.s_addr;
        if (address != htonl (INADDR_LOOPBACK))
            addresses.push_back (address);
    }

    freeifaddrs (list);
    return addresses;
}

int mdns_socket_open_ipv4 (const sockaddr_in* address)
{
    const int sock = socket (AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0)
        return -1;

    const int one = 1;
    const unsigned char ttl = 1;
    const unsigned char loopback = 1;
    // Results of these four options are not checked; only the group join and the bind decide
    // success. Address and port reuse let several sockets bind the mDNS port together, the TTL of
    // 1 keeps datagrams on the local link, and loopback delivers them to this host too.
    setsockopt (sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    setsockopt (sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof (one));
    setsockopt (sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof (ttl));
    setsockopt (sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loopback, sizeof (loopback));

    ip_mreq request {};
    request.imr_multiaddr.s_addr = htonl (kMdnsGroupIpv4);
    // The group is joined on the given address's interface, or on one the system picks when
    // address is null.
    request.imr_interface.s_addr = address != nullptr ? address->sin_addr.s_addr : htonl (INADDR_ANY);
    if (setsockopt (sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof (request)) != 0)
    {
        close (sock);
        return -1;
    }

    sockaddr_in local {};
    local.sin_family = AF_INET;
    if (address != nullptr)
    {
        setsockopt (sock, IPPROTO_IP, IP_MULTICAST_IF, &address->sin_addr, sizeof (address->sin_addr));
        // With an address, outgoing multicast uses its interface and the bind takes its port;
        // without one, port 0 lets the system choose.
        local.sin_port = address->sin_port;
    }
    // The bind is always to the wildcard address, so datagrams sent to the group are accepted
    // whatever the interface's own address.
    local.sin_addr.s_addr = htonl (INADDR_ANY);

    if (bind (sock, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
    {
        close (sock);
        return -1;
    }

    // Non-blocking, so a read on an empty socket returns at once.
    fcntl (sock, F_SETFL, fcntl (sock, F_GETFL, 0) | O_NONBLOCK);
    return sock;
}

int mdns_socket_open_ipv6 (const sockaddr_in6* address)
{
    const int sock = socket (AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0)
        return -1;

    const int one = 1;
    setsockopt (sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    setsockopt (sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof (one));
    // The value 1 serves as both the hop limit and the loop flag.
    setsockopt (sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &one, sizeof (one));
    setsockopt (sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof (one));

    ipv6_mreq request {};
    std::memcpy (&request.ipv6mr_multiaddr, kMdnsGroupIpv6.data(), kMdnsGroupIpv6.size());
    // Interface 0 leaves the choice of interface for the join to the system.
    request.ipv6mr_interface = 0;
    if (setsockopt (sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof (request)) != 0)
    {
        close (sock);
        return -1;
    }

    sockaddr_in6 local {};
    local.sin6_family = AF_INET6;
    if (address != nullptr)
    {
        const unsigned int anyInterface = 0;
        // Only the port is taken from address; the multicast interface is set to 0 whatever
        // address holds.
        setsockopt (sock, IPPROTO_IPV6, IPV6_MULTICAST_IF, &anyInterface, sizeof (anyInterface));
        local.sin6_port = address->sin6_port;
    }
    local.sin6_addr = in6addr_any;

    if (bind (sock, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
    {
        close (sock);
        return -1;
    }

    fcntl (sock, F_SETFL, fcntl (sock, F_GETFL, 0) | O_NONBLOCK);
    return sock;
}

// Writes the name as dotted text, one dot after each label while room remains, so the labels a and
// local become "a.local." (8 bytes); no zero byte is written. Labels that do not fit are cut, but
// the walk goes on to the name's end, so a malformed name still returns 0. Returns the bytes
// written.
size_t mdns_name_read (const void* buffer, size_t size, size_t offset, char* text, size_t capacity)
{
    NameWalker walker (buffer, size, offset);
    size_t length = 0;
    size_t room = capacity;

    for (;;)
    {
        const uint8_t* label = nullptr;
        size_t labelLength = 0;

        if (! walker.next (label, labelLength))
            return 0;

        if (labelLength == 0)
            return length;

        const size_t copied = std::min (labelLength, room);
        std::memcpy (text + length, label, copied);
        length += copied;
        room -= copied;

        if (room > 0)
        {
            text[length++] = '.';
            --room;
        }
    }
}

// Advances *offset past one name without following pointers: a pointer ends the name once its
// target's first label or pointer is found to lie inside the buffer. *offset changes only on
// success.
bool mdns_name_skip (const void* buffer, size_t size, size_t* offset)
{
    const auto* bytes = static_cast<const uint8_t*> (buffer);
    size_t position = *offset;

    for (;;)
    {
        if (position >= size)
            return false;

        const uint8_t byte = bytes[position];

        if (byte == 0)
        {
            *offset = position + 1;
            return true;
        }

        if (isPointer (byte))
        {
            if (position + 2 > size)
                return false;

            const size_t target = (static_cast<size_t> (byte & 0x3F) << 8) | bytes[position + 1];
            if (target >= size)
                return false;

            const uint8_t found = bytes[target];
            const size_t needed = isPointer (found) ? 2 : 1 + static_cast<size_t> (found);
            if (target + needed > size)
                return false;

            *offset = position + 2;
            return true;
        }

        // The label's own length is not checked here; the next round's position test catches a
        // label that runs past the end.
        position += 1 + static_cast<size_t> (byte);
    }
}

// Compares two names label by label, ignoring ASCII case, each resolved through its own pointers.
// On a match both offsets move to their names' endOffset and 1 is returned; on a mismatch or a
// malformed name they stay as they were and 0 is returned.
int mdns_string_equal (const void* lhs, size_t lhsSize, size_t* lhsOffset, const void* rhs, size_t rhsSize, size_t* rhsOffset)
{
    NameWalker left (lhs, lhsSize, *lhsOffset);
    NameWalker right (rhs, rhsSize, *rhsOffset);

    for (;;)
    {
        const uint8_t* leftLabel = nullptr;
        const uint8_t* rightLabel = nullptr;
        size_t leftLength = 0;
        size_t rightLength = 0;

        if (! left.next (leftLabel, leftLength) || ! right.next (rightLabel, rightLength))
            return 0;

        // Unequal lengths, including one name ending before the other, mean the names differ.
        if (leftLength != rightLength)
            return 0;

        if (leftLength == 0)
        {
            *lhsOffset = left.endOffset();
            *rhsOffset = right.endOffset();
            return 1;
        }

        if (strncasecmp (reinterpret_cast<const char*> (leftLabel), reinterpret_cast<const char*> (rightLabel), leftLength) != 0)
            return 0;
    }
}

// Writes each dot-separated piece as a length byte followed by its bytes, with no terminator:
// "a.local" becomes 1, a, 5, l, o, c, a, l, which is 8 bytes. Returns the position after the last
// piece, or null when a piece and its length byte do not fit in room.
uint8_t* mdns_labels_write (uint8_t* out, size_t room, const char* text, size_t length)
{
    size_t start = 0;

    while (start < length)
    {
        const void* dot = std::memchr (text + start, '.', length - start);
        const size_t stop = dot != nullptr ? static_cast<size_t> (static_cast<const char*> (dot) - text) : length;
        const size_t piece = stop - start;

        // A length byte cannot say more than 255.
        if (piece >= room || piece > 255)
            return nullptr;

        *out++ = static_cast<uint8_t> (piece);
        std::memcpy (out, text + start, piece);
        out += piece;
        room -= piece + 1;
        // Steps over the dot; a trailing dot ends the loop without writing an empty label.
        start = stop + 1;
    }

    return out;
}

// Appends the terminating zero, so "a.local" needs 9 bytes of room; null when the labels fail or
// no byte is left for the zero.
uint8_t* mdns_name_write (uint8_t* out, size_t room, const char* text, size_t length)
{
    uint8_t* const end = out + room;
    uint8_t* position = mdns_labels_write (out, room, text, length);

    if (position == nullptr || position >= end)
        return nullptr;

    *position++ = 0;
    return position;
}

} // namespace mdns_cpp
