#pragma once

#include "mdns/basics.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// The query side: replies in, one log line per record out. Nothing received is kept; discovery
// reads these lines, so their formats are an interface.
namespace mdns_cpp
{

// A reply to the services enumeration of executeDiscovery.
void mdns_handle_services_reply (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, Output& output);

// A reply to the PTR question of queryService.
void mdns_handle_query_reply (const void* data, size_t size, const sockaddr* from, socklen_t fromLength, Output& output);

// Walks count records of one section from *offset and logs each. A record that does not fit
// ends the datagram: *offset then moves to its end, so that later sections read nothing.
void mdns_records_parse (const sockaddr* from, socklen_t fromLength, const void* data, size_t size, size_t* offset, mdns_entry_type entry, size_t count, Output& output);

// The log line(s) of one record.
int query_callback (Output& output,
                    const sockaddr* from,
                    socklen_t fromLength,
                    mdns_entry_type entry,
                    uint16_t queryId,
                    uint16_t rtype,
                    uint16_t rclass,
                    uint32_t ttl,
                    const void* data,
                    size_t size,
                    size_t nameOffset,
                    size_t nameLength,
                    size_t recordOffset,
                    size_t recordLength);

// The reply window of queryService: open until a second passes without any reply, and never
// longer than kLongest from its opening, however often a peer answers. An engine answers within
// half a second of the question (RFC 6762 delays an answer by at most 500 ms), so the bound
// costs no engine its answer, and the target changes at most three seconds after the question.
class ReplyWindow
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kQuiet { 1000 };
    static constexpr std::chrono::milliseconds kLongest { 3000 };

    explicit ReplyWindow (Clock::time_point opened) noexcept
        : quietUntil (opened + kQuiet)
        , closesAt (opened + kLongest)
    {
    }

    void replied (Clock::time_point at) noexcept { quietUntil = std::min (at + kQuiet, closesAt); }

    // How long the window stays open after now; zero once it has closed.
    std::chrono::milliseconds left (Clock::time_point now) const noexcept
    {
        return now < quietUntil ? std::chrono::ceil<std::chrono::milliseconds> (quietUntil - now) : std::chrono::milliseconds (0);
    }

private:
    Clock::time_point quietUntil;
    Clock::time_point closesAt;
};

// The PTR question of queryService for one service type; empty when it does not fit.
std::vector<uint8_t> mdns_query_build (const std::string& serviceType, uint16_t rclass);

} // namespace mdns_cpp
