#pragma once

// What every fuzz target shares: a sender chosen from the input, and an output that checks
// what the handlers produce and reads every line as discovery's sink does.

#include "MDNSHandler.h"
#include "mdns/basics.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz
{

struct Sender
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    const sockaddr* address() const noexcept { return reinterpret_cast<const sockaddr*> (&storage); }
};

// The size's parity picks the family, so the corpus files stay plain datagrams.
inline Sender senderFor (size_t size)
{
    Sender sender;
    if (size % 2 == 0)
    {
        auto* v4 = reinterpret_cast<sockaddr_in*> (&sender.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons (5353);
        v4->sin_addr.s_addr = htonl (0xC0A80114);
        sender.length = sizeof (sockaddr_in);
    }
    else
    {
        auto* v6 = reinterpret_cast<sockaddr_in6*> (&sender.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons (5353);
        v6->sin6_addr.s6_addr[0] = 0x20;
        v6->sin6_addr.s6_addr[1] = 0x01;
        v6->sin6_addr.s6_addr[15] = 5;
        sender.length = sizeof (sockaddr_in6);
    }
    return sender;
}

class CheckingOutput final : public mdns_cpp::Output
{
public:
    void log (const std::string& line) override
    {
        // The query's lines are cut to 999 characters; the responder's are shorter.
        if (line.empty() || line.size() > 999)
            std::abort();

        std::string address;
        const auto kind = MDNSHandler::classifyLine (line, address);
        if (kind == MDNSHandler::LineKind::remoteAnswer && address.empty())
            std::abort();
    }

    void send (const uint8_t* data, size_t size, Destination) override
    {
        // Answers are built in a 256-byte buffer and always carry a whole header.
        if (size < mdns_cpp::kHeaderSize || size > 256 || data == nullptr)
            std::abort();
    }
};

} // namespace fuzz
